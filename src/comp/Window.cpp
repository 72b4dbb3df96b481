#include "comp/Window.h"

#include "comp/Canvas.h"
#include "comp/Compositor.h"
#include "comp/FrameTimer.h"
#include "comp/Offscreen.h"
#include "comp/RenderSync.h"
#include "comp/StageManager.h"
#include "comp/Swapchain.h"
#include "infra/Logger.h"
#include "vk/CommandBuffer.h"
#include "vk/Device.h"
#include "vk/Instance.h"
#include "vk/Result.h"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace vyn::comp {

namespace {

// The longest single wait of either loop: quit and close requests are seen
// at least this often, whatever the GPU or the render thread does.
constexpr uint64_t kWaitStepNanoseconds = 50'000'000;
constexpr std::chrono::milliseconds kOffscreenFrameInterval{200};

// glfwGetError also clears the stored error, so this must be called once per failure, straight
// after the failing call. The empty string stands in for a null description, which must not reach
// the log formatter.
const char* glfwErrorText(int& code) {
    const char* description = nullptr;
    code = glfwGetError(&description);
    return description ? description : "";
}

}  // namespace

// The swapchain and render sync take this->device because the parameter of the same name has
// already been moved from by then. That relies on device being declared before them in the class.
Window::Window(std::shared_ptr<vk::Instance> instance, std::shared_ptr<vk::Device> device, int width, int height,
               bool alwaysOnTop, int frameRate)
    : instance(std::move(instance)),
      device(std::move(device)),
      windowWidth(width),
      windowHeight(height),
      alwaysOnTop(alwaysOnTop),
      frameRate(frameRate),
      directRendering(frameRate < 0),
      swapchain(std::make_shared<Swapchain>(this->device)),
      renderSync(std::make_shared<RenderSync>(this->device)),
      timer(std::make_shared<FrameTimer>(frameRate)) {}

Window::~Window() { destroy(); }

bool Window::create() {
    if (windowWidth < 1 || windowHeight < 1) {
        spdlog::error("Window got invalid size width: {}, height: {}; both must be at least 1.", windowWidth,
                      windowHeight);
        return false;
    }
    // Refused before the window exists: a swapchain and canvas of this size
    // would be invalid, yet render on drivers that do not check.
    const VkExtent2D limit = device->maxRenderExtent();
    if (static_cast<uint32_t>(windowWidth) > limit.width || static_cast<uint32_t>(windowHeight) > limit.height) {
        spdlog::error("Window size {}x{} is above the device's limit of {}x{}.", windowWidth, windowHeight, limit.width,
                      limit.height);
        return false;
    }
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    glfwWindowHint(GLFW_FLOATING, alwaysOnTop ? GLFW_TRUE : GLFW_FALSE);
    window = glfwCreateWindow(windowWidth, windowHeight, "VynaluxSynth", nullptr, nullptr);
    if (!window) {
        int code = 0;
        const char* text = glfwErrorText(code);
        spdlog::error("Window failed to create window, glfw error code {}, string {}", code, text);
        return false;
    }

    VkResult result = glfwCreateWindowSurface(instance->instance(), window, nullptr, &vkSurface);
    if (result != VK_SUCCESS) {
        vkSurface = VK_NULL_HANDLE;
        int code = 0;
        const char* text = glfwErrorText(code);
        spdlog::error("Window failed to create surface, glfw error code {}, string {}", code, text);
        return false;
    }
    if (!swapchain->create(*this, directRendering)) {
        spdlog::error("Window failed to create swapchain.");
        return false;
    }
    if (!renderSync->create(1, true)) {
        spdlog::error("Window failed to create rendering synchronization primitives.");
        return false;
    }
    if (directRendering) {
        return true;
    }

    offscreenRenderer = std::make_shared<Offscreen>(device, windowWidth, windowHeight, frameRate);
    if (!offscreenRenderer->create(swapchain->numberOfImages() + 1)) {
        spdlog::error("Window failed to create Offscreen rendering environment.");
        return false;
    }
    if (!offscreenRenderer->supportSwapchain(swapchain, renderSync)) {
        spdlog::error("Window failed to create Swapchain support for Offscreen rendering.");
        return false;
    }
    return true;
}

bool Window::run(std::shared_ptr<Compositor> compositor) {
    if (directRendering) {
        return runDirectRendering(*compositor);
    }
    return runOffscreenRendering(compositor);
}

// Only raises an atomic flag and wakes nobody. A loop blocked in a fence or acquire wait notices
// after at most one 50 ms step, while the offscreen loop may first finish its sleep of up to 200
// ms.
void Window::stop() { quit.store(true); }

bool Window::failed() const { return frameFailed.load() || (offscreenRenderer && offscreenRenderer->failed()); }

std::shared_ptr<Canvas> Window::canvas() const {
    if (directRendering) {
        return swapchain->canvas();
    }
    return offscreenRenderer ? offscreenRenderer->canvas() : nullptr;
}

std::shared_ptr<FrameTimer> Window::frameTimer() const {
    if (directRendering) {
        return timer;
    }
    return offscreenRenderer ? offscreenRenderer->frameTimer() : nullptr;
}

// The close flag changes only while GLFW processes events, so the wait loops poll just before
// asking. The window must exist, because GLFW does not accept a null handle here.
bool Window::shouldEnd() const { return quit.load() || glfwWindowShouldClose(window); }

// A false result has two meanings: quit or close leaves frameFailed untouched, while a real Vulkan
// error sets it, and that is how run later tells a normal end from a failure. The fence is not
// reset here, so calling this again after success returns at once.
bool Window::waitForFence() {
    VkFence fence = renderSync->fence(0);
    while (true) {
        VkResult result = vkWaitForFences(device->device(), 1, &fence, VK_TRUE, kWaitStepNanoseconds);
        if (result == VK_SUCCESS) {
            return true;
        }
        if (result != VK_TIMEOUT) {
            spdlog::error("Window failed waiting for its frame fence ({}).", vk::resultName(result));
            frameFailed = true;
            return false;
        }
        // Nothing has signalled yet (a slow frame, or a render thread that has
        // ended): keep the window responsive and look for the end.
        glfwPollEvents();
        if (shouldEnd()) {
            return false;
        }
    }
}

// A suboptimal result counts as success because the image is acquired and the semaphore will be
// signalled. On failure frameFailed is left alone, since the two loops treat it differently:
// direct rendering ends, the offscreen loop tries again later.
bool Window::acquireImage(uint32_t& imageIndex) {
    while (true) {
        VkResult result = swapchain->acquireNextImage(renderSync->imageAvailable(0), kWaitStepNanoseconds, imageIndex);
        if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
            return true;
        }
        if (result != VK_TIMEOUT && result != VK_NOT_READY) {
            // The semaphore was not signalled: a submission waiting on it would
            // never run.
            spdlog::error("Window failed to acquire a swapchain image ({}).", vk::resultName(result));
            return false;
        }
        glfwPollEvents();
        if (shouldEnd()) {
            return false;
        }
    }
}

bool Window::runDirectRendering(Compositor& compositor) {
    infra::Logger::logThreadName("Windows direct rendering loop");
    timer->start();
    VkSemaphore imageAvailable = renderSync->imageAvailable(0);
    VkSemaphore computeFinished = renderSync->computeFinished(0);
    VkSemaphore renderFinished = renderSync->renderFinished(0);
    while (!shouldEnd()) {
        glfwPollEvents();
        // One frame in flight: once fence 0 has passed, the previous frame's
        // primaries may be replaced and the compositor may re-record.
        if (!waitForFence()) {
            break;
        }
        uint32_t imageIndex = 0;
        if (!acquireImage(imageIndex)) {
            // acquireImage also returns false for quit or close, so asking again keeps an ordinary
            // shutdown from being recorded as a failed frame.
            if (!shouldEnd()) {
                spdlog::critical("Window failed to acquire a swapchain image, terminating.");
                frameFailed = true;
            }
            break;
        }
        timer->markFrame();
        const double frameTime = timer->elapsedTime();
        if (!compositor.prepareFrame(imageIndex, frameTime)) {
            spdlog::critical("Failed to prepare frame, terminating");
            frameFailed = true;
            break;
        }
        // Assigning here drops the previous frame's primaries, which is allowed because fence 0
        // has shown that the GPU is done with them. A null compute primary means the frame has no
        // compute pass.
        computePrimary = compositor.computePrimary();
        drawPrimary = compositor.drawPrimary();

        VkSemaphore drawWaits[2] = {imageAvailable, VK_NULL_HANDLE};
        VkPipelineStageFlags drawWaitStages[2] = {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0};
        uint32_t drawWaitCount = 1;
        if (computePrimary) {
            VkCommandBuffer computeBuffer = computePrimary->buffer(imageIndex);
            VkSubmitInfo submit = {};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &computeBuffer;
            submit.signalSemaphoreCount = 1;
            submit.pSignalSemaphores = &computeFinished;
            // No fence is given: the draw submission waits on computeFinished, so when fence 0
            // signals for the draw, this compute work has finished too.
            VkResult result = vkQueueSubmit(device->computeQueue(), 1, &submit, VK_NULL_HANDLE);
            if (result != VK_SUCCESS) {
                spdlog::critical("Window failed to submit compute command buffer.");
                spdlog::error("vkQueueSubmit returned {}.", vk::resultName(result));
                frameFailed = true;
                break;
            }
            // Vertex shaders read the compute output: wait from vertex input
            // on; the acquired image is needed only when colour is written.
            drawWaits[0] = computeFinished;
            drawWaitStages[0] = VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
            drawWaits[1] = imageAvailable;
            drawWaitStages[1] = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            drawWaitCount = 2;
        }

        VkCommandBuffer drawBuffer = drawPrimary->buffer(imageIndex);
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = drawWaitCount;
        submit.pWaitSemaphores = drawWaits;
        submit.pWaitDstStageMask = drawWaitStages;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &drawBuffer;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &renderFinished;
        // A fence must be unsignalled when it is passed to vkQueueSubmit. Resetting it only now,
        // right before the submission that signals it, means that no earlier break leaves a fence
        // that nothing will ever signal.
        renderSync->resetFrame(0);
        VkResult result = vkQueueSubmit(device->graphicsQueue(), 1, &submit, renderSync->fence(0));
        if (result != VK_SUCCESS) {
            spdlog::critical("Window failed to submit command buffer to graphics queue.");
            spdlog::error("vkQueueSubmit returned {} for swapchain image {}.", vk::resultName(result), imageIndex);
            frameFailed = true;
            break;
        }
        // Out-of-date and suboptimal results are not acted on: the window
        // cannot be resized.
        swapchain->present(imageIndex, renderFinished);
        shownFrames.fetch_add(1);
        compositor.stageManager()->submitTransferCommands();
    }
    // Every way out of the loop comes through here, including a failed draw submission after
    // compute work was already queued, so nothing is still executing when the caller goes on to
    // release resources.
    vkDeviceWaitIdle(device->device());
    spdlog::info("Window exiting direct rendering loop.");
    return !frameFailed.load();
}

bool Window::runOffscreenRendering(const std::shared_ptr<Compositor>& compositor) {
    spdlog::info("Window starting offscreen rendering loop.");
    offscreenRenderer->run(compositor);
    auto next = std::chrono::system_clock::now();
    while (!quit.load()) {
        if (glfwWindowShouldClose(window)) {
            break;
        }
        glfwPollEvents();
        // The delay counts from the end of the previous pass, because next is set to the current
        // time there. If a pass ends at 1000 ms the next wakes at 1200 ms, and a fence wait of 300
        // ms shifts the schedule instead of causing a burst of catch-up passes.
        next += kOffscreenFrameInterval;
        std::this_thread::sleep_until(next);
        // The previous blit (if any) has completed and presented: at most one
        // is outstanding. A render thread that has ended never signals again;
        // the wait then only watches for quit and close.
        if (!waitForFence()) {
            break;
        }
        uint32_t imageIndex = 0;
        if (!acquireImage(imageIndex)) {
            if (shouldEnd()) {
                break;
            }
            // A failed acquisition is not fatal in this mode. The fence has not been reset yet, so
            // the next pass gets through waitForFence at once and tries again after another 200
            // ms.
            next = std::chrono::system_clock::now();
            continue;
        }
        // The reset must come before the request: the render thread may start the blit
        // immediately, and a later reset could wipe out its signal and leave the next waitForFence
        // with nothing to wait for.
        renderSync->resetFrame(0);
        offscreenRenderer->requestSwapchainBlit(imageIndex);
        shownFrames.fetch_add(1);
        next = std::chrono::system_clock::now();
    }
    offscreenRenderer->stop();
    spdlog::info("Window exiting offscreen rendering loop.");
    return !failed();
}

// Teardown runs from users to what they use: the offscreen renderer shares the swapchain and sync
// objects, the swapchain must go before its surface, and the surface before its window. Handles
// are nulled and shared pointers checked, so a repeated call, such as the one from the destructor,
// finds nothing left to destroy twice.
void Window::destroy() {
    if (window || vkSurface != VK_NULL_HANDLE) {
        // Nothing of this window may still run on the device.
        vkDeviceWaitIdle(device->device());
    }
    if (offscreenRenderer) {
        offscreenRenderer->destroy();
    }
    computePrimary.reset();
    drawPrimary.reset();
    renderSync->destroy();
    swapchain->destroy();
    if (vkSurface != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(instance->instance(), vkSurface, nullptr);
        vkSurface = VK_NULL_HANDLE;
    }
    if (window) {
        glfwDestroyWindow(window);
        window = nullptr;
    }
}

}  // namespace vyn::comp
