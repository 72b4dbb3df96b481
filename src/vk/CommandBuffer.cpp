#include "vk/CommandBuffer.h"

#include "vk/CommandPool.h"
#include "vk/Device.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

namespace vyn::vk {

CommandBuffer::CommandBuffer(std::shared_ptr<Device> device, std::shared_ptr<CommandPool> pool)
    : device(std::move(device)), pool(std::move(pool)) {}

CommandBuffer::~CommandBuffer() { destroy(); }

bool CommandBuffer::create(uint64_t count, bool isPrimary) {
    buffers.assign(count, VK_NULL_HANDLE);
    VkCommandBufferAllocateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool->commandPool();
    info.level = isPrimary ? VK_COMMAND_BUFFER_LEVEL_PRIMARY : VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    info.commandBufferCount = static_cast<uint32_t>(count);
    VkResult result;
    {
        auto lock = pool->lock();
        result = vkAllocateCommandBuffers(device->device(), &info, buffers.data());
    }
    if (result != VK_SUCCESS) {
        // Vulkan leaves the handles undefined on failure; null ones free safely.
        buffers.assign(count, VK_NULL_HANDLE);
        spdlog::error("error allocating command buffers. ({}, {} {} buffers)", resultName(result), count,
                      isPrimary ? "primary" : "secondary");
        return false;
    }
    return true;
}

void CommandBuffer::associateVynth(std::shared_ptr<comp::Vynth> node) { keptNode = std::move(node); }

void CommandBuffer::associateSecondaryCommands(const std::vector<std::shared_ptr<CommandBuffer>>& secondaries) {
    keptSecondaries.insert(keptSecondaries.end(), secondaries.begin(), secondaries.end());
}

void CommandBuffer::destroy() {
    spdlog::debug("CommandBuffer destructor");
    // Released before the pool lock is taken: a kept secondary set of the
    // same pool frees its own buffers, taking that lock, when it goes.
    keptNode.reset();
    keptSecondaries.clear();
    if (!buffers.empty()) {
        auto lock = pool->lock();
        // A pool destroyed early has freed its buffers already, and a device
        // destroyed early took the pool with it.
        if (pool->commandPool() != VK_NULL_HANDLE && device->device() != VK_NULL_HANDLE) {
            vkFreeCommandBuffers(device->device(), pool->commandPool(), static_cast<uint32_t>(buffers.size()),
                                 buffers.data());
        }
        buffers.clear();
    }
}

}  // namespace vyn::vk
