/*
 * Fixes DeviceImage to RGBA8 and makes the plain create ask for colour-attachment usage as well.
 */
#include "vk/FramebufferImage.h"

namespace vyn::vk {

FramebufferImage::FramebufferImage(std::shared_ptr<Device> device)
    : DeviceImage(std::move(device), VK_FORMAT_R8G8B8A8_UNORM) {}

bool FramebufferImage::create(uint32_t width, uint32_t height) { return DeviceImage::create(width, height, true); }

}  // namespace vyn::vk
