/*
 * Moves test bytes between host memory and Vulkan images. stagingBuffer and deviceImage make the
 * two ends of an upload, pattern supplies bytes to send, and readBack copies the image into a
 * mapped buffer so that a test can compare the result. The creating helpers return a value, so
 * they use EXPECT rather than ASSERT, which needs a void function, and carry on after a failure.
 */
#include "support/StageTest.h"

#include "vk/Allocator.h"
#include "vk/Buffer.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"

#include <cstring>

namespace vyn::test {

std::shared_ptr<vk::HostBuffer> StageTest::stagingBuffer(const std::vector<uint8_t>& bytes) {
    auto buffer = std::make_shared<vk::HostBuffer>(device, vk::Buffer::Kind::kStaging, bytes.size());
    EXPECT_TRUE(buffer->create());
    // A failed create has already been reported; the check keeps the copy from writing through a
    // null address.
    if (buffer->mappedAddress() != nullptr) {
        std::memcpy(buffer->mappedAddress(), bytes.data(), bytes.size());
    }
    return buffer;
}

std::shared_ptr<vk::DeviceImage> StageTest::deviceImage(uint32_t width, uint32_t height, VkFormat format) {
    auto image = std::make_shared<vk::DeviceImage>(device, format);
    EXPECT_TRUE(image->create(width, height));
    return image;
}

std::vector<uint8_t> StageTest::readBack(const vk::DeviceImage& image, size_t texelBytes) {
    VkExtent2D extent = image.extent();
    // Widened before multiplying, so the product is computed in 64 bits.
    VkDeviceSize size = static_cast<VkDeviceSize>(extent.width) * extent.height * texelBytes;
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vk::Allocator::AllocationCreateInfo request;
    request.mapped = true;
    request.usage = vk::Allocator::MemoryUsage::kCpuOnly;
    VkBuffer buffer = VK_NULL_HANDLE;
    vk::Allocator::Allocation* allocation = nullptr;
    vk::Allocator::AllocationInfo allocationInfo;
    EXPECT_EQ(device->allocator()->createBuffer(info, request, &buffer, &allocation, &allocationInfo), VK_SUCCESS);
    if (buffer == VK_NULL_HANDLE) {
        return {};
    }
    submitAndWait([&](VkCommandBuffer commands) {
        // Whatever wrote the image before (an upload's copy) comes first.
        imageBarrier(commands, image.image(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                     VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        // The zeroed row length and image height mean tightly packed rows, which is what size
        // assumes.
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {extent.width, extent.height, 1};
        vkCmdCopyImageToBuffer(commands, image.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        // The copy only read the image, so there are no writes to make available and the source
        // access is 0; the stages alone order the layout change after the copy.
        imageBarrier(commands, image.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
        // Waiting for the submission does not by itself make the copied bytes visible to the CPU;
        // this transfer-to-host dependency does.
        VkBufferMemoryBarrier toHost = {};
        toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        toHost.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.buffer = buffer;
        toHost.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                             &toHost, 0, nullptr);
    });
    const auto* mapped = static_cast<const uint8_t*>(allocationInfo.mappedData);
    // Copied out before destroyBuffer, which ends the life of the mapped memory.
    std::vector<uint8_t> bytes(mapped, mapped + size);
    device->allocator()->destroyBuffer(buffer, allocation);
    return bytes;
}

std::vector<uint8_t> StageTest::pattern(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // i * 7 alone repeats every 256 bytes, so the i >> 8 term shifts each block by 13: with
        // seed 0, byte 0 is 0 and byte 256 is 13. Each seed step adds 31, modulo 256.
        bytes[i] = static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 8) * 13) & 0xff);
    }
    return bytes;
}

}  // namespace vyn::test
