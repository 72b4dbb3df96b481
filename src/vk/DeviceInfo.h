#ifndef SRC_VK_DEVICEINFO_H_
#define SRC_VK_DEVICEINFO_H_

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyn::vk {

class Instance;

// A plain, copyable description of one physical device: its properties and
// features, the queue families chosen for presentation, graphics and compute,
// its heap count and whether it can present and report a memory budget.
// Built and read on the main thread during start-up.
class DeviceInfo {
public:
    DeviceInfo(std::shared_ptr<Instance> instance, VkPhysicalDevice physicalDevice);

    // Queries the device. False (after a warn line) when it lacks a graphics
    // or a compute queue family and so cannot render.
    bool build();

    bool isSwiftShader() const { return isSwiftShaderName(properties.deviceName); }
    int32_t typeRank() const { return typeRankOf(properties.deviceType); }
    const char* typeName() const { return typeNameOf(properties.deviceType); }

    std::string name() const { return properties.deviceName; }
    uint32_t vendorID() const { return properties.vendorID; }
    uint32_t deviceID() const { return properties.deviceID; }
    VkPhysicalDevice physicalDevice() const { return device; }
    const VkPhysicalDeviceProperties& deviceProperties() const { return properties; }
    const VkPhysicalDeviceFeatures& features() const { return deviceFeatures; }
    int32_t presentFamilyIndex() const { return presentFamily; }
    int32_t graphicsFamilyIndex() const { return graphicsFamily; }
    int32_t computeFamilyIndex() const { return computeFamily; }
    uint32_t numberOfMemoryHeaps() const { return memoryHeaps; }
    bool supportsWindow() const { return windowSupport; }
    bool supportsMemoryBudget() const { return memoryBudgetSupport; }

    // The device extensions a device needs to present: "VK_KHR_swapchain".
    static const std::vector<const char*>& requiredDeviceExtensions();
    static const char* memoryBudgetExtension();

    // The pure pieces of build, table-tested without a device.
    //
    // Walks the families from 0 upward: the present index becomes every family
    // that canPresent accepts, graphics every graphics family, compute every
    // compute family, until all three are set. The compute index then moves to
    // a family that has graphics too, so that command pools made on the
    // graphics family are valid for compute submissions: to the graphics
    // family when it has compute, else graphics and compute both move to the
    // first family that has both, when there is one.
    static void chooseQueueFamilies(const std::vector<VkQueueFamilyProperties>& families,
                                    const std::function<bool(uint32_t)>& canPresent, int32_t& present,
                                    int32_t& graphics, int32_t& compute);
    // Whether the available extension names hold the memory-budget extension
    // and every extension required for window use.
    static void extensionSupport(const std::vector<std::string>& available, bool& memoryBudget, bool& window);
    static bool isSwiftShaderName(const char* name);
    static int32_t typeRankOf(VkPhysicalDeviceType type);
    static const char* typeNameOf(VkPhysicalDeviceType type);

private:
    // Keeps the instance alive for as long as any description of one of its devices.
    std::shared_ptr<Instance> instance;
    VkPhysicalDevice device;
    VkPhysicalDeviceProperties properties = {};
    VkPhysicalDeviceFeatures deviceFeatures = {};
    int32_t presentFamily = -1;
    int32_t graphicsFamily = -1;
    int32_t computeFamily = -1;
    uint32_t memoryHeaps = 0;
    bool windowSupport = false;
    bool memoryBudgetSupport = false;
};

}  // namespace vyn::vk

#endif  // SRC_VK_DEVICEINFO_H_
