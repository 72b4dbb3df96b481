#ifndef SRC_COMP_RENDERSYNC_H_
#define SRC_COMP_RENDERSYNC_H_

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::vk {
class Device;
}  // namespace vyn::vk

namespace vyn::comp {

// The per-slot fences and semaphores that order acquisition, compute work,
// drawing, read-back and presentation. Created and destroyed on the main
// thread; the handles are used by the one frame thread (or, for the window's
// slot 0, by the main loop and the offscreen render thread in turn, ordered
// by its fence).
class RenderSync {
public:
    explicit RenderSync(std::shared_ptr<vk::Device> device);
    ~RenderSync();
    RenderSync(const RenderSync&) = delete;
    RenderSync& operator=(const RenderSync&) = delete;

    // Makes frames slots of semaphores (image-available ones only when asked)
    // and fences created signalled, so the first wait on each slot returns at
    // once. The first failure logs a line and returns false; what was made
    // stays until destroy.
    bool create(size_t frames, bool withImageAvailable);

    // Destroys every semaphore and fence; safe to call twice.
    void destroy();

    // Waits for the slot's fence without timeout; the result is not examined.
    void waitForFrame(size_t index);
    // Acquires the swapchain's next image without timeout, signalling the
    // slot's image-available semaphore; the result code is not examined.
    // Returns the image index, 0 when the call wrote none.
    uint32_t acquireNextImage(size_t index, VkSwapchainKHR swapchain);
    // Resets the slot's fence to unsignalled, just before the slot's last submission.
    void resetFrame(size_t index);

    VkSemaphore imageAvailable(size_t index) const { return imageAvailableSemaphores[index]; }
    VkSemaphore computeFinished(size_t index) const { return computeFinishedSemaphores[index]; }
    VkSemaphore renderFinished(size_t index) const { return renderFinishedSemaphores[index]; }
    VkFence fence(size_t index) const { return fences[index]; }

    size_t numberOfImageAvailable() const { return imageAvailableSemaphores.size(); }
    size_t numberOfFrames() const { return fences.size(); }

private:
    std::shared_ptr<vk::Device> device;
    std::vector<VkSemaphore> computeFinishedSemaphores;
    std::vector<VkSemaphore> imageAvailableSemaphores;
    std::vector<VkSemaphore> renderFinishedSemaphores;
    std::vector<VkFence> fences;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_RENDERSYNC_H_
