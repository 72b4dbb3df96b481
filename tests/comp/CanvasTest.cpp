#include "comp/Canvas.h"

#include "vk/Device.h"
#include "vk/FramebufferImage.h"
#include "vk/SwapchainImage.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <string>

namespace vyn::comp {
namespace {

using CanvasTest = test::GpuTest;

TEST(CanvasScaleTest, LongerSideOverShorter) {
    struct Case {
        uint32_t width, height;
        float x, y;
    };
    const Case cases[] = {
        {800, 600, 800.0f / 600.0f, 1.0f},
        {600, 800, 1.0f, 800.0f / 600.0f},
        {256, 256, 1.0f, 1.0f},
        {1920, 1080, 1920.0f / 1080.0f, 1.0f},
    };
    for (const Case& c : cases) {
        // The shorter side keeps scale 1 and the longer gets the ratio, so 600x800 gives {1,
        // 1.333} and a square gives {1, 1}.
        std::array<float, 2> scale = Canvas::scaleFor(c.width, c.height);
        EXPECT_FLOAT_EQ(scale[0], c.x) << c.width << "x" << c.height;
        EXPECT_FLOAT_EQ(scale[1], c.y) << c.width << "x" << c.height;
    }
}

TEST_F(CanvasTest, RefusesAnEmptyList) {
    Canvas canvas(device);
    EXPECT_FALSE(canvas.create({}));
    EXPECT_EQ(log->count(spdlog::level::err, "Canvas failed to build from empty set of images."), 1u);
    EXPECT_EQ(canvas.numberOfImages(), 0u);
    EXPECT_EQ(canvas.renderPass(), VK_NULL_HANDLE);
}

// Over images that already have views (a swapchain image's view made by its
// owner) and over ones that do not.
TEST_F(CanvasTest, BuildsOverTargetImages) {
    auto first = std::make_shared<vk::FramebufferImage>(device);
    auto second = std::make_shared<vk::FramebufferImage>(device);
    ASSERT_TRUE(first->create(600, 800));
    ASSERT_TRUE(second->create(600, 800));
    ASSERT_TRUE(first->createView());
    // Only the first image gets a view beforehand, so create has to keep one existing handle and
    // make one missing view.
    VkImageView firstView = first->view();
    {
        Canvas canvas(device);
        ASSERT_TRUE(canvas.create({first, second}));
        EXPECT_EQ(first->view(), firstView);
        EXPECT_NE(second->view(), VK_NULL_HANDLE);
        EXPECT_EQ(canvas.width(), 600u);
        EXPECT_EQ(canvas.height(), 800u);
        EXPECT_EQ(canvas.numberOfImages(), 2u);
        EXPECT_NE(canvas.renderPass(), VK_NULL_HANDLE);
        EXPECT_NE(canvas.framebuffer(0), VK_NULL_HANDLE);
        EXPECT_NE(canvas.framebuffer(1), VK_NULL_HANDLE);
        EXPECT_FLOAT_EQ(canvas.normPosScale()[0], 1.0f);
        EXPECT_FLOAT_EQ(canvas.normPosScale()[1], 800.0f / 600.0f);
        canvas.destroy();
        EXPECT_EQ(canvas.renderPass(), VK_NULL_HANDLE);
        // Destroying again must be harmless once the handles are gone.
        canvas.destroy();
    }
    // The views stay with the images.
    EXPECT_EQ(first->view(), firstView);

    vk::SwapchainImage wrapped(device, first->image(), first->format(), first->extent());
    Canvas overWrapped(device);
    // The wrapper lives on the stack, so the shared pointer gets a deleter that does nothing.
    // Declared before the canvas, it also outlives it.
    EXPECT_TRUE(overWrapped.create({std::shared_ptr<vk::Image>(&wrapped, [](vk::Image*) {})}));
}

// Images described larger than the device renders into (a swapchain whose
// extent passed the limits) are refused before any view, render pass or
// framebuffer is made; a canvas at the limit itself is built.
TEST_F(CanvasTest, RefusesImagesAboveTheDeviceLimit) {
    const VkExtent2D limit = device->maxRenderExtent();
    auto real = std::make_shared<vk::FramebufferImage>(device);
    ASSERT_TRUE(real->create(16, 16));
    const VkExtent2D tooLarge[] = {{limit.width + 1, 16}, {16, limit.height + 1}};
    for (const VkExtent2D& extent : tooLarge) {
        SCOPED_TRACE(std::to_string(extent.width) + "x" + std::to_string(extent.height));
        log->clear();
        auto described = std::make_shared<vk::SwapchainImage>(device, real->image(), real->format(), extent);
        Canvas canvas(device);
        EXPECT_FALSE(canvas.create({described}));
        EXPECT_EQ(
            log->count(spdlog::level::err, "Canvas size " + std::to_string(extent.width) + "x" +
                                               std::to_string(extent.height) + " is above the device's limit of " +
                                               std::to_string(limit.width) + "x" + std::to_string(limit.height) + "."),
            1u);
        EXPECT_EQ(described->view(), VK_NULL_HANDLE);
        EXPECT_EQ(canvas.renderPass(), VK_NULL_HANDLE);
    }
    auto widest = std::make_shared<vk::FramebufferImage>(device);
    ASSERT_TRUE(widest->create(limit.width, 1));
    Canvas canvas(device);
    EXPECT_TRUE(canvas.create({widest}));
}

}  // namespace
}  // namespace vyn::comp
