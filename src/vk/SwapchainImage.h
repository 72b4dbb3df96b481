#ifndef SRC_VK_SWAPCHAINIMAGE_H_
#define SRC_VK_SWAPCHAINIMAGE_H_

#include "vk/Image.h"

namespace vyn::vk {

// One image that the swapchain owns; releasing it destroys only its view.
class SwapchainImage : public Image {
public:
    SwapchainImage(std::shared_ptr<Device> device, VkImage image, VkFormat format, VkExtent2D extent);
    ~SwapchainImage() override = default;
};

}  // namespace vyn::vk

#endif  // SRC_VK_SWAPCHAINIMAGE_H_
