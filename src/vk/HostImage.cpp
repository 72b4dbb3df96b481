#include "vk/HostImage.h"

#include "vk/Device.h"

namespace vyn::vk {

HostImage::HostImage(std::shared_ptr<Device> device) : AllocatedImage(std::move(device), VK_FORMAT_R8G8B8A8_UNORM) {}

bool HostImage::create(uint32_t width, uint32_t height) {
    layout = {};
    Allocator::AllocationCreateInfo request;
    request.mapped = true;
    request.usage = Allocator::MemoryUsage::kCpuOnly;
    request.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    request.preferredFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    if (!createImage(width, height, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_TRANSFER_DST_BIT, request,
                     "HostImage failed to create image.")) {
        return false;
    }
    // A linear image's rows are laid out by the driver (lavapipe pads them
    // to 64 bytes): the copy readers need the real pitch.
    VkImageSubresource subresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    vkGetImageSubresourceLayout(device->device(), vkImage, &subresource, &layout);
    return true;
}

void* HostImage::mappedAddress() const {
    if (!allocationInfo.mappedData) {
        return nullptr;
    }
    return static_cast<unsigned char*>(allocationInfo.mappedData) + layout.offset;
}

}  // namespace vyn::vk
