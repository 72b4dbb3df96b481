#include "vk/Device.h"

#include "vk/Allocator.h"
#include "vk/DeviceInfo.h"
#include "vk/Instance.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace vyn::vk {

Device::Device(std::shared_ptr<Instance> instance, const DeviceInfo& info)
    : instance(std::move(instance)),
      vkPhysicalDevice(info.physicalDevice()),
      deviceName(info.name()),
      computeFamily(info.computeFamilyIndex()),
      graphicsFamily(info.graphicsFamilyIndex()),
      presentFamily(info.presentFamilyIndex()),
      numberOfMemoryHeaps(static_cast<int32_t>(info.numberOfMemoryHeaps())),
      supportsMemoryBudget(info.supportsMemoryBudget()),
      samplerAnisotropy(info.features().samplerAnisotropy == VK_TRUE),
      fillModeNonSolid(info.features().fillModeNonSolid == VK_TRUE),
      limits(info.deviceProperties().limits) {}

Device::~Device() { destroy(); }

std::vector<uint32_t> Device::uniqueFamilies(int32_t graphics, int32_t compute, int32_t present,
                                             bool supportWindow) {
    // The set removes duplicates because Vulkan does not accept two plain queue requests for the
    // same family. Graphics 0, compute 2 and present 0 give {0, 2}. present is read only for a
    // window, so it may be -1 otherwise.
    std::set<uint32_t> families = {static_cast<uint32_t>(graphics), static_cast<uint32_t>(compute)};
    if (supportWindow) {
        families.insert(static_cast<uint32_t>(present));
    }
    return std::vector<uint32_t>(families.begin(), families.end());
}

std::vector<const char*> Device::enabledExtensions(bool supportWindow, bool memoryBudget) {
    std::vector<const char*> extensions;
    if (supportWindow) {
        const std::vector<const char*>& required = DeviceInfo::requiredDeviceExtensions();
        extensions.insert(extensions.end(), required.begin(), required.end());
    }
    if (memoryBudget) {
        // Only pointers are collected, so the strings must stay valid until vkCreateDevice has
        // returned.
        extensions.push_back(DeviceInfo::memoryBudgetExtension());
    }
    return extensions;
}

bool Device::create(bool supportWindow) {
    // Checked before the unsigned cast, which would turn a missing family of -1 into index
    // 4294967295.
    if (supportWindow && presentFamily < 0) {
        spdlog::error("Device {} failed to create logical device: no queue family can present to a window.",
                      deviceName);
        return false;
    }
    std::vector<uint32_t> families = uniqueFamilies(graphicsFamily, computeFamily, presentFamily, supportWindow);
    spdlog::info("Device {} has {} unique queue families.", deviceName, families.size());

    // Every queue request points at this one value, so it has to live until vkCreateDevice
    // returns.
    const float priority = 1.0f;
    std::vector<VkDeviceQueueCreateInfo> queues;
    for (uint32_t family : families) {
        VkDeviceQueueCreateInfo queue = {};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = family;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        queues.push_back(queue);
    }

    VkPhysicalDeviceFeatures features = {};
    // Asking for a feature the device lacks makes vkCreateDevice fail, so only those reported as
    // supported are switched on.
    features.samplerAnisotropy = samplerAnisotropy ? VK_TRUE : VK_FALSE;
    // Line and point polygon modes of the render options need it.
    features.fillModeNonSolid = fillModeNonSolid ? VK_TRUE : VK_FALSE;

    std::vector<const char*> extensions = enabledExtensions(supportWindow, supportsMemoryBudget);

    VkDeviceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = static_cast<uint32_t>(queues.size());
    info.pQueueCreateInfos = queues.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    info.pEnabledFeatures = &features;
    VkResult result = vkCreateDevice(vkPhysicalDevice, &info, nullptr, &vkDevice);
    if (result != VK_SUCCESS) {
        vkDevice = VK_NULL_HANDLE;
        spdlog::error("Device {} failed to create logical device. ({})", deviceName, resultName(result));
        return false;
    }

    // One queue was opened per family, so index 0 is the only valid one. Roles that share a family
    // receive the same VkQueue handle, and their submissions then need common synchronisation.
    vkGetDeviceQueue(vkDevice, static_cast<uint32_t>(computeFamily), 0, &compute);
    vkGetDeviceQueue(vkDevice, static_cast<uint32_t>(graphicsFamily), 0, &graphics);
    if (supportWindow) {
        vkGetDeviceQueue(vkDevice, static_cast<uint32_t>(presentFamily), 0, &present);
    }

    // Every buffer and image needs the allocator: without one the device is
    // of no use, so its failure is the device's.
    memoryAllocator = std::make_unique<Allocator>(vkPhysicalDevice, vkDevice);
    if (!memoryAllocator->create()) {
        spdlog::error("Device {} failed to create memory allocator.", deviceName);
        // Both the allocator object and the device exist by now; destroy releases them and clears
        // the queue handles fetched above.
        destroy();
        return false;
    }
    return true;
}

void Device::destroy() {
    if (memoryAllocator) {
        memoryAllocator->destroy();
        memoryAllocator.reset();
    }
    if (vkDevice != VK_NULL_HANDLE) {
        vkDestroyDevice(vkDevice, nullptr);
        vkDevice = VK_NULL_HANDLE;
    }
    // Queues belong to the device and have no destroy call of their own, so only the stale handles
    // are cleared.
    compute = VK_NULL_HANDLE;
    graphics = VK_NULL_HANDLE;
    present = VK_NULL_HANDLE;
}

VkExtent2D Device::maxRenderExtent() const {
    return {std::min({limits.maxImageDimension2D, limits.maxFramebufferWidth, limits.maxViewportDimensions[0]}),
            std::min({limits.maxImageDimension2D, limits.maxFramebufferHeight, limits.maxViewportDimensions[1]})};
}

void Device::sumBudgets(const Allocator::Budget* budgets, uint32_t count, bool memoryBudget, uint64_t& usedBytes,
                        uint64_t& budgetBytes) {
    usedBytes = 0;
    budgetBytes = 0;
    // Two heaps with usage and blockBytes of 100 and 50 and budgets of 1000 and 500 give 150 used
    // of 1500 with memoryBudget, and 150 used with a budget of 0 without it.
    for (uint32_t i = 0; i < count; ++i) {
        if (memoryBudget) {
            usedBytes += budgets[i].usage;
            budgetBytes += budgets[i].budget;
        } else {
            usedBytes += budgets[i].blockBytes;
        }
    }
}

bool Device::getGraphicsMemoryBudget(uint64_t& usedBytes, uint64_t& budgetBytes) const {
    usedBytes = 0;
    budgetBytes = 0;
    // Before create and after destroy there is no allocator, and the query reports zeros.
    if (!memoryAllocator) {
        return true;
    }
    // The heap count was read from the same physical device as the allocator's.
    std::array<Allocator::Budget, VK_MAX_MEMORY_HEAPS> budgets;
    // Keeps the count within the fixed array: a negative value becomes 0 instead of a huge
    // unsigned number, and anything above VK_MAX_MEMORY_HEAPS is cut to it.
    uint32_t count = static_cast<uint32_t>(std::clamp<int32_t>(numberOfMemoryHeaps, 0, VK_MAX_MEMORY_HEAPS));
    memoryAllocator->getBudget(budgets.data(), count);
    sumBudgets(budgets.data(), count, supportsMemoryBudget, usedBytes, budgetBytes);
    return true;
}

}  // namespace vyn::vk
