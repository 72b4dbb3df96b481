#include "vk/CommandPool.h"

#include "vk/Device.h"

namespace vyn::vk {

CommandPool::CommandPool(std::shared_ptr<Device> device) : device(std::move(device)) {}

CommandPool::~CommandPool() { destroy(); }

bool CommandPool::create() {
    VkCommandPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    info.queueFamilyIndex = static_cast<uint32_t>(device->graphicsFamilyIndex());
    if (vkCreateCommandPool(device->device(), &info, nullptr, &pool) != VK_SUCCESS) {
        // Null keeps destroy from passing on a handle that was never created.
        pool = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

void CommandPool::destroy() {
    if (pool != VK_NULL_HANDLE) {
        std::lock_guard<std::mutex> lock(poolMutex);
        // A pool outliving its device died with it.
        if (device->device() != VK_NULL_HANDLE) {
            vkDestroyCommandPool(device->device(), pool, nullptr);
        }
        pool = VK_NULL_HANDLE;
    }
}

}  // namespace vyn::vk
