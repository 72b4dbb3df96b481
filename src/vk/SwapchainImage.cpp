/*
 * Passes the swapchain's image, format and extent on to Image unchanged.
 */
#include "vk/SwapchainImage.h"

namespace vyn::vk {

SwapchainImage::SwapchainImage(std::shared_ptr<Device> device, VkImage image, VkFormat format, VkExtent2D extent)
    : Image(std::move(device), image, format, extent) {}

}  // namespace vyn::vk
