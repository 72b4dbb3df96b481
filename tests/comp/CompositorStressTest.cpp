#include "comp/Compositor.h"

#include "comp/CompositorFixture.h"
#include "comp/StageManager.h"
#include "vk/CommandBuffer.h"
#include "vk/Device.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace vyn::comp::test {
namespace {

using namespace std::chrono_literals;

// Several OSC-like threads cue, set, pause and free nodes (of all three
// kinds: draw only, with a compute stage, sampling a staged image) and a
// worker stages images, while a frame loop renders with every canvas image
// in flight. Validation must stay silent, every upload must complete, and
// after destroy no device memory may be left (checked by the fixture).
TEST_F(CompositorTest, ConcurrentControlWhileFramesRender) {
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};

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
        for (uint32_t k = 0; !stop.load(); ++k) {
            const uint32_t slot = k % kImages;
            vkWaitForFences(device->device(), 1, &fences[slot], VK_TRUE, UINT64_MAX);
            vkResetFences(device->device(), 1, &fences[slot]);
            heldCompute[slot].reset();
            heldDraw[slot].reset();
            ASSERT_TRUE(submitFrame(slot, k / 60.0, fences[slot]));
            heldCompute[slot] = compositor->computePrimary();
            heldDraw[slot] = compositor->drawPrimary();
            ASSERT_TRUE(compositor->stageManager()->submitTransferCommands());
            ++frames;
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
        for (int n = 0; !stop.load(); ++n) {
            ++staged;
            compositor->stageImage(7 + n % 2, 2, 2, pixelBuffer(std::vector<Pixel>(4, kColors[n % 3])),
                                   [&] { ++completed; });
            std::this_thread::sleep_for(5ms);
        }
    });

    constexpr int kControllers = 4;
    std::vector<std::thread> controllers;
    for (int t = 0; t < kControllers; ++t) {
        controllers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            const char* const kDefs[] = {"solid", "computed", "picture"};
            auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
            while (!stop.load()) {
                const int32_t nodeID = pick(5) == 0 ? -1 : 100 + pick(16);
                switch (pick(5)) {
                case 0:
                case 1:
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
                EXPECT_LE(compositor->numberOfVynths(), 1000);
                std::this_thread::sleep_for(std::chrono::microseconds(200 + pick(800)));
            }
        });
    }

    std::this_thread::sleep_for(3s);
    stop.store(true);
    for (std::thread& controller : controllers) {
        controller.join();
    }
    stager.join();
    frameLoop.join();
    EXPECT_GT(frames.load(), 10);
    EXPECT_GT(log->count(spdlog::level::info, "cueued."), 50u);
    EXPECT_GT(log->count(spdlog::level::info, "clobbering existing Vynth"), 0u);

    // The frame loop has ended: this thread now owns the queue and submits the last uploads.
    ASSERT_TRUE(compositor->stageManager()->submitAndWait());
    EXPECT_EQ(completed.load(), staged.load());
    EXPECT_EQ(log->count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log->count(spdlog::level::critical, ""), 0u);
}

}  // namespace
}  // namespace vyn::comp::test
