/*
 * Runs the path from window system to present queue against a virtual X server. The order matters:
 * the display is set before GLFW starts, GLFW before the instance asks it for extensions, and the
 * instance before devices are enumerated. Teardown runs in reverse.
 */
#include "vk/Device.h"
#include "vk/DeviceChooser.h"
#include "vk/Instance.h"

#include "support/GpuTest.h"
#include "support/LogCapture.h"
#include "support/Xvfb.h"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vyn::vk {
namespace {

using ::testing::IsEmpty;

// Under a real X server GLFW names the surface extensions, lavapipe's family
// can present, and a device made for a window gets the present queue (the
// same queue: one family serves all three).
TEST(WindowSupportTest, DeviceForAWindowUnderXvfb) {
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
    // GLFW looks up the display during glfwInit(), so setting it later would have no effect.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    test::setIcd(test::kLavapipeIcd);
    test::LogCapture log;
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    ASSERT_EQ(glfwVulkanSupported(), GLFW_TRUE);
    {
        // The enclosing block drops these objects before glfwTerminate(). Four extensions are
        // expected: two for the surface, properties2, and debug utils for validation.
        auto instance = std::make_shared<Instance>(true);
        ASSERT_TRUE(instance->create());
        EXPECT_EQ(log.count(spdlog::level::info, "Instance requesting 4 Vulkan extensions:"), 1u);
        EXPECT_EQ(log.count(spdlog::level::info, "  VK_KHR_surface"), 1u);
        EXPECT_EQ(log.count(spdlog::level::info, "  VK_KHR_xcb_surface"), 1u);

        DeviceChooser chooser(instance);
        chooser.enumerateAllDevices();
        ASSERT_EQ(chooser.devices().size(), 1u);
        const DeviceInfo& info = chooser.devices()[0];
        EXPECT_EQ(info.presentFamilyIndex(), 0);
        EXPECT_TRUE(info.supportsWindow());

        auto device = std::make_shared<Device>(instance, info);
        ASSERT_TRUE(device->create(true));
        // Graphics and present share family 0, so duplicates collapse to one entry and both queue
        // handles are equal.
        EXPECT_EQ(log.count(spdlog::level::info, "has 1 unique queue families."), 1u);
        EXPECT_NE(device->presentQueue(), VK_NULL_HANDLE);
        EXPECT_EQ(device->presentQueue(), device->graphicsQueue());
        EXPECT_EQ(device->presentFamilyIndex(), 0);
        device->destroy();
    }
    glfwTerminate();
    // Later tests in this process may rely on there being no display.
    unsetenv("DISPLAY");
    EXPECT_THAT(log.vulkanErrors(), IsEmpty());
}

}  // namespace
}  // namespace vyn::vk
