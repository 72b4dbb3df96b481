/*
 * Owns a set of equally sized offscreen images and the canvas that draws into them. create appends
 * the images and then builds the canvas over them, so destroy has to come before another create.
 * The accessors index the image list directly and need a create that made at least one image.
 */
#include "vk/Framebuffer.h"

#include "comp/Canvas.h"
#include "vk/FramebufferImage.h"

#include <spdlog/spdlog.h>

namespace vyn::vk {

// The canvas is built from this->device because the parameter of the same name has already been
// moved from.
Framebuffer::Framebuffer(std::shared_ptr<Device> device)
    : device(std::move(device)), targetCanvas(std::make_shared<comp::Canvas>(this->device)) {}

Framebuffer::~Framebuffer() {
    destroy();
    targetCanvas.reset();
}

bool Framebuffer::create(int32_t width, int32_t height, uint64_t numberOfImages) {
    for (uint64_t i = 0; i < numberOfImages; ++i) {
        auto image = std::make_shared<FramebufferImage>(device);
        // Negative sizes wrap to huge ones, which the allocator refuses.
        if (!image->create(static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
            spdlog::error("framebuffer failed to create images.");
            return false;
        }
        images.push_back(std::move(image));
    }
    // Copies the pointers as base-class ones, so the images are shared and not duplicated.
    std::vector<std::shared_ptr<Image>> targets(images.begin(), images.end());
    if (!targetCanvas->create(targets)) {
        spdlog::error("framebuffer failed to create canvas.");
        return false;
    }
    return true;
}

void Framebuffer::destroy() {
    // The framebuffers go before the views they use.
    targetCanvas->destroy();
    images.clear();
}

VkFormat Framebuffer::format() const { return images[0]->format(); }

VkImage Framebuffer::image(uint64_t index) const { return images[index]->image(); }

}  // namespace vyn::vk
