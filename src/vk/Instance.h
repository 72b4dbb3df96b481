#ifndef SRC_VK_INSTANCE_H_
#define SRC_VK_INSTANCE_H_

#include <spdlog/common.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

namespace vyn::vk {

// Owns the process's one Vulkan instance and, with validation, the validation
// layer and a debug-utils messenger that turns every loader and layer message
// into a "Vulkan: {}" line of the server log. Created by main after GLFW is
// initialised, destroyed after the logical device. Main thread only, apart
// from debugCallback.
class Instance {
public:
    explicit Instance(bool validation);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Creates the instance with the window system's extensions (as GLFW names
    // them, none without a display) and, with validation, the layer and the
    // messenger. False after an error line; a failed messenger leaves the
    // instance to destroy().
    bool create();

    // Releases the messenger, then the instance; safe to call twice.
    void destroy();

    VkInstance instance() const { return vkInstance; }
    bool validation() const { return validationEnabled; }

    // The instance extensions to request: the window system's in their order,
    // then "VK_KHR_get_physical_device_properties2", then with validation
    // "VK_EXT_debug_utils".
    static std::vector<const char*> extensionList(const char* const* windowExtensions, uint32_t count,
                                                  bool validation);

    // The log level of a message of these severity bits; the most severe bit wins.
    static spdlog::level::level_enum logLevelForSeverity(VkDebugUtilsMessageSeverityFlagsEXT severity);

    // Logs the message as "Vulkan: {}" at the level of its severity and lets
    // the call go on. Runs on whichever thread made the Vulkan call.
    static VKAPI_ATTR VkBool32 VKAPI_CALL debugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT types,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* callbackData,
                                                        void* userData);

private:
    bool validationEnabled;
    VkInstance vkInstance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
};

}  // namespace vyn::vk

#endif  // SRC_VK_INSTANCE_H_
