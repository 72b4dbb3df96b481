/*
 * Tests the image classes from creation through views and copies to release. The allocated kinds
 * share one interface and go through the same steps in a loop, while SwapchainImage wraps a handle
 * that another object owns. The allocator's live count shows whether memory is returned, and its
 * forced failures reach the error paths. The last test sends pixels through a buffer, a device
 * image and a host image, with barriers between the steps, and compares them on the CPU.
 */
#include "vk/Image.h"

#include "vk/Allocator.h"
#include "vk/Buffer.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"
#include "vk/FramebufferImage.h"
#include "vk/HostImage.h"
#include "vk/SwapchainImage.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vyn::vk {
namespace {

using ImageTest = test::GpuTest;

// Records one image's layout change together with the dependency around it: the writes in
// srcAccess at srcStage are finished and visible before dstAccess at dstStage begins. The
// parameters take the layouts first, whereas colorBarrier takes the access masks first. Passing
// VK_IMAGE_LAYOUT_UNDEFINED as the old layout lets the driver discard the contents.
void barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags srcAccess,
             VkAccessFlags dstAccess, VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
    const VkImageMemoryBarrier b = Image::colorBarrier(image, srcAccess, dstAccess, from, to);
    vkCmdPipelineBarrier(commands, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

TEST_F(ImageTest, EveryKindWithItsView) {
    // The order matters: formats below runs parallel to this list, the host image must stay last
    // for the check on views, and entries 0 and 3 are picked out by index afterwards.
    std::vector<std::shared_ptr<AllocatedImage>> images = {
        std::make_shared<DeviceImage>(device, VK_FORMAT_R8G8B8A8_UNORM),
        std::make_shared<DeviceImage>(device, VK_FORMAT_R32G32_SFLOAT),
        std::make_shared<FramebufferImage>(device),
        std::make_shared<HostImage>(device),
    };
    const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_FORMAT_R8G8B8A8_UNORM};
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        AllocatedImage& image = *images[i];
        EXPECT_EQ(image.image(), VK_NULL_HANDLE);
        EXPECT_EQ(image.extent().width, 0u);
        ASSERT_TRUE(image.create(64, 48));
        EXPECT_NE(image.image(), VK_NULL_HANDLE);
        EXPECT_EQ(image.format(), formats[i]);
        EXPECT_EQ(image.extent().width, 64u);
        EXPECT_EQ(image.extent().height, 48u);
        // 64 * 48 * 4 = 12288 bytes is a lower bound for all four. The R32G32 image has 8 bytes
        // per pixel and the host image may have padded rows, so only the first is compared exactly
        // below.
        EXPECT_GE(image.size(), 64u * 48u * 4u);
        EXPECT_EQ(image.view(), VK_NULL_HANDLE);
        // A host image is only ever a copy destination, a usage no view may have.
        if (i < 3) {
            ASSERT_TRUE(image.createView());
            EXPECT_NE(image.view(), VK_NULL_HANDLE);
        }
    }
    EXPECT_EQ(images[0]->size(), 12288u);
    EXPECT_NE(static_cast<HostImage&>(*images[3]).mappedAddress(), nullptr);
    EXPECT_EQ(device->allocator()->liveAllocations(), 4u);
    for (auto& image : images) {
        image->destroy();
        EXPECT_EQ(image->image(), VK_NULL_HANDLE);
        EXPECT_EQ(image->view(), VK_NULL_HANDLE);
        // A second destroy must do nothing; a double release would upset the allocator or the
        // validation layer.
        image->destroy();
    }
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
}

// The duplicate call counts as success and only warns. Replacing the view instead would lose the
// first handle or invalidate copies of it.
TEST_F(ImageTest, SecondCreateViewKeepsTheFirst) {
    DeviceImage image(device, VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_TRUE(image.create(16, 16));
    ASSERT_TRUE(image.createView());
    VkImageView first = image.view();
    EXPECT_TRUE(image.createView());
    EXPECT_EQ(image.view(), first);
    EXPECT_EQ(log->count(spdlog::level::warn, "Image got duplicate calls to createView."), 1u);
}

// A swapchain image only describes an image owned elsewhere: releasing it
// destroys its view and leaves the image (a double destroy would be a
// validation error at the owner's release).
TEST_F(ImageTest, SwapchainImageReleasesOnlyItsView) {
    DeviceImage owner(device, VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_TRUE(owner.create(32, 8));
    {
        // The wrapper is destroyed at the end of this scope, while the owner lives on.
        SwapchainImage wrapped(device, owner.image(), owner.format(), owner.extent());
        EXPECT_EQ(wrapped.image(), owner.image());
        EXPECT_EQ(wrapped.extent().width, 32u);
        ASSERT_TRUE(wrapped.createView());
        EXPECT_NE(wrapped.view(), VK_NULL_HANDLE);
    }
    // Creating a view needs a live image, so this shows that the wrapper did not destroy it.
    ASSERT_TRUE(owner.createView());
}

// The extent reads as requested after a failure; each kind names its class
// (a framebuffer image its base class's).
TEST_F(ImageTest, FailedCreationKeepsTheRequestedExtent) {
    struct Case {
        std::shared_ptr<AllocatedImage> image;
        const char* line;
    };
    const Case cases[] = {
        {std::make_shared<DeviceImage>(device, VK_FORMAT_R8G8B8A8_UNORM), "DeviceImage failed to create image."},
        {std::make_shared<FramebufferImage>(device), "DeviceImage failed to create image."},
        {std::make_shared<HostImage>(device), "HostImage failed to create image."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The first two cases expect the same line, so each starts with an empty log for the count
        // of 1 to hold.
        log->clear();
        // Only the next allocation fails. The second create below runs without a forced failure
        // and has to fail because of its size.
        device->allocator()->failAllocationForTesting(1);
        EXPECT_FALSE(c.image->create(640, 480));
        EXPECT_EQ(c.image->extent().width, 640u);
        EXPECT_EQ(c.image->extent().height, 480u);
        EXPECT_EQ(c.image->image(), VK_NULL_HANDLE);
        EXPECT_EQ(log->count(spdlog::level::err, c.line), 1u);
        // Refused by the allocator before Vulkan sees it.
        EXPECT_FALSE(c.image->create(100000, 100000));
        EXPECT_EQ(c.image->extent().width, 100000u);
        EXPECT_EQ(c.image->image(), VK_NULL_HANDLE);
    }
    // Six failed creations must not leave a single allocation behind.
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
}

// Pixels staged in a buffer, copied into a device image and from there into
// a linear host image come back exactly when read row by row at the host
// image's pitch: lavapipe pads rows of 100 pixels to 448 bytes.
TEST_F(ImageTest, RoundTripHonoursRowPitch) {
    struct Case {
        uint32_t width;
        uint64_t pitch;
    };
    // At 4 bytes per pixel, 64 and 800 pixels fill their rows exactly, with 256 and 3200 bytes.
    // The 100 pixels need only 400 bytes, which leaves 48 bytes of padding; code that ignored the
    // pitch would pass the other two cases and fail this one.
    const Case cases[] = {{64, 256}, {100, 448}, {800, 3200}};
    const uint32_t height = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const uint64_t rowBytes = uint64_t{c.width} * 4;
        HostBuffer staging(device, Buffer::Kind::kStaging, rowBytes * height);
        ASSERT_TRUE(staging.create());
        std::vector<uint8_t> pixels(rowBytes * height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // The row term keeps rows apart. At width 64 a row has 256 bytes and 256 * 7 is a
            // multiple of 256, so without it all rows would be equal and a mixed-up row would go
            // unseen. With it, row 1 starts at 13.
            pixels[i] = static_cast<uint8_t>((i * 7 + i / rowBytes * 13) & 0xFF);
        }
        std::memcpy(staging.mappedAddress(), pixels.data(), pixels.size());

        DeviceImage image(device, VK_FORMAT_R8G8B8A8_UNORM);
        ASSERT_TRUE(image.create(c.width, height));
        HostImage readBack(device);
        ASSERT_TRUE(readBack.create(c.width, height));
        EXPECT_EQ(readBack.rowPitch(), c.pitch);

        submitAndWait([&](VkCommandBuffer commands) {
            // The image is new, so there are no earlier writes to wait for and no contents to
            // keep: source access 0, top of pipe and an undefined old layout are enough.
            barrier(commands, image.image(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                    VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            // The buffer's row length and image height stay 0, which tells Vulkan that the rows in
            // the buffer are tightly packed, as the pixels vector is.
            VkBufferImageCopy upload = {};
            upload.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            upload.imageExtent = {c.width, height, 1};
            vkCmdCopyBufferToImage(commands, staging.buffer(), image.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                   &upload);
            // The upload must be finished and visible before the next copy reads the image, and
            // the layout has to change from destination to source.
            barrier(commands, image.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            barrier(commands, readBack.image(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                    VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            VkImageCopy copy = {};
            copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.extent = {c.width, height, 1};
            vkCmdCopyImage(commands, image.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBack.image(),
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            // Makes the copy visible to the CPU's reads.
            barrier(commands, readBack.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                    VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_PIPELINE_STAGE_HOST_BIT);
        });

        std::vector<uint8_t> back(pixels.size());
        const auto* mapped = static_cast<const uint8_t*>(readBack.mappedAddress());
        for (uint32_t row = 0; row < height; ++row) {
            // Takes only the rowBytes of pixels from each row and skips the padding. For 100
            // pixels, row 1 is read from offset 448 and stored at 400.
            std::memcpy(back.data() + row * rowBytes, mapped + row * readBack.rowPitch(), rowBytes);
        }
        EXPECT_EQ(back, pixels);
    }
}

}  // namespace
}  // namespace vyn::vk
