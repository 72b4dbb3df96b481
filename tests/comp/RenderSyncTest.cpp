/*
 * Checks the per-slot semaphores and fences of RenderSync on a real device, taking slot 0's fence
 * through a full cycle of wait, reset, submit and wait, and ending with a repeated destroy.
 */
#include "comp/RenderSync.h"

#include "vk/Device.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

namespace vyn::comp {
namespace {

using RenderSyncTest = test::GpuTest;

// Without image-available semaphores (the offscreen renderer's own) and with
// them (the window's); fences start signalled so the first wait returns.
TEST_F(RenderSyncTest, SlotsOfSemaphoresAndSignalledFences) {
    struct Case {
        size_t frames;
        bool withImageAvailable;
    };
    for (const Case& c : {Case{3, false}, Case{1, true}}) {
        SCOPED_TRACE(c.frames);
        RenderSync sync(device);
        ASSERT_TRUE(sync.create(c.frames, c.withImageAvailable));
        EXPECT_EQ(sync.numberOfFrames(), c.frames);
        // Three slots without the semaphores must report 0, and one slot with them must report 1.
        EXPECT_EQ(sync.numberOfImageAvailable(), c.withImageAvailable ? c.frames : 0u);
        for (size_t i = 0; i < c.frames; ++i) {
            EXPECT_NE(sync.computeFinished(i), VK_NULL_HANDLE);
            EXPECT_NE(sync.renderFinished(i), VK_NULL_HANDLE);
            EXPECT_NE(sync.computeFinished(i), sync.renderFinished(i));
            if (c.withImageAvailable) {
                EXPECT_NE(sync.imageAvailable(i), VK_NULL_HANDLE);
            }
            EXPECT_EQ(vkGetFenceStatus(device->device(), sync.fence(i)), VK_SUCCESS);
            sync.waitForFrame(i);
        }
        // A wait leaves a fence signalled, so it must be reset before it can be handed to another
        // submission.
        sync.resetFrame(0);
        EXPECT_EQ(vkGetFenceStatus(device->device(), sync.fence(0)), VK_NOT_READY);
        // The slot's last submission signals the fence again.
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        // An empty submission is enough, because the queue signals the fence even when there are
        // no command buffers to run.
        ASSERT_EQ(vkQueueSubmit(device->graphicsQueue(), 1, &submit, sync.fence(0)), VK_SUCCESS);
        sync.waitForFrame(0);
        EXPECT_EQ(vkGetFenceStatus(device->device(), sync.fence(0)), VK_SUCCESS);
        sync.destroy();
        EXPECT_EQ(sync.numberOfFrames(), 0u);
        // Destroying again with no slots left must be harmless.
        sync.destroy();
    }
}

}  // namespace
}  // namespace vyn::comp
