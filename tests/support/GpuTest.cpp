/*
 * Gives each GPU test a fresh validated instance and llvmpipe device, and the helpers that move
 * pixels to and from it. Data goes up through a staging buffer in uploadRgba, and comes back when
 * a test records recordReadBack inside submitAndWait and then reads the host image with
 * hostPixels. The helpers share the fixture's device and its graphics queue. TearDown releases
 * device, instance and log in that order, checking for leftovers at each step.
 */
#include "support/GpuTest.h"

#include "vk/Allocator.h"
#include "vk/Buffer.h"
#include "vk/Device.h"
#include "vk/DeviceChooser.h"
#include "vk/DeviceImage.h"
#include "vk/HostImage.h"
#include "vk/Image.h"
#include "vk/Instance.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>

namespace vyn::test {

const char* const kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// The environment belongs to the whole process, so a value set here outlasts the test. SetUp sets
// the lavapipe manifest anew each time, so a test that chose another one doesn't affect the next.
void setIcd(const std::string& manifest) {
    if (manifest.empty()) {
        unsetenv("VK_ICD_FILENAMES");
    } else {
        setenv("VK_ICD_FILENAMES", manifest.c_str(), 1);
    }
}

void GpuTest::SetUp() {
    // The capture comes first so that messages from creating the instance and the device are
    // recorded too.
    log = std::make_unique<LogCapture>();
    // Must precede instance->create(), because the loader reads the variable then.
    setIcd(kLavapipeIcd);
    instance = std::make_shared<vk::Instance>(true);
    ASSERT_TRUE(instance->create()) << "no Vulkan instance with validation";
    vk::DeviceChooser chooser(instance);
    chooser.enumerateAllDevices();
    const vk::DeviceInfo* lavapipe = nullptr;
    for (const vk::DeviceInfo& info : chooser.devices()) {
        // rfind with position 0 is a prefix test: "llvmpipe (LLVM 15)" matches, while a name with
        // the word further in does not.
        if (info.name().rfind("llvmpipe", 0) == 0) {
            lavapipe = &info;
        }
    }
    // A fatal assertion leaves SetUp at once, so the null pointer is not dereferenced below. The
    // device then stays null, which TearDown allows for.
    ASSERT_NE(lavapipe, nullptr) << "no llvmpipe device";
    device = std::make_shared<vk::Device>(instance, *lavapipe);
    ASSERT_TRUE(device->create(false));
}

void GpuTest::TearDown() {
    if (device) {
        if (device->allocator()) {
            // Asked while the device still exists, since the allocator is reached through it.
            // EXPECT rather than ASSERT lets the rest of the teardown run after a failure.
            EXPECT_EQ(device->allocator()->liveAllocations(), 0u) << "device memory still allocated";
        }
        // The fixture's own pointer is the one expected owner. A count of 2 means that some object
        // or test variable still shares the device, and reset() would then not destroy it.
        EXPECT_EQ(device.use_count(), 1) << "a GPU object outlived the test";
        device.reset();
    }
    if (instance) {
        // Checked after the device is released, because a device still sharing the instance would
        // raise this count.
        EXPECT_EQ(instance.use_count(), 1) << "the instance is still held";
        instance.reset();
    }
    // Read last, so that validation errors raised while destroying the device and the instance
    // also fail the test.
    EXPECT_THAT(log->vulkanErrors(), ::testing::IsEmpty());
    log.reset();
}

std::vector<std::string> GpuTest::takeVulkanErrors() {
    // Copied before clear(), which leaves TearDown to see just the errors logged after this call.
    std::vector<std::string> errors = log->vulkanErrors();
    log->clear();
    return errors;
}

void GpuTest::submitAndWait(const std::function<void(VkCommandBuffer)>& record) {
    VkDevice vkDevice = device->device();
    VkCommandPoolCreateInfo poolInfo = {};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.queueFamilyIndex = static_cast<uint32_t>(device->graphicsFamilyIndex());
    VkCommandPool pool = VK_NULL_HANDLE;
    // ASSERT returns from this function only: the caller carries on, with the test marked as
    // failed and nothing recorded.
    ASSERT_EQ(vkCreateCommandPool(vkDevice, &poolInfo, nullptr, &pool), VK_SUCCESS);

    VkCommandBufferAllocateInfo allocateInfo = {};
    allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocateInfo.commandPool = pool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(vkDevice, &allocateInfo, &commands), VK_SUCCESS);

    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    EXPECT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    // The callback runs right here, before the submission, so it may capture the caller's locals
    // by reference. It must leave the buffer in the recording state, since begin and end are done
    // around it.
    record(commands);
    EXPECT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);

    VkFenceCreateInfo fenceInfo = {};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateFence(vkDevice, &fenceInfo, nullptr, &fence), VK_SUCCESS);
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    EXPECT_EQ(vkQueueSubmit(device->graphicsQueue(), 1, &submit, fence), VK_SUCCESS);
    // Waits without a time limit. Once it has succeeded the GPU is done with the commands, so the
    // fence and pool can be destroyed here and callers can free what the commands used, such as
    // the staging buffer in uploadRgba.
    EXPECT_EQ(vkWaitForFences(vkDevice, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    vkDestroyFence(vkDevice, fence, nullptr);
    // Destroying the pool also frees the command buffer allocated from it.
    vkDestroyCommandPool(vkDevice, pool, nullptr);
}

std::shared_ptr<vk::DeviceImage> GpuTest::uploadRgba(uint32_t width, uint32_t height, const void* rgba) {
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    auto image = std::make_shared<vk::DeviceImage>(device, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_TRUE(image->create(width, height));
    vk::HostBuffer staging(device, vk::Buffer::Kind::kStaging, bytes);
    EXPECT_TRUE(staging.create());
    std::memcpy(staging.mappedAddress(), rgba, bytes);
    submitAndWait([&](VkCommandBuffer commands) {
        // The old layout UNDEFINED lets the driver discard the image's contents, which is fine as
        // the copy overwrites all of it. Nothing earlier touches the image, hence no source access
        // to wait for.
        imageBarrier(commands, image->image(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_WRITE_BIT);
        // The zeroed bufferRowLength and bufferImageHeight tell Vulkan that the rows are tightly
        // packed, matching the memcpy above.
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        vkCmdCopyBufferToImage(commands, staging.buffer(), image->image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        // Every shader stage may sample it next.
        imageBarrier(commands, image->image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                     VK_ACCESS_SHADER_READ_BIT);
    });
    EXPECT_TRUE(image->createView());
    return image;
}

void GpuTest::imageBarrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                           VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkPipelineStageFlags dstStage,
                           VkAccessFlags dstAccess) {
    const VkImageMemoryBarrier barrier = vk::Image::colorBarrier(image, srcAccess, dstAccess, from, to);
    vkCmdPipelineBarrier(commands, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void GpuTest::recordReadBack(VkCommandBuffer commands, VkImage source, vk::HostImage& target, uint32_t width,
                             uint32_t height, bool restoreSource) {
    // The source waits for the render pass's colour writes and keeps its contents by naming its
    // real layout. The target starts from UNDEFINED, as its old pixels are about to be replaced.
    const VkImageMemoryBarrier before[2] = {
        vk::Image::colorBarrier(source, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                                VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL),
        vk::Image::colorBarrier(target.image(), 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL),
    };
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 2, before);
    VkImageCopy copy = {};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {width, height, 1};
    vkCmdCopyImage(commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.image(),
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // The target comes first because the call without restoreSource passes a count of 1 and so
    // uses only that entry. Its GENERAL layout is one in which the host may read mapped memory.
    const VkImageMemoryBarrier after[2] = {
        vk::Image::colorBarrier(target.image(), VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL),
        vk::Image::colorBarrier(source, VK_ACCESS_TRANSFER_READ_BIT, 0, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_IMAGE_LAYOUT_PRESENT_SRC_KHR),
    };
    // Without the restore the source stays in the transfer-source layout, and a second
    // recordReadBack on it would name the wrong old layout. BOTTOM_OF_PIPE with no access serves
    // the source's barrier, as no later access is made to wait for it here.
    if (restoreSource) {
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                             nullptr, 2, after);
    } else {
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, after);
    }
}

std::vector<std::array<uint8_t, 4>> GpuTest::hostPixels(const vk::HostImage& image, uint32_t width,
                                                        uint32_t height) {
    std::vector<std::array<uint8_t, 4>> pixels(static_cast<size_t>(width) * height);
    const auto* mapped = static_cast<const uint8_t*>(image.mappedAddress());
    for (uint32_t y = 0; y < height; ++y) {
        // Rows in the mapped image may be padded, so each is copied on its own. With width 3 and a
        // pitch of 64, row 2 is read from byte 128 and written from pixel 6, 12 bytes long.
        std::memcpy(pixels[static_cast<size_t>(y) * width].data(), mapped + y * image.rowPitch(),
                    static_cast<size_t>(width) * 4);
    }
    return pixels;
}

}  // namespace vyn::test
