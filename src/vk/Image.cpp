#include "vk/Image.h"

#include "vk/Device.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

namespace vyn::vk {

Image::Image(std::shared_ptr<Device> device) : device(std::move(device)) {}

Image::Image(std::shared_ptr<Device> device, VkImage image, VkFormat format, VkExtent2D extent)
    : device(std::move(device)), vkImage(image), imageFormat(format), imageExtent(extent) {}

// Leaves vkImage itself alone; releasing it is up to whoever made it.
Image::~Image() { destroyView(); }

bool Image::createView() {
    if (imageView != VK_NULL_HANDLE) {
        spdlog::warn("Image got duplicate calls to createView.");
        return true;
    }
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = vkImage;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = imageFormat;
    info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    // Base level 0 with one level, base layer 0 with one layer.
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkResult result = vkCreateImageView(device->device(), &info, nullptr, &imageView);
    if (result != VK_SUCCESS) {
        // Keeps null as the sign of no view, so a later createView can try again and destroyView
        // skips it.
        imageView = VK_NULL_HANDLE;
        spdlog::error("Image failed to create image view. ({}, format {}, {}x{})", resultName(result),
                      static_cast<int>(imageFormat), imageExtent.width, imageExtent.height);
        return false;
    }
    return true;
}

void Image::destroyView() {
    if (imageView != VK_NULL_HANDLE) {
        // A view outliving its device died with it.
        if (device->device() != VK_NULL_HANDLE) {
            vkDestroyImageView(device->device(), imageView, nullptr);
        }
        imageView = VK_NULL_HANDLE;
    }
}

VkImageMemoryBarrier Image::colorBarrier(VkImage image, VkAccessFlags sourceAccess, VkAccessFlags destinationAccess,
                                         VkImageLayout oldLayout, VkImageLayout newLayout) {
    VkImageMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = sourceAccess;
    barrier.dstAccessMask = destinationAccess;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    // Ignoring both families means no ownership transfer. The barrier is only described here; the
    // caller records it and chooses the pipeline stages.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

}  // namespace vyn::vk
