#ifndef SRC_VK_DEVICE_H_
#define SRC_VK_DEVICE_H_

#include "vk/Allocator.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyn::vk {

class DeviceInfo;
class Instance;

// The logical device shared by every GPU object: one queue per distinct
// family among compute, graphics and (for window use) present, the swapchain
// and memory-budget extensions when wanted and offered, the anisotropy and
// non-solid fill features when offered, and the memory allocator. Created and
// destroyed on the main thread; the accessors are read by every thread and do
// not change after create.
class Device {
public:
    Device(std::shared_ptr<Instance> instance, const DeviceInfo& info);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens the device; supportWindow adds the present queue and the
    // swapchain extension. False after an error line, holding nothing, when
    // a window is asked of a device without a present family, when the
    // device cannot be created or when the allocator cannot.
    bool create(bool supportWindow);

    // Destroys the allocator, then the device. Everything made from the device
    // must be released before; it waits for nothing.
    void destroy();

    // Memory use and budget summed over the heaps: with the memory-budget
    // extension the allocator's usage and budget, without it the bytes of
    // allocated memory blocks and a budget of 0. Always true. Any thread.
    bool getGraphicsMemoryBudget(uint64_t& usedBytes, uint64_t& budgetBytes) const;

    // The distinct queue families to open, ascending: graphics, compute and,
    // for a window, present.
    static std::vector<uint32_t> uniqueFamilies(int32_t graphics, int32_t compute, int32_t present,
                                                bool supportWindow);
    // The device extensions to enable: the window's, then the budget's.
    static std::vector<const char*> enabledExtensions(bool supportWindow, bool memoryBudget);

    // The sums of getGraphicsMemoryBudget over count heaps' figures.
    static void sumBudgets(const Allocator::Budget* budgets, uint32_t count, bool memoryBudget, uint64_t& usedBytes,
                           uint64_t& budgetBytes);

    VkDevice device() const { return vkDevice; }
    VkPhysicalDevice physicalDevice() const { return vkPhysicalDevice; }
    Allocator* allocator() const { return memoryAllocator.get(); }
    VkQueue computeQueue() const { return compute; }
    VkQueue graphicsQueue() const { return graphics; }
    VkQueue presentQueue() const { return present; }
    int32_t computeFamilyIndex() const { return computeFamily; }
    int32_t graphicsFamilyIndex() const { return graphicsFamily; }
    int32_t presentFamilyIndex() const { return presentFamily; }
    const std::string& name() const { return deviceName; }
    bool supportsSamplerAnisotropy() const { return samplerAnisotropy; }
    bool supportsFillModeNonSolid() const { return fillModeNonSolid; }
    // The device's maxSamplerAnisotropy limit.
    float maxSamplerAnisotropy() const { return limits.maxSamplerAnisotropy; }
    const VkPhysicalDeviceLimits& deviceLimits() const { return limits; }
    // The largest colour target the device can render into: on each axis the
    // smallest of its 2D image, framebuffer and viewport limits (lavapipe:
    // 16384 x 16384). Window, canvas and offscreen sizes are checked against
    // it before anything is made, since drivers accept larger ones silently.
    VkExtent2D maxRenderExtent() const;

private:
    // Keeps the instance alive until the last GPU object has let go of the device.
    std::shared_ptr<Instance> instance;
    VkPhysicalDevice vkPhysicalDevice;
    std::string deviceName;
    int32_t computeFamily;
    int32_t graphicsFamily;
    int32_t presentFamily;
    int32_t numberOfMemoryHeaps;
    bool supportsMemoryBudget;
    bool samplerAnisotropy;
    bool fillModeNonSolid;
    VkPhysicalDeviceLimits limits;
    VkDevice vkDevice = VK_NULL_HANDLE;
    std::unique_ptr<Allocator> memoryAllocator;
    VkQueue compute = VK_NULL_HANDLE;
    VkQueue graphics = VK_NULL_HANDLE;
    VkQueue present = VK_NULL_HANDLE;
};

}  // namespace vyn::vk

#endif  // SRC_VK_DEVICE_H_
