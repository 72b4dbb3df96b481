#include "vk/CommandBuffer.h"

#include "vk/CommandPool.h"
#include "vk/Device.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vyn::vk {
namespace {

using CommandBufferTest = test::GpuTest;

// Stands in for a Vynth: the set only holds the reference, so an owner with
// an empty stored pointer shows when the set lets go.
struct Node {};

std::shared_ptr<comp::Vynth> keepAlive(const std::shared_ptr<Node>& node) {
    return std::shared_ptr<comp::Vynth>(node, nullptr);
}

void recordSecondary(VkCommandBuffer commands) {
    VkCommandBufferInheritanceInfo inheritance = {};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    begin.pInheritanceInfo = &inheritance;
    ASSERT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);
}

void recordPrimary(VkCommandBuffer commands, VkCommandBuffer secondary) {
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    ASSERT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    if (secondary != VK_NULL_HANDLE) {
        vkCmdExecuteCommands(commands, 1, &secondary);
    }
    ASSERT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);
}

// Sets of secondaries and primaries, one per frame image, recorded for
// simultaneous use; a primary executes its image's secondary and runs.
TEST_F(CommandBufferTest, SetsRecordSubmitAndRelease) {
    auto pool = std::make_shared<CommandPool>(device);
    ASSERT_TRUE(pool->create());
    EXPECT_NE(pool->commandPool(), VK_NULL_HANDLE);
    auto secondaries = std::make_shared<CommandBuffer>(device, pool);
    ASSERT_TRUE(secondaries->create(3, false));
    ASSERT_EQ(secondaries->count(), 3u);
    auto primaries = std::make_shared<CommandBuffer>(device, pool);
    ASSERT_TRUE(primaries->create(3, true));
    {
        auto lock = pool->lock();
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NE(secondaries->buffer(i), VK_NULL_HANDLE);
            recordSecondary(secondaries->buffer(i));
            recordPrimary(primaries->buffer(i), secondaries->buffer(i));
        }
    }
    primaries->associateSecondaryCommands({secondaries});

    VkFenceCreateInfo fenceInfo = {};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(device->device(), &fenceInfo, nullptr, &fence), VK_SUCCESS);
    VkCommandBuffer submitted[] = {primaries->buffer(0), primaries->buffer(1), primaries->buffer(2)};
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 3;
    submit.pCommandBuffers = submitted;
    EXPECT_EQ(vkQueueSubmit(device->graphicsQueue(), 1, &submit, fence), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(device->device(), 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    vkDestroyFence(device->device(), fence, nullptr);

    secondaries.reset();
    EXPECT_EQ(primaries->secondaries().size(), 1u);
    log->clear();
    primaries.reset();
    // The primary, then the secondary set it kept.
    EXPECT_EQ(log->count(spdlog::level::debug, "CommandBuffer destructor"), 2u);
}

TEST_F(CommandBufferTest, KeepsNodesAndSecondariesAlive) {
    auto pool = std::make_shared<CommandPool>(device);
    ASSERT_TRUE(pool->create());
    auto first = std::make_shared<Node>();
    auto second = std::make_shared<Node>();
    std::weak_ptr<Node> firstSeen = first, secondSeen = second;

    auto draw = std::make_shared<CommandBuffer>(device, pool);
    ASSERT_TRUE(draw->create(2, false));
    draw->associateVynth(keepAlive(first));
    first.reset();
    EXPECT_FALSE(firstSeen.expired());
    // A second node replaces the first.
    draw->associateVynth(keepAlive(second));
    EXPECT_TRUE(firstSeen.expired());

    std::vector<std::shared_ptr<CommandBuffer>> one = {draw, std::make_shared<CommandBuffer>(device, pool)};
    std::vector<std::shared_ptr<CommandBuffer>> two = {std::make_shared<CommandBuffer>(device, pool)};
    auto primary = std::make_shared<CommandBuffer>(device, pool);
    ASSERT_TRUE(primary->create(2, true));
    primary->associateSecondaryCommands(one);
    primary->associateSecondaryCommands(two);
    ASSERT_EQ(primary->secondaries().size(), 3u);
    EXPECT_EQ(primary->secondaries()[0], one[0]);
    EXPECT_EQ(primary->secondaries()[1], one[1]);
    EXPECT_EQ(primary->secondaries()[2], two[0]);

    // The client frees the node and the compositor its secondaries: the
    // primary still in flight keeps both.
    second.reset();
    draw.reset();
    one.clear();
    two.clear();
    EXPECT_FALSE(secondSeen.expired());
    primary.reset();
    EXPECT_TRUE(secondSeen.expired());
}

// A set that was never allocated, and one destroyed twice, free nothing twice.
TEST_F(CommandBufferTest, DestroyIsSafeTwiceAndBeforeCreate) {
    auto pool = std::make_shared<CommandPool>(device);
    ASSERT_TRUE(pool->create());
    CommandBuffer never(device, pool);
    never.destroy();
    CommandBuffer set(device, pool);
    ASSERT_TRUE(set.create(4, true));
    set.destroy();
    EXPECT_EQ(set.count(), 0u);
    set.destroy();
    pool->destroy();
    EXPECT_EQ(pool->commandPool(), VK_NULL_HANDLE);
    pool->destroy();
}

// Nodes are built on OSC threads while the frame thread records: two threads
// allocate, record and free sets of one pool at once. The validation layer's
// thread-safety checks report any unguarded use of the pool.
TEST_F(CommandBufferTest, TwoThreadsShareOnePool) {
    auto pool = std::make_shared<CommandPool>(device);
    ASSERT_TRUE(pool->create());
    std::atomic<int> failures{0};
    auto work = [&](bool primary) {
        for (int i = 0; i < 200; ++i) {
            auto set = std::make_shared<CommandBuffer>(device, pool);
            if (!set->create(3, primary)) {
                ++failures;
                continue;
            }
            auto lock = pool->lock();
            for (size_t b = 0; b < set->count(); ++b) {
                if (primary) {
                    recordPrimary(set->buffer(b), VK_NULL_HANDLE);
                } else {
                    recordSecondary(set->buffer(b));
                }
            }
            lock.unlock();
            // Freed outside the lock, as the pool's rule asks.
            set.reset();
        }
    };
    std::thread frameThread(work, true);
    std::thread oscThread(work, false);
    frameThread.join();
    oscThread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vyn::vk
