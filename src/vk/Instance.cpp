/*
 * Creates and destroys the Vulkan instance and, when validation is on, a debug messenger that
 * forwards Vulkan's messages to the log. create gathers the extensions GLFW asks for, adds its
 * own, makes the instance and then the messenger. destroy undoes this in reverse and also cleans
 * up after a create that stopped halfway. debugCallback is static because Vulkan calls it as a
 * plain function pointer.
 */
#include "vk/Instance.h"

#include "infra/Version.h"
#include "vk/Result.h"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <spdlog/spdlog.h>

#include <array>

namespace vyn::vk {

namespace {

const std::array<const char*, 1> kValidationLayers = {"VK_LAYER_KHRONOS_validation"};

// Used twice by create, once chained to the instance and once for the lasting messenger, so both
// report the same messages. Every severity is let through, and filtering is left to the log level.
VkDebugUtilsMessengerCreateInfoEXT messengerDescription() {
    VkDebugUtilsMessengerCreateInfoEXT info = {};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = Instance::debugCallback;
    return info;
}

}  // namespace

Instance::Instance(bool validation) : validationEnabled(validation) {}

Instance::~Instance() { destroy(); }

// The count is ignored when the array is null. Two window extensions with validation on give four
// entries, and no window extensions with validation off give one. Only the pointers are copied, so
// the name strings must outlive the list.
std::vector<const char*> Instance::extensionList(const char* const* windowExtensions, uint32_t count,
                                                 bool validation) {
    std::vector<const char*> extensions;
    if (windowExtensions) {
        extensions.assign(windowExtensions, windowExtensions + count);
    }
    // Requested in every case because create asks for Vulkan 1.0, where these queries are not yet
    // core; VK_EXT_memory_budget depends on them.
    extensions.push_back(VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);
    if (validation) {
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    return extensions;
}

// True only when everything asked for exists. If the messenger fails, the result is false but the
// instance handle stays set until destroy runs.
bool Instance::create() {
    // GLFW reports no extensions (and a null array) when it has no Vulkan
    // support or could not start; the instance is still made, for offscreen use.
    uint32_t windowCount = 0;
    const char** windowExtensions = glfwGetRequiredInstanceExtensions(&windowCount);
    std::vector<const char*> extensions = extensionList(windowExtensions, windowCount, validationEnabled);

    VkApplicationInfo application = {};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "ruzorodu";
    application.applicationVersion =
        VK_MAKE_VERSION(infra::Version::kMajor, infra::Version::kMinor, infra::Version::kPatch);
    application.pEngineName = "Vynalux";
    application.engineVersion = application.applicationVersion;
    application.apiVersion = VK_MAKE_VERSION(1, 0, 0);

    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    // Chained so that messages raised while the instance itself is created
    // or destroyed reach the log too.
    VkDebugUtilsMessengerCreateInfoEXT chained = messengerDescription();
    // The chained description is declared outside this block because info points to it until
    // vkCreateInstance returns. If the validation layer is not installed, that call fails and so
    // does create.
    if (validationEnabled) {
        info.pNext = &chained;
        info.enabledLayerCount = static_cast<uint32_t>(kValidationLayers.size());
        info.ppEnabledLayerNames = kValidationLayers.data();
    }
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();

    spdlog::info("Instance requesting {} Vulkan extensions:", extensions.size());
    for (const char* name : extensions) {
        spdlog::info("  {}", name);
    }

    VkResult result = vkCreateInstance(&info, nullptr, &vkInstance);
    if (result != VK_SUCCESS) {
        // destroy tests the handle against null, so a failed call must not leave anything else in
        // it.
        vkInstance = VK_NULL_HANDLE;
        spdlog::error("Instance failed to create Vulkan instance. ({})", resultName(result));
        return false;
    }
    if (!validationEnabled) {
        return true;
    }

    // Extension functions are not guaranteed to be exported by the loader, so the address is
    // looked up at run time, which needs the instance to exist already.
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(vkInstance, "vkCreateDebugUtilsMessengerEXT"));
    if (!createMessenger) {
        spdlog::error("unable to get function address of vkCreateDebugUtilsMessengerEXT");
        spdlog::error("Instance failed to create Vulkan Validation debug messenger.");
        return false;
    }
    VkDebugUtilsMessengerCreateInfoEXT description = messengerDescription();
    result = createMessenger(vkInstance, &description, nullptr, &messenger);
    if (result != VK_SUCCESS) {
        messenger = VK_NULL_HANDLE;
        spdlog::error("Instance failed to create Vulkan Validation debug messenger. ({})", resultName(result));
        return false;
    }
    return true;
}

// The messenger belongs to the instance and has to go first; its destroy function is also looked
// up through the live instance. Both handles are reset, so the destructor can follow an explicit
// call without releasing anything twice.
void Instance::destroy() {
    if (messenger != VK_NULL_HANDLE) {
        auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(vkInstance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroyMessenger) {
            destroyMessenger(vkInstance, messenger, nullptr);
        }
        messenger = VK_NULL_HANDLE;
    }
    if (vkInstance != VK_NULL_HANDLE) {
        vkDestroyInstance(vkInstance, nullptr);
        vkInstance = VK_NULL_HANDLE;
    }
}

// Tests the most severe bit first, so a mask with both error and info set logs as an error.
// Vulkan's info messages go to debug and its verbose ones to trace, one step quieter than their
// names, which keeps them out of a log set to info level.
spdlog::level::level_enum Instance::logLevelForSeverity(VkDebugUtilsMessageSeverityFlagsEXT severity) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        return spdlog::level::err;
    }
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        return spdlog::level::warn;
    }
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
        return spdlog::level::debug;
    }
    return spdlog::level::trace;
}

VKAPI_ATTR VkBool32 VKAPI_CALL Instance::debugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* callbackData,
                                                       void* /*userData*/) {
    // A missing message is logged as empty text, because formatting a null string is not allowed.
    const char* message = callbackData && callbackData->pMessage ? callbackData->pMessage : "";
    spdlog::log(logLevelForSeverity(severity), "Vulkan: {}", message);
    // False lets the Vulkan call that raised the message carry on; true would ask the layer to
    // abort it.
    return VK_FALSE;
}

}  // namespace vyn::vk
