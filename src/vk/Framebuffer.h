#ifndef SRC_VK_FRAMEBUFFER_H_
#define SRC_VK_FRAMEBUFFER_H_

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::comp {
class Canvas;
}  // namespace vyn::comp

namespace vyn::vk {

class Device;
class FramebufferImage;

// The offscreen renderer's render targets: RGBA8 framebuffer images of one
// size and the canvas built over them. Created on the main thread before the
// render thread starts; afterwards only read.
class Framebuffer {
public:
    explicit Framebuffer(std::shared_ptr<Device> device);
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    // Makes the images in frame-index order, then the canvas over them. False
    // after an error line; the images made before a failure stay until
    // destruction.
    bool create(int32_t width, int32_t height, uint64_t numberOfImages);

    // Releases the canvas's Vulkan objects and drops the images; the canvas
    // object stays.
    void destroy();

    // Shared with the compositor and everything it records against the targets.
    std::shared_ptr<comp::Canvas> canvas() const { return targetCanvas; }
    VkFormat format() const;
    VkImage image(uint64_t index) const;
    size_t numberOfImages() const { return images.size(); }

private:
    std::shared_ptr<Device> device;
    std::vector<std::shared_ptr<FramebufferImage>> images;
    std::shared_ptr<comp::Canvas> targetCanvas;
};

}  // namespace vyn::vk

#endif  // SRC_VK_FRAMEBUFFER_H_
