#include "comp/Window.h"

#include "FrameDriverFixture.h"
#include "XWindowProbe.h"
#include "base/Archetypes.h"
#include "comp/Canvas.h"
#include "comp/Compositor.h"
#include "comp/FrameTimer.h"
#include "comp/Offscreen.h"
#include "vk/Device.h"
#include "vk/DeviceChooser.h"
#include "vk/Instance.h"

#include "support/GpuTest.h"
#include "support/LogCapture.h"
#include "support/OwnProcess.h"
#include "support/Xvfb.h"

#include <GLFW/glfw3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vyn::comp {
namespace {

using std::chrono::steady_clock;

// Each test runs its own X server (found through DISPLAY for this test only),
// GLFW, a validated instance and a lavapipe device made for a window. The
// window's loop runs on the test's main thread, as in the server; a helper
// thread ends it. Fails on any validation error line.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_unique<vyn::test::LogCapture>();
        ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        vyn::test::setIcd(vyn::test::kLavapipeIcd);
        ASSERT_EQ(glfwInit(), GLFW_TRUE);
        glfwStarted = true;
        instance = std::make_shared<vk::Instance>(true);
        ASSERT_TRUE(instance->create());
        vk::DeviceChooser chooser(instance);
        chooser.enumerateAllDevices();
        ASSERT_EQ(chooser.devices().size(), 1u);
        device = std::make_shared<vk::Device>(instance, chooser.devices()[0]);
        ASSERT_TRUE(device->create(true));
    }

    void TearDown() override {
        if (ender.joinable()) {
            ender.join();
        }
        probe.reset();
        if (compositor) {
            compositor->destroy();
            compositor.reset();
        }
        if (window) {
            window->destroy();
            window.reset();
        }
        archetypes.reset();
        if (device) {
            EXPECT_EQ(device.use_count(), 1) << "a GPU object outlived the test";
            device->destroy();
            device.reset();
        }
        if (instance) {
            instance->destroy();
            instance.reset();
        }
        if (glfwStarted) {
            glfwTerminate();
        }
        unsetenv("DISPLAY");
        xvfb.stop();
        EXPECT_THAT(log->vulkanErrors(), ::testing::IsEmpty());
        log.reset();
    }

    // Creates the window and a compositor on its canvas running one solid
    // red Vynth.
    void open(int frameRate) {
        window = std::make_shared<Window>(instance, device, 320, 240, false, frameRate);
        ASSERT_TRUE(window->create());
        compositor = test::makeCompositor(device, window->canvas(), archetypes);
        ASSERT_NE(compositor, nullptr);
        ASSERT_TRUE(compositor->cue("solidRed", 1, {}, {}));
        probe = std::make_unique<test::XWindowProbe>(window->glfwWindow());
        ASSERT_TRUE(probe->connected());
    }

    // Starts a thread that waits until the window has shown frames frames,
    // then calls end.
    void endAfter(uint64_t frames, std::function<void()> end) {
        ender = std::thread([this, frames, end] {
            const auto deadline = steady_clock::now() + std::chrono::seconds(30);
            while (window->framesShown() < frames && steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            end();
        });
    }

    // Runs the loop here; its result, and how long it took.
    bool runLoop(std::chrono::milliseconds& took) {
        const auto begin = steady_clock::now();
        const bool result = window->run(compositor);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - begin);
        ender.join();
        return result;
    }

    std::unique_ptr<vyn::test::LogCapture> log;
    vyn::test::Xvfb xvfb;
    bool glfwStarted = false;
    std::shared_ptr<vk::Instance> instance;
    std::shared_ptr<vk::Device> device;
    std::shared_ptr<Window> window;
    std::shared_ptr<Compositor> compositor;
    std::unique_ptr<base::Archetypes> archetypes;
    std::unique_ptr<test::XWindowProbe> probe;
    std::thread ender;
};

const std::array<uint8_t, 3> kRed = {255, 0, 0};
const std::array<uint8_t, 3> kBlack = {0, 0, 0};

// Direct rendering: the window opens with its title, the compositor renders
// into the swapchain and the frames reach the screen; quit ends the loop.
TEST_F(WindowTest, DirectRenderingPresentsFrames) {
    ASSERT_NO_FATAL_FAILURE(open(-1));
    EXPECT_EQ(probe->title(), "VynaluxSynth");
    EXPECT_TRUE(window->isDirectRendering());
    EXPECT_EQ(window->offscreen(), nullptr);
    ASSERT_NE(window->frameTimer(), nullptr);
    EXPECT_EQ(window->canvas()->width(), 320u);
    EXPECT_EQ(window->canvas()->numberOfImages(), 3u);
    EXPECT_EQ(log->count(spdlog::level::info, "requesting 3 images in swapchain."), 1u);

    endAfter(30, [this] { window->stop(); });
    std::chrono::milliseconds took{0};
    EXPECT_TRUE(runLoop(took));
    EXPECT_GE(window->framesShown(), 30u);
    EXPECT_FALSE(window->failed());
    EXPECT_EQ(probe->centrePixel(), kRed);
    EXPECT_EQ(log->count(spdlog::level::info, "Thread name: Windows direct rendering loop"), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "Window exiting direct rendering loop."), 1u);
    int target = 0;
    double fps = 0;
    window->frameTimer()->getStats(target, fps);
    EXPECT_EQ(target, -1);
}

// Offscreen frames shown: the window's renderer has one image more than the
// swapchain, renders on its own thread and its frames reach the screen every
// 200 ms; quit stops and joins the render thread before run returns.
TEST_F(WindowTest, OffscreenFramesShown) {
    ASSERT_NO_FATAL_FAILURE(open(30));
    EXPECT_EQ(probe->title(), "VynaluxSynth");
    EXPECT_FALSE(window->isDirectRendering());
    ASSERT_NE(window->offscreen(), nullptr);
    EXPECT_EQ(window->offscreen()->numberOfImages(), 4u);
    EXPECT_EQ(window->canvas(), window->offscreen()->canvas());
    EXPECT_EQ(window->frameTimer(), window->offscreen()->frameTimer());

    endAfter(3, [this] { window->stop(); });
    std::chrono::milliseconds took{0};
    EXPECT_TRUE(runLoop(took));
    EXPECT_GE(took.count(), 3 * 200);
    EXPECT_EQ(probe->centrePixel(), kRed);
    EXPECT_EQ(log->count(spdlog::level::info, "Window starting offscreen rendering loop."), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "Offscreen render thread terminating."), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "Window exiting offscreen rendering loop."), 1u);
    EXPECT_FALSE(window->failed());
}

// A close message from the window system ends either loop. In snapshot mode
// the window shows the slot the next frame renders into: with only frame 0
// rendered, that slot still holds its initial opaque black.
TEST_F(WindowTest, CloseMessageEndsTheLoop) {
    for (int frameRate : {-1, 0}) {
        SCOPED_TRACE(frameRate);
        ASSERT_NO_FATAL_FAILURE(open(frameRate));
        endAfter(2, [this] { probe->sendClose(); });
        std::chrono::milliseconds took{0};
        EXPECT_TRUE(runLoop(took));
        EXPECT_LT(took.count(), 10000);
        EXPECT_EQ(glfwWindowShouldClose(window->glfwWindow()), GLFW_TRUE);
        EXPECT_EQ(probe->centrePixel(), frameRate < 0 ? kRed : kBlack);
        probe.reset();
        compositor->destroy();
        compositor.reset();
        window->destroy();
        window.reset();
    }
}

// With its render thread gone, the window's loop no longer gets blits
// signalled, and still sees quit at once.
TEST_F(WindowTest, QuitSeenAfterTheRenderThreadEnded) {
    ASSERT_NO_FATAL_FAILURE(open(30));
    std::chrono::milliseconds stoppedAt{0};
    const auto begin = steady_clock::now();
    endAfter(2, [&] {
        window->offscreen()->stop();
        // Long enough for the loop to request a blit nobody serves.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        stoppedAt = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - begin);
        window->stop();
    });
    std::chrono::milliseconds took{0};
    EXPECT_TRUE(runLoop(took));
    EXPECT_LT(took.count() - stoppedAt.count(), 500);
}

// The render thread fails for real: lavapipe declares its device lost when
// one wait outlasts MESA_VK_MAX_TIMEOUT milliseconds, a value it reads once
// per process (so the test runs in a process of its own with it set), and
// every submission after that fails. A helper waits on a fence that nothing
// will signal, starting right after a blit request: the loop then sleeps for
// 200 ms and no work is in flight when the device goes (lavapipe would go on
// running accepted work while the test releases it). Once the device is lost
// the helper asks for a snapshot frame, whose submission fails and ends the
// render thread before the loop wakes. The window's loop never again gets a
// blit signalled, and ends with run() false and failed() set, which is what
// makes the server exit with status 1.
TEST_F(WindowTest, RenderThreadFailureFailsTheRun) {
    if (!vyn::test::inOwnProcess({{"MESA_VK_MAX_TIMEOUT", "100"}})) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(open(0));
    VkResult lostWait = VK_SUCCESS;
    bool renderThreadEnded = false;
    std::chrono::milliseconds failedAt{0};
    const auto begin = steady_clock::now();
    ender = std::thread([&] {
        const auto deadline = steady_clock::now() + std::chrono::seconds(20);
        const uint64_t shown = window->framesShown();
        while (window->framesShown() == shown && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        VkFenceCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence never = VK_NULL_HANDLE;
        if (vkCreateFence(device->device(), &info, nullptr, &never) == VK_SUCCESS) {
            lostWait = vkWaitForFences(device->device(), 1, &never, VK_TRUE, 5'000'000'000);
            vkDestroyFence(device->device(), never, nullptr);
        }
        window->offscreen()->advanceFrame(0.0, [](size_t) {});
        renderThreadEnded = log->waitFor("Offscreen render thread terminating.", std::chrono::seconds(10));
        failedAt = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - begin);
        // Quit, should the loop still wait for blits.
        window->stop();
    });
    std::chrono::milliseconds took{0};
    EXPECT_FALSE(runLoop(took));
    EXPECT_EQ(lostWait, VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(renderThreadEnded) << "the render thread still runs after its frame failed";
    EXPECT_LT(took.count() - failedAt.count(), 500);
    EXPECT_TRUE(window->offscreen()->failed());
    EXPECT_TRUE(window->failed());
    EXPECT_EQ(log->count(spdlog::level::err, "Offscreen failed to submit command buffer to graphics queue."), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "Window exiting offscreen rendering loop."), 1u);

    // Once the device is lost the validation layer never learns that the
    // work submitted before has finished, and reports what is released below
    // as still in use. Those lines and the driver's own are expected; any
    // other error line is not.
    probe.reset();
    compositor->destroy();
    compositor.reset();
    window->destroy();
    window.reset();
    EXPECT_EQ(device.use_count(), 1) << "a GPU object outlived the test";
    device->destroy();
    device.reset();
    for (const std::string& error : log->vulkanErrors()) {
        EXPECT_TRUE(error == "Vulkan: Maximum timeout exceeded! (VK_ERROR_DEVICE_LOST)" ||
                    error.find(" in use") != std::string::npos)
            << error;
    }
    log->clear();
}

// Sizes below 1 fail creation with a line, before any window is made.
TEST_F(WindowTest, InvalidSizeFailsCreate) {
    Window bad(instance, device, 0, 240, false, -1);
    EXPECT_FALSE(bad.create());
    EXPECT_EQ(log->count(spdlog::level::err, "Window got invalid size width: 0, height: 240"), 1u);
    EXPECT_EQ(bad.glfwWindow(), nullptr);
}

// A size above what the device renders into fails creation with a line
// naming the size and the limit, before any window or swapchain is made, in
// direct rendering and with offscreen frames shown; a direct-rendering window
// at the limit itself is created.
TEST_F(WindowTest, SizeAboveTheDeviceLimitFailsCreate) {
    const VkExtent2D limit = device->maxRenderExtent();
    const int wide = static_cast<int>(limit.width);
    const int high = static_cast<int>(limit.height);
    struct Case {
        int width;
        int height;
        int frameRate;
    };
    const Case cases[] = {{wide + 1, 240, -1}, {320, high + 1, -1}, {wide + 1, 240, 30}, {320, high + 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.frameRate));
        log->clear();
        Window bad(instance, device, c.width, c.height, false, c.frameRate);
        EXPECT_FALSE(bad.create());
        EXPECT_EQ(log->count(spdlog::level::err, "Window size " + std::to_string(c.width) + "x" +
                                                     std::to_string(c.height) + " is above the device's limit of " +
                                                     std::to_string(wide) + "x" + std::to_string(high) + "."),
                  1u);
        EXPECT_EQ(bad.glfwWindow(), nullptr);
        EXPECT_FALSE(log->contains("requesting"));
    }
    Window widest(instance, device, wide, 1, false, -1);
    EXPECT_TRUE(widest.create());
    widest.destroy();
}

}  // namespace
}  // namespace vyn::comp
