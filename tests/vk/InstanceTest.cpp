/*
 * Checks how an instance picks its extensions, maps message severities to log levels and reports
 * creation failures. The first three tests call static functions and need no Vulkan instance. The
 * last two create real instances, steering the Vulkan loader through process-wide environment
 * settings, so these must be in place before create() and put back afterwards. Results are read
 * from the handle and from the log lines gathered by a LogCapture that is built before the code
 * under test runs.
 */
#include "vk/Instance.h"

#include "support/GpuTest.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vyn::vk {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the names into strings so that the matchers compare text; comparing const char* elements
// directly would compare addresses.
std::vector<std::string> asStrings(const std::vector<const char*>& names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// The window system's extensions come first, in GLFW's order; the properties2
// extension always follows, debug utils only with validation.
TEST(InstanceTest, ExtensionListFollowsWindowSystemAndValidation) {
    EXPECT_THAT(asStrings(Instance::extensionList(nullptr, 0, false)),
                ElementsAre("VK_KHR_get_physical_device_properties2"));
    EXPECT_THAT(asStrings(Instance::extensionList(nullptr, 0, true)),
                ElementsAre("VK_KHR_get_physical_device_properties2", "VK_EXT_debug_utils"));
    // The count is passed separately as 2, since the array carries no terminator. With validation
    // the list grows to four names, without it to three.
    const char* window[] = {"VK_KHR_surface", "VK_KHR_xcb_surface"};
    EXPECT_THAT(asStrings(Instance::extensionList(window, 2, true)),
                ElementsAre("VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_get_physical_device_properties2",
                            "VK_EXT_debug_utils"));
    EXPECT_THAT(asStrings(Instance::extensionList(window, 2, false)),
                ElementsAre("VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_get_physical_device_properties2"));
}

// The most severe bit of a message decides its log level.
TEST(InstanceTest, SeverityMapsToLogLevel) {
    struct Case {
        VkDebugUtilsMessageSeverityFlagsEXT severity;
        spdlog::level::level_enum level;
    };
    // Several rows set more than one bit: 0x110 holds the info and warning bits, and the higher
    // one, 0x100, gives warn. With no bit set the level is trace, the same as for 0x1.
    const Case cases[] = {
        {0x1000 | 0x100, spdlog::level::err}, {0x1111, spdlog::level::err}, {0x1000, spdlog::level::err},
        {0x100, spdlog::level::warn},         {0x110, spdlog::level::warn}, {0x10, spdlog::level::debug},
        {0x1, spdlog::level::trace},          {0, spdlog::level::trace},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Instance::logLevelForSeverity(c.severity), c.level) << std::hex << c.severity;
    }
}

TEST(InstanceTest, DebugCallbackLogsMessageAndLetsTheCallGoOn) {
    LogCapture log;
    VkDebugUtilsMessengerCallbackDataEXT data = {};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    // The braces are deliberate: the text must reach the log unchanged and not be taken as a
    // format placeholder.
    data.pMessage = "something {} happened";
    // VK_FALSE tells Vulkan not to abort the call that triggered the message.
    EXPECT_EQ(Instance::debugCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr),
              VK_FALSE);
    EXPECT_EQ(log.count(spdlog::level::warn, "Vulkan: something {} happened"), 1u);
}

// Without a display GLFW names no extensions, so only the instance's own are
// requested.
TEST(InstanceTest, CreatesWithAndWithoutValidation) {
    test::setIcd(test::kLavapipeIcd);
    for (bool validation : {false, true}) {
        SCOPED_TRACE(validation);
        // A new capture for each pass keeps the expected counts of one separate between the two
        // runs.
        LogCapture log;
        Instance instance(validation);
        EXPECT_EQ(instance.instance(), VK_NULL_HANDLE);
        ASSERT_TRUE(instance.create());
        EXPECT_NE(instance.instance(), VK_NULL_HANDLE);
        EXPECT_EQ(log.count(spdlog::level::info,
                            validation ? "Instance requesting 2 Vulkan extensions:"
                                       : "Instance requesting 1 Vulkan extensions:"),
                  1u);
        EXPECT_EQ(log.count(spdlog::level::info, "  VK_KHR_get_physical_device_properties2"), 1u);
        EXPECT_EQ(log.count(spdlog::level::info, "  VK_EXT_debug_utils"), validation ? 1u : 0u);
        instance.destroy();
        EXPECT_EQ(instance.instance(), VK_NULL_HANDLE);
        // A second destroy() on an instance that is already down must be harmless, and the error
        // check below covers it too.
        instance.destroy();
        EXPECT_THAT(log.vulkanErrors(), IsEmpty());
    }
}

// A validation request is never dropped: without the layer the instance fails.
TEST(InstanceTest, FailsWithoutTheValidationLayerOrTheDriver) {
    struct Case {
        const char* icd;
        const char* layerPath;
        bool validation;
    };
    // Each row breaks one thing. The first keeps a working driver but points the layer search at a
    // missing directory; the second leaves validation off, so the missing driver alone causes the
    // failure.
    const Case cases[] = {
        {test::kLavapipeIcd, "/nonexistent/layers", true},
        {"/nonexistent/driver.json", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icd);
        test::setIcd(c.icd);
        // A null layerPath leaves the variable unset for that row.
        if (c.layerPath) {
            setenv("VK_LAYER_PATH", c.layerPath, 1);
        }
        LogCapture log;
        Instance instance(c.validation);
        EXPECT_FALSE(instance.create());
        EXPECT_EQ(log.count(spdlog::level::err, "Instance failed to create Vulkan instance."), 1u);
        EXPECT_EQ(instance.instance(), VK_NULL_HANDLE);
        // Cleared on each pass so that the bad path does not reach the next row or later tests;
        // unsetting an absent variable does nothing.
        unsetenv("VK_LAYER_PATH");
    }
    // The last row left a missing driver selected, which would make later tests in this process
    // fail to create an instance.
    test::setIcd(test::kLavapipeIcd);
}

}  // namespace
}  // namespace vyn::vk
