#include "comp/Compositor.h"

#include "comp/CompositorFixture.h"
#include "comp/StageManager.h"
#include "vk/CommandBuffer.h"
#include "vk/Device.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vyn::comp::test {
namespace {

using namespace std::chrono_literals;
using vyn::test::kBlue;
using vyn::test::kGreen;
using vyn::test::kMagenta;
using vyn::test::kRed;
using vyn::test::kYellow;

// The newest frame the frame loop has read back, for the thread that changes
// nodes: it waits for a frame prepared after its change.
class ShownFrames {
public:
    // Frame loop: frame number finished with these pixels.
    void publish(uint64_t number, std::vector<Pixel> pixels) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            newest = number;
            newestPixels = std::move(pixels);
        }
        condition.notify_all();
    }

    // The pixels of frame number or a later one; empty after the timeout.
    std::vector<Pixel> waitFor(uint64_t number, std::chrono::seconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!condition.wait_for(lock, timeout, [&] { return newest >= number; })) {
            return {};
        }
        return newestPixels;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    uint64_t newest = 0;
    std::vector<Pixel> newestPixels;
};

// Several OSC-like threads cue, set, pause and free nodes (of all three
// kinds: draw only, with a compute stage, sampling a staged image) and a
// worker stages images, while a frame loop renders with every canvas image
// in flight. Then, with the frame loop and the uploads still running, the
// storm's nodes are freed and one thread changes two nodes, and after every
// change the first frame prepared after it must show it: a change whose
// re-record is lost leaves the old picture. Validation must stay silent,
// every upload must complete, and after destroy no device memory may be left
// (checked by the fixture).
TEST_F(CompositorTest, ConcurrentControlWhileFramesRender) {
    std::atomic<bool> stopControl{false};
    std::atomic<bool> stopFrames{false};
    std::atomic<bool> watching{false};
    // Frames submitted so far: frame n is prepared after this count reached n.
    std::atomic<uint64_t> frames{0};
    ShownFrames shown;

    std::thread frameLoop([&] {
        std::array<VkFence, kImages> fences = {};
        // What each slot's last submission executes, held until its fence.
        std::array<std::shared_ptr<vk::CommandBuffer>, kImages> heldCompute;
        std::array<std::shared_ptr<vk::CommandBuffer>, kImages> heldDraw;
        for (VkFence& fence : fences) {
            VkFenceCreateInfo info = {};
            info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
            info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
            ASSERT_EQ(vkCreateFence(device->device(), &info, nullptr, &fence), VK_SUCCESS);
        }
        for (uint32_t k = 0; !stopFrames.load(); ++k) {
            const uint32_t slot = k % kImages;
            vkWaitForFences(device->device(), 1, &fences[slot], VK_TRUE, UINT64_MAX);
            if (k >= kImages && watching.load()) {
                // The slot holds frame k - kImages, finished.
                shown.publish(k - kImages, readTarget(slot));
            }
            vkResetFences(device->device(), 1, &fences[slot]);
            heldCompute[slot].reset();
            heldDraw[slot].reset();
            ASSERT_TRUE(submitFrame(slot, k / 60.0, fences[slot]));
            heldCompute[slot] = compositor->computePrimary();
            heldDraw[slot] = compositor->drawPrimary();
            ASSERT_TRUE(compositor->stageManager()->submitTransferCommands());
            frames = k + 1;
        }
        vkQueueWaitIdle(device->graphicsQueue());
        for (VkFence fence : fences) {
            vkDestroyFence(device->device(), fence, nullptr);
        }
    });

    std::atomic<int> staged{0};
    std::atomic<int> completed{0};
    std::thread stager([&] {
        const Pixel kColors[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
        for (int n = 0; !stopFrames.load(); ++n) {
            ++staged;
            compositor->stageImage(7 + n % 2, 2, 2, pixelBuffer(std::vector<Pixel>(4, kColors[n % 3])),
                                   [&] { ++completed; });
            std::this_thread::sleep_for(5ms);
        }
    });

    // Cues that asked for a server ID: those IDs run from -2 down.
    std::atomic<int32_t> serverCues{0};
    constexpr int kControllers = 4;
    std::vector<std::thread> controllers;
    for (int t = 0; t < kControllers; ++t) {
        controllers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            const char* const kDefs[] = {"solid", "computed", "picture"};
            auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
            while (!stopControl.load()) {
                const int32_t nodeID = pick(5) == 0 ? -1 : 100 + pick(16);
                switch (pick(5)) {
                case 0:
                case 1:
                    serverCues += nodeID < 0;
                    compositor->cue(kDefs[pick(3)], nodeID, {{"r", pick(2) * 1.0f}, {"a", 0.5f}},
                                    {{0, static_cast<float>(6 + pick(4))}});
                    break;
                case 2:
                    compositor->setNodeParameters(nodeID, {{"g", pick(2) * 1.0f}, {"image", 7.0f + pick(3)}},
                                                  {{1, 0.25f}});
                    break;
                case 3:
                    compositor->setNodeRun({{nodeID, pick(2)}, {100 + pick(16), 1}});
                    break;
                default:
                    compositor->freeNodes({nodeID, 100 + pick(16)});
                    break;
                }
                // One node at most per client ID (100 to 115) and per server
                // ID taken; the storm never frees the latter, so their number
                // grows with the speed of the machine.
                // The count is read first: the IDs handed out only grow.
                const int32_t nodes = compositor->numberOfVynths();
                EXPECT_LE(nodes, 16 + serverCues.load());
                std::this_thread::sleep_for(std::chrono::microseconds(200 + pick(800)));
            }
        });
    }

    std::this_thread::sleep_for(3s);
    stopControl.store(true);
    for (std::thread& controller : controllers) {
        controller.join();
    }
    EXPECT_GT(frames.load(), 10u);
    EXPECT_GT(log->count(spdlog::level::info, "cueued."), 50u);
    EXPECT_GT(log->count(spdlog::level::info, "clobbering existing Vynth"), 0u);

    // With the frame loop and the uploads still running, every node of the
    // storm goes; then this thread changes two opaque nodes, A (500, draw
    // only) and B (501, with a compute stage), each change racing the loop.
    // Nothing here may return early: the loop and the stager are joined below.
    watching.store(true);
    std::vector<int32_t> stormNodes;
    for (int32_t id = 100; id < 116; ++id) {
        stormNodes.push_back(id);
    }
    for (int32_t n = 0; n < serverCues.load(); ++n) {
        stormNodes.push_back(-2 - n);
    }
    compositor->freeNodes(stormNodes);
    EXPECT_EQ(compositor->numberOfVynths(), 0);
    Pixel last = {};
    auto expectShown = [&](const char* change, Pixel expected) {
        if (HasFatalFailure()) {
            return;
        }
        const std::vector<Pixel> frame = shown.waitFor(frames.load() + 1);
        ASSERT_FALSE(frame.empty()) << "no frame shown after " << change;
        EXPECT_TRUE(allNear(frame, expected)) << change << ": first pixel " << vyn::test::describe(frame.front())
                                              << ", expected " << vyn::test::describe(expected);
        last = expected;
    };
    auto colour = [](float r, float g, float b) {
        return Compositor::NamedParameters{{"r", r}, {"g", g}, {"b", b}, {"a", 1.0f}};
    };
    expectShown("free every node of the storm", vyn::test::kBlack);
    for (int round = 0; round < 6 && !HasFatalFailure(); ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(compositor->cue("solid", 500, colour(1, 0, 0), {}));
        expectShown("cue A red", kRed);
        compositor->setNodeParameters(500, {{"g", 1.0f}}, {});
        expectShown("set A green", kYellow);
        EXPECT_TRUE(compositor->cue("computed", 501, colour(0, 0, 1), {}));
        expectShown("cue B blue", kBlue);
        compositor->setNodeRun({{501, 0}});
        expectShown("pause B", kYellow);
        compositor->setNodeRun({{501, 1}});
        expectShown("run B", kBlue);
        EXPECT_TRUE(compositor->cue("solid", 500, colour(0, 1, 0), {}));
        expectShown("cue A again, over B", kGreen);
        compositor->freeNodes({500});
        expectShown("free A", kBlue);
        compositor->setNodeParameters(501, {{"r", 1.0f}}, {});
        expectShown("set B red", kMagenta);
        EXPECT_TRUE(compositor->cue("solid", 500, colour(1, 0, 0), {}));
        compositor->freeNodes({501});
        expectShown("cue A red, free B", kRed);
        compositor->freeNodes({500});
    }
    EXPECT_TRUE(compositor->cue("solid", 500, colour(0, 0, 1), {}));
    expectShown("cue A blue", kBlue);

    stopFrames.store(true);
    stager.join();
    frameLoop.join();
    // The frame loop has ended: this thread now owns the queue, renders the
    // final state once more and submits the last uploads.
    EXPECT_FRAME(renderFrame(), last);
    ASSERT_TRUE(compositor->stageManager()->submitAndWait());
    EXPECT_EQ(completed.load(), staged.load());
    EXPECT_EQ(log->count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log->count(spdlog::level::critical, ""), 0u);
}

}  // namespace
}  // namespace vyn::comp::test
