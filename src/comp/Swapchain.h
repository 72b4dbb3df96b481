#ifndef SRC_COMP_SWAPCHAIN_H_
#define SRC_COMP_SWAPCHAIN_H_

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vyn::vk {
class Device;
class SwapchainImage;
}  // namespace vyn::vk

namespace vyn::comp {

class Canvas;
class Window;

// The window's FIFO swapchain, its images and, in direct rendering, the canvas
// built over them. Created and destroyed on the main thread. Acquisition and
// presentation go through acquireNextImage and present, which take
// swapchainMutex: with offscreen frames shown, the main thread acquires while
// the offscreen render thread presents, and Vulkan requires the two calls on
// one swapchain never to overlap.
class Swapchain {
public:
    // Stores the device and constructs the canvas object; no Vulkan call.
    explicit Swapchain(std::shared_ptr<vk::Device> device);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // Main thread, once. Chooses format, extent and image count for the
    // window's surface and makes the swapchain (colour attachments in direct
    // rendering, transfer destinations otherwise) and, in direct rendering,
    // the canvas over its images. False after an error line.
    bool create(const Window& window, bool directRendering);

    // Releases the canvas's Vulkan objects, drops the images and destroys the
    // swapchain; safe to call twice or before create.
    void destroy();

    // Asks for the next image, waiting at most timeoutNanoseconds, signalling
    // semaphore. Returns the call's result; imageIndex is written only on
    // success or suboptimal. Main thread (either loop).
    VkResult acquireNextImage(VkSemaphore semaphore, uint64_t timeoutNanoseconds, uint32_t& imageIndex);
    // Presents imageIndex on the device's present queue once waitSemaphore is
    // signalled; the result is returned for logging only. The thread that
    // owns the queues (main thread in direct rendering, render thread otherwise).
    VkResult present(uint32_t imageIndex, VkSemaphore waitSemaphore);

    // The choices create makes, apart for tests with surfaces this machine
    // lacks. The format: B8G8R8A8_UNORM with SRGB_NONLINEAR when the surface
    // leaves it open (one UNDEFINED entry) or offers that pair, else the first
    // entry; false for an empty list.
    static bool chooseSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats, VkSurfaceFormatKHR& chosen);
    // The current extent, or the window size within the limits when the
    // surface leaves the size to the swapchain.
    static VkExtent2D chooseExtent(const VkSurfaceCapabilitiesKHR& capabilities, uint32_t width, uint32_t height);
    // The minimum image count, at least 2, at most the maximum when there is one.
    static uint32_t chooseImageCount(const VkSurfaceCapabilitiesKHR& capabilities);

    VkSwapchainKHR swapchain() const { return vkSwapchain; }
    uint32_t numberOfImages() const { return imageCount; }
    const std::vector<std::shared_ptr<vk::SwapchainImage>>& images() const { return swapchainImages; }
    // Shared with the compositor in direct rendering, which records against it.
    const std::shared_ptr<Canvas>& canvas() const { return swapchainCanvas; }
    VkSurfaceFormatKHR surfaceFormat() const { return format; }
    VkExtent2D extent() const { return imageExtent; }

private:
    std::shared_ptr<vk::Device> device;
    VkSurfaceFormatKHR format = {VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    VkExtent2D imageExtent = {0, 0};
    uint32_t imageCount = 0;
    VkSwapchainKHR vkSwapchain = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<vk::SwapchainImage>> swapchainImages;
    std::shared_ptr<Canvas> swapchainCanvas;
    // Guards acquisition and presentation, which two threads make in turn.
    std::mutex swapchainMutex;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_SWAPCHAIN_H_
