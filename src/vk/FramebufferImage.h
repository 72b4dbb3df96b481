#ifndef SRC_VK_FRAMEBUFFERIMAGE_H_
#define SRC_VK_FRAMEBUFFERIMAGE_H_

#include "vk/DeviceImage.h"

namespace vyn::vk {

// An RGBA8 offscreen render target: colour attachment, sampled, copied and
// blitted.
class FramebufferImage : public DeviceImage {
public:
    explicit FramebufferImage(std::shared_ptr<Device> device);
    ~FramebufferImage() override = default;

    bool create(uint32_t width, uint32_t height) override;
};

}  // namespace vyn::vk

#endif  // SRC_VK_FRAMEBUFFERIMAGE_H_
