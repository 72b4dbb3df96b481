/*
 * Reads everything the program needs to know about one physical device and keeps it as plain
 * values. build makes the Vulkan queries and passes the raw results to static helpers,
 * chooseQueueFamilies and extensionSupport, which work on their arguments alone. The getters
 * return defaults until build has run, and build stops early when no graphics or compute family is
 * found. Type ranks and names are worked out on demand from the stored properties.
 */
#include "vk/DeviceInfo.h"

#include "vk/Instance.h"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace vyn::vk {

namespace {

const std::vector<const char*> kRequiredDeviceExtensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
constexpr const char* kMemoryBudgetExtension = "VK_EXT_memory_budget";

bool hasBoth(const VkQueueFamilyProperties& family) {
    return (family.queueFlags & VK_QUEUE_GRAPHICS_BIT) && (family.queueFlags & VK_QUEUE_COMPUTE_BIT);
}

}  // namespace

DeviceInfo::DeviceInfo(std::shared_ptr<Instance> instance, VkPhysicalDevice physicalDevice)
    : instance(std::move(instance)), device(physicalDevice) {}

const std::vector<const char*>& DeviceInfo::requiredDeviceExtensions() { return kRequiredDeviceExtensions; }

const char* DeviceInfo::memoryBudgetExtension() { return kMemoryBudgetExtension; }

void DeviceInfo::chooseQueueFamilies(const std::vector<VkQueueFamilyProperties>& families,
                                     const std::function<bool(uint32_t)>& canPresent, int32_t& present,
                                     int32_t& graphics, int32_t& compute) {
    present = -1;
    graphics = -1;
    compute = -1;
    // A later match overwrites an earlier one until all three are set. With family 0 graphics and
    // compute, and family 1 compute and present, the walk ends with present 1, graphics 0, compute
    // 1.
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (canPresent(i)) {
            present = static_cast<int32_t>(i);
        }
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            graphics = static_cast<int32_t>(i);
        }
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            compute = static_cast<int32_t>(i);
        }
        if (present != -1 && graphics != -1 && compute != -1) {
            break;
        }
    }
    // Equal indices already name one family with both abilities, and a missing one leaves nothing
    // to merge. This check also keeps -1 from being used as an index below.
    if (graphics == -1 || compute == -1 || graphics == compute) {
        return;
    }
    // In the example above graphics stays 0 and compute moves from 1 to 0.
    if (hasBoth(families[graphics])) {
        compute = graphics;
        return;
    }
    // Reached when the chosen graphics family has no compute. If family 0 has both, 1 only
    // graphics and 2 compute and present, the walk gives graphics 1 and compute 2, and this loop
    // moves both to 0. Present is left alone, so it can differ from the other two. With no
    // combined family the separate indices stay.
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (hasBoth(families[i])) {
            graphics = static_cast<int32_t>(i);
            compute = static_cast<int32_t>(i);
            return;
        }
    }
}

void DeviceInfo::extensionSupport(const std::vector<std::string>& available, bool& memoryBudget, bool& window) {
    // Each set starts with the names still to be found and shrinks as they turn up; an empty set
    // means full support. Unknown or repeated names erase nothing.
    std::set<std::string> budgetMissing = {kMemoryBudgetExtension};
    std::set<std::string> windowMissing(kRequiredDeviceExtensions.begin(), kRequiredDeviceExtensions.end());
    for (const std::string& name : available) {
        budgetMissing.erase(name);
        windowMissing.erase(name);
    }
    memoryBudget = budgetMissing.empty();
    window = windowMissing.empty();
}

// Compares only the 11 characters of the prefix, so a device name with more text after it still
// matches.
bool DeviceInfo::isSwiftShaderName(const char* name) { return std::strncmp(name, "SwiftShader", 11) == 0; }

// Lower is better. A new rank must stay below 4, the starting value in DeviceChooser::bestOf, or a
// device with it could never be chosen.
int32_t DeviceInfo::typeRankOf(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 1;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 2;
    default:
        return 3;
    }
}

const char* DeviceInfo::typeNameOf(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return "Discrete GPU";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return "Integrated GPU";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return "CPU";
    default:
        return "Other";
    }
}

bool DeviceInfo::build() {
    vkGetPhysicalDeviceProperties(device, &properties);

    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, families.data());
    families.resize(familyCount);
    VkInstance vkInstance = instance->instance();
    // Without a display GLFW is not initialised and reports no support.
    chooseQueueFamilies(
        families,
        [&](uint32_t index) { return glfwGetPhysicalDevicePresentationSupport(vkInstance, device, index) == GLFW_TRUE; },
        presentFamily, graphicsFamily, computeFamily);
    // A missing present family is no failure here, since such a device can still render offscreen;
    // it only clears windowSupport below. Returning now leaves the heap count, extension flags and
    // features at their defaults.
    if (graphicsFamily == -1 || computeFamily == -1) {
        spdlog::warn("Device {} missing a graphics or compute queue family, not usable for graphics.",
                     properties.deviceName);
        return false;
    }

    VkPhysicalDeviceMemoryProperties memory = {};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    memoryHeaps = memory.memoryHeapCount;

    uint32_t extensionCount = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &extensionCount, nullptr);
    std::vector<VkExtensionProperties> extensions(extensionCount);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &extensionCount, extensions.data());
    std::vector<std::string> names;
    // The second query may change extensionCount, so the loop is bounded by both the reported
    // count and the allocated entries.
    for (uint32_t i = 0; i < extensionCount && i < extensions.size(); ++i) {
        names.emplace_back(extensions[i].extensionName);
    }
    bool swapchain = false;
    extensionSupport(names, memoryBudgetSupport, swapchain);
    // Presenting takes both the swapchain extension and a queue family that can present.
    windowSupport = swapchain && presentFamily != -1;

    vkGetPhysicalDeviceFeatures(device, &deviceFeatures);
    return true;
}

}  // namespace vyn::vk
