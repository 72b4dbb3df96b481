/*
 * Creates optimally tiled images in GPU-only memory through AllocatedImage, for transfers and
 * sampling and, on request, for rendering.
 */
#include "vk/DeviceImage.h"

namespace vyn::vk {

DeviceImage::DeviceImage(std::shared_ptr<Device> device, VkFormat format)
    : AllocatedImage(std::move(device), format) {}

// The inherited two-argument form gives an image that cannot be a render target; a derived class
// can override it to ask for the attachment usage.
bool DeviceImage::create(uint32_t width, uint32_t height) { return create(width, height, false); }

bool DeviceImage::create(uint32_t width, uint32_t height, bool colorAttachment) {
    VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (colorAttachment) {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    Allocator::AllocationCreateInfo request;
    request.usage = Allocator::MemoryUsage::kGpuOnly;
    return createImage(width, height, VK_IMAGE_TILING_OPTIMAL, usage, request, "DeviceImage failed to create image.");
}

}  // namespace vyn::vk
