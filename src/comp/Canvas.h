#ifndef SRC_COMP_CANVAS_H_
#define SRC_COMP_CANVAS_H_

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::vk {
class Device;
class Image;
}  // namespace vyn::vk

namespace vyn::comp {

// The render target description that every pipeline and primary command
// buffer is recorded against: one render pass, one framebuffer per target
// image, the target size and the scale that turns normalised positions into
// the target's aspect ratio. Built over the swapchain images or the offscreen
// images on the main thread; unchanged until destroy, so any thread reads it
// without a lock.
class Canvas {
public:
    explicit Canvas(std::shared_ptr<vk::Device> device);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Makes the images' views, the render pass and the framebuffers over the
    // target images in slot order (all of the first one's size and format);
    // the list is not kept. False after an error line, also when the images
    // are larger than the device's maxRenderExtent (checked before any view
    // is made).
    bool create(const std::vector<std::shared_ptr<vk::Image>>& images);

    // Releases the framebuffers and the render pass; the views stay with the
    // images. Safe to call twice; the owner calls it before dropping its images.
    void destroy();

    uint32_t width() const { return canvasWidth; }
    uint32_t height() const { return canvasHeight; }
    size_t numberOfImages() const { return imageCount; }
    VkRenderPass renderPass() const { return pass; }
    VkFramebuffer framebuffer(size_t index) const { return framebuffers[index]; }
    // One component 1, the other the longer side over the shorter, on the
    // longer side's axis.
    const std::array<float, 2>& normPosScale() const { return scale; }

    // The scale of a target of that size.
    static std::array<float, 2> scaleFor(uint32_t width, uint32_t height);

private:
    std::shared_ptr<vk::Device> device;
    uint32_t canvasWidth = 0;
    uint32_t canvasHeight = 0;
    size_t imageCount = 0;
    VkRenderPass pass = VK_NULL_HANDLE;
    std::vector<VkFramebuffer> framebuffers;
    std::array<float, 2> scale = {1.0f, 1.0f};
};

}  // namespace vyn::comp

#endif  // SRC_COMP_CANVAS_H_
