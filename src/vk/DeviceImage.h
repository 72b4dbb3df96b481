#ifndef SRC_VK_DEVICEIMAGE_H_
#define SRC_VK_DEVICEIMAGE_H_

#include "vk/AllocatedImage.h"

namespace vyn::vk {

// A GPU-only image with optimal tiling that is uploaded to, copied from and
// sampled: staged image buffers, the audio input image, the empty image.
class DeviceImage : public AllocatedImage {
public:
    DeviceImage(std::shared_ptr<Device> device, VkFormat format);
    ~DeviceImage() override = default;

    bool create(uint32_t width, uint32_t height) override;
    // As create, usable as colour attachment too when colorAttachment is set.
    bool create(uint32_t width, uint32_t height, bool colorAttachment);
};

}  // namespace vyn::vk

#endif  // SRC_VK_DEVICEIMAGE_H_
