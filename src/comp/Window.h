#ifndef SRC_COMP_WINDOW_H_
#define SRC_COMP_WINDOW_H_

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <memory>

struct GLFWwindow;

namespace vyn::vk {
class CommandBuffer;
class Device;
class Instance;
}  // namespace vyn::vk

namespace vyn::comp {

class Canvas;
class Compositor;
class FrameTimer;
class Offscreen;
class RenderSync;
class Swapchain;

// The frame driver when the server shows its output: a GLFW window
// "VynaluxSynth" with a Vulkan surface and a FIFO swapchain, and one of two
// loops on the main thread until quit is raised or the window is closed:
// - direct rendering (frameRate < 0): the compositor renders into the
//   swapchain images, one frame in flight, paced by presentation; a frame's
//   time is the wall-clock time since the loop started;
// - offscreen frames shown (frameRate >= 0): an Offscreen renderer with one
//   image more than the swapchain renders on its own thread, and every 200 ms
//   this loop acquires a swapchain image and has the renderer blit its
//   current image into it and present it.
// The loops never wait without a timeout, so quit and a close request are
// seen even when the render thread has ended or a blit never signalled.
// Everything runs on the main thread except stop().
class Window {
public:
    // Main thread. Stores the settings and constructs the swapchain, render
    // sync and frame timer objects; no GLFW or Vulkan call.
    Window(std::shared_ptr<vk::Instance> instance, std::shared_ptr<vk::Device> device, int width, int height,
           bool alwaysOnTop, int frameRate);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Main thread, once, after glfwInit: the window, its surface, the
    // swapchain, the sync objects and, unless rendering directly, the
    // offscreen renderer fed into the swapchain. False after an error line,
    // also for a width or height below 1 or above the device's
    // maxRenderExtent (before any window is made).
    bool create();

    // Main thread: runs the loop of the mode until quit or close. True when
    // it ended so; false when a frame failed (direct rendering ends at once,
    // with offscreen frames the loop goes on until quit or close).
    bool run(std::shared_ptr<Compositor> compositor);

    // Any thread (the quit handler on an OSC listener thread): raises quit;
    // the loop sees it within one iteration.
    void stop();

    // Main thread, after run has returned: the offscreen renderer, the
    // primaries, the sync objects, the swapchain, the surface and the window.
    // Safe to call twice or before create.
    void destroy();

    // Any thread. True once a frame of this window failed (direct rendering)
    // or its offscreen renderer reported a failed frame or blit.
    bool failed() const;

    // After create: the swapchain's canvas in direct rendering, else the
    // offscreen renderer's.
    std::shared_ptr<Canvas> canvas() const;
    // After create: its own timer in direct rendering, else the offscreen
    // renderer's.
    std::shared_ptr<FrameTimer> frameTimer() const;
    // Empty in direct rendering. Shared with main and the OSC dispatcher.
    const std::shared_ptr<Offscreen>& offscreen() const { return offscreenRenderer; }

    VkSurfaceKHR surface() const { return vkSurface; }
    int width() const { return windowWidth; }
    int height() const { return windowHeight; }
    bool isDirectRendering() const { return directRendering; }
    GLFWwindow* glfwWindow() const { return window; }
    // Frames presented (direct rendering) or blits requested after the
    // previous one completed (offscreen frames shown). Any thread.
    uint64_t framesShown() const { return shownFrames.load(); }

private:
    bool runDirectRendering(Compositor& compositor);
    bool runOffscreenRendering(const std::shared_ptr<Compositor>& compositor);
    // Waits for the fence of slot 0 in short steps, polling events between
    // them; false when quit or a close request came first.
    bool waitForFence();
    // Acquires the next swapchain image in short steps likewise; false when
    // quit or close came first or acquisition failed (logged).
    bool acquireImage(uint32_t& imageIndex);
    bool shouldEnd() const;

    // Kept alive while the surface exists.
    std::shared_ptr<vk::Instance> instance;
    std::shared_ptr<vk::Device> device;
    int windowWidth;
    int windowHeight;
    bool alwaysOnTop;
    int frameRate;
    bool directRendering;
    GLFWwindow* window = nullptr;
    VkSurfaceKHR vkSurface = VK_NULL_HANDLE;
    // Shared with the offscreen renderer, which blits into it and presents.
    std::shared_ptr<Swapchain> swapchain;
    // Shared with the offscreen renderer, which uses slot 0 for its blits.
    std::shared_ptr<RenderSync> renderSync;
    // Shared with main and the OSC dispatcher; direct rendering only.
    std::shared_ptr<FrameTimer> timer;
    // The compositor's primaries of the frame in flight, kept until the next
    // frame's fence wait has passed.
    std::shared_ptr<vk::CommandBuffer> computePrimary;
    std::shared_ptr<vk::CommandBuffer> drawPrimary;
    std::atomic<bool> quit{false};
    std::atomic<bool> frameFailed{false};
    std::atomic<uint64_t> shownFrames{0};
    std::shared_ptr<Offscreen> offscreenRenderer;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_WINDOW_H_
