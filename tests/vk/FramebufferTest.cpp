#include "vk/Framebuffer.h"

#include "comp/Canvas.h"
#include "vk/Allocator.h"
#include "vk/Device.h"
#include "vk/HostImage.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace vyn::vk {
namespace {

using FramebufferTest = test::GpuTest;

// Three offscreen targets with their canvas; each is cleared through the
// canvas's render pass to its own colour and read back. The pass leaves the
// image in the present layout, which the read-back transitions from.
TEST_F(FramebufferTest, ThreeImagesClearedThroughTheirCanvas) {
    const uint32_t width = 40, height = 30;
    Framebuffer framebuffer(device);
    ASSERT_NE(framebuffer.canvas(), nullptr);
    ASSERT_TRUE(framebuffer.create(width, height, 3));
    EXPECT_EQ(framebuffer.format(), VK_FORMAT_R8G8B8A8_UNORM);
    std::shared_ptr<comp::Canvas> canvas = framebuffer.canvas();
    EXPECT_EQ(canvas->numberOfImages(), 3u);
    EXPECT_EQ(canvas->width(), width);
    EXPECT_EQ(canvas->height(), height);
    EXPECT_NE(canvas->renderPass(), VK_NULL_HANDLE);
    std::set<VkImage> distinct;
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_NE(framebuffer.image(i), VK_NULL_HANDLE);
        EXPECT_NE(canvas->framebuffer(i), VK_NULL_HANDLE);
        distinct.insert(framebuffer.image(i));
    }
    EXPECT_EQ(distinct.size(), 3u);

    const std::array<std::array<uint8_t, 4>, 3> colours = {{{255, 0, 0, 255}, {0, 255, 0, 51}, {0, 0, 255, 0}}};
    for (uint64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        HostImage readBack(device);
        ASSERT_TRUE(readBack.create(width, height));
        submitAndWait([&](VkCommandBuffer commands) {
            VkClearValue clear = {};
            for (int c = 0; c < 4; ++c) {
                clear.color.float32[c] = colours[i][c] / 255.0f;
            }
            VkRenderPassBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = canvas->renderPass();
            begin.framebuffer = canvas->framebuffer(i);
            begin.renderArea = {{0, 0}, {width, height}};
            begin.clearValueCount = 1;
            begin.pClearValues = &clear;
            vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
            vkCmdEndRenderPass(commands);

            VkImageMemoryBarrier barriers[2] = {};
            for (VkImageMemoryBarrier& b : barriers) {
                b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
                b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            }
            barriers[0].image = framebuffer.image(i);
            barriers[0].oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            barriers[0].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            barriers[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            barriers[0].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            barriers[1].image = readBack.image();
            barriers[1].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barriers[1].newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barriers[1].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 2, barriers);
            VkImageCopy copy = {};
            copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.extent = {width, height, 1};
            vkCmdCopyImage(commands, framebuffer.image(i), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBack.image(),
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            VkImageMemoryBarrier host = barriers[1];
            host.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            host.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr,
                                 0, nullptr, 1, &host);
        });
        const auto* mapped = static_cast<const uint8_t*>(readBack.mappedAddress());
        int wrong = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* pixel = mapped + y * readBack.rowPitch() + x * 4;
                for (int c = 0; c < 4; ++c) {
                    wrong += pixel[c] != colours[i][c];
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(FramebufferTest, NoImagesLeaveTheCanvasWithout) {
    Framebuffer framebuffer(device);
    EXPECT_FALSE(framebuffer.create(64, 64, 0));
    EXPECT_EQ(log->count(spdlog::level::err, "Canvas failed to build from empty set of images."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "framebuffer failed to create canvas."), 1u);
    EXPECT_EQ(framebuffer.canvas()->numberOfImages(), 0u);
}

// A failure at the second of three images keeps the first and never touches
// the canvas.
TEST_F(FramebufferTest, FailedImageStopsCreation) {
    Framebuffer framebuffer(device);
    device->allocator()->failAllocationForTesting(2);
    EXPECT_FALSE(framebuffer.create(64, 64, 3));
    EXPECT_EQ(log->count(spdlog::level::err, "DeviceImage failed to create image."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "framebuffer failed to create images."), 1u);
    EXPECT_EQ(framebuffer.numberOfImages(), 1u);
    EXPECT_EQ(framebuffer.canvas()->renderPass(), VK_NULL_HANDLE);
    EXPECT_EQ(device->allocator()->liveAllocations(), 1u);
    framebuffer.destroy();
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
    framebuffer.destroy();
}

}  // namespace
}  // namespace vyn::vk
