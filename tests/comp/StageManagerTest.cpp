#include "comp/StageManager.h"

#include "support/SignalStack.h"
#include "support/StageTest.h"
#include "vk/Buffer.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vyn::comp {
namespace {

using namespace std::chrono_literals;

// Counts calls and lets a test wait until a number of them have happened.
// A test may end, and destroy the counter, as soon as its wait sees the
// count, while the staging thread that made the last call is still inside
// call(): so the waiters are notified under the lock, and none can see the
// new count before call() is done with the counter.
class CallCounter {
public:
    void call() {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
    }
    bool waitFor(int expected, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return calls >= expected; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
};

// One call of vkQueueSubmit, as the driver was asked.
struct Submission {
    VkQueue queue;
    uint32_t commandBuffers;  // over all its submit infos
    VkFence fence;
};

std::mutex submissionsMutex;
std::vector<Submission> submissions;

// The calls of vkQueueSubmit since the last take.
std::vector<Submission> takeSubmissions() {
    std::lock_guard<std::mutex> lock(submissionsMutex);
    return std::exchange(submissions, {});
}

class StageManagerTest : public test::StageTest {};

// An upload completes on the stage manager's own, announced thread, after the
// GPU has finished it: the completions of one batch in staging order, and the
// pixels read back exactly as staged, for sizes whose rows are not padded
// alike.
TEST_F(StageManagerTest, UploadsCompleteOnTheStagingThreadWithExactPixels) {
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(3));
    int wakeups = 0;
    stageManager.setWakeupCallback([&wakeups] { ++wakeups; });

    struct Upload {
        uint32_t width;
        uint32_t height;
        std::vector<uint8_t> pixels;
        std::shared_ptr<vk::DeviceImage> image;
    };
    std::vector<Upload> uploads = {{37, 19, pattern(37, 19, 1), nullptr}, {1, 1, pattern(1, 1, 2), nullptr},
                                   {64, 48, pattern(64, 48, 3), nullptr}};
    std::mutex recordMutex;
    std::vector<size_t> order;
    std::vector<pthread_t> threads;
    CallCounter done;
    for (size_t i = 0; i < uploads.size(); ++i) {
        Upload& upload = uploads[i];
        upload.image = deviceImage(upload.width, upload.height);
        ASSERT_TRUE(stageManager.stageImage(stagingBuffer(upload.pixels), upload.image, [&, i] {
            {
                std::lock_guard<std::mutex> lock(recordMutex);
                order.push_back(i);
                threads.push_back(pthread_self());
            }
            done.call();
        }));
    }
    // Every successful staging wakes the frame loop, also into a batch already recording.
    EXPECT_EQ(wakeups, 3);
    // Nothing runs before the frame loop submits.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.count(), 0);
    ASSERT_TRUE(stageManager.submitTransferCommands());
    ASSERT_TRUE(done.waitFor(3));

    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_FALSE(pthread_equal(threads[0], pthread_self()));
    EXPECT_TRUE(pthread_equal(threads[0], threads[1]) && pthread_equal(threads[1], threads[2]));
    EXPECT_TRUE(log->contains(fmt::format("Thread name: StageManager, Vulkan thread ID: 0x{:x}",
                                          static_cast<unsigned long>(threads[0]))));
    for (const Upload& upload : uploads) {
        SCOPED_TRACE(upload.width);
        EXPECT_EQ(readBack(*upload.image, 4), upload.pixels);
    }
    stageManager.destroy();
    EXPECT_EQ(log->count(spdlog::level::info, "StageManager work thread got quit wakeup, exiting."), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "StageManager work thread terminated."), 1u);
}

// Submissions go through the slots in turn; one with nothing staged makes no
// Vulkan call and keeps the slot.
TEST_F(StageManagerTest, SlotsRotateOnlyWithSubmissions) {
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(3));
    EXPECT_TRUE(stageManager.submitTransferCommands());
    EXPECT_EQ(stageManager.nextFenceIndex(), 0);

    std::vector<int32_t> slots;
    CallCounter done;
    auto image = deviceImage(4, 4);
    for (int i = 0; i < 5; ++i) {
        slots.push_back(stageManager.nextFenceIndex());
        ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(4, 4, i)), image, [&done] { done.call(); }));
        ASSERT_TRUE(stageManager.submitTransferCommands());
        EXPECT_TRUE(stageManager.submitTransferCommands());
    }
    EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 2, 0, 1}));
    EXPECT_EQ(stageManager.nextFenceIndex(), 2);
    ASSERT_TRUE(done.waitFor(5));
    EXPECT_EQ(readBack(*image, 4), pattern(4, 4, 4));
}

// A submission asked for with nothing staged (so that the driver lets go of
// what was destroyed) wakes the frame loop, which then makes one empty
// submission on the graphics queue, with the fence of the next slot; one
// asked for with uploads pending goes with them. Once destroy has begun,
// asking does nothing.
TEST_F(StageManagerTest, AskedForSubmissionIsMadeWithOrWithoutUploads) {
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(3));
    std::atomic<int> wakeups{0};
    stageManager.setWakeupCallback([&wakeups] { ++wakeups; });
    auto expectSubmitted = [this](uint32_t commandBuffers, const char* what) {
        const std::vector<Submission> made = takeSubmissions();
        ASSERT_EQ(made.size(), 1u) << what;
        EXPECT_EQ(made[0].queue, device->graphicsQueue()) << what;
        EXPECT_NE(made[0].fence, VK_NULL_HANDLE) << what;
        EXPECT_EQ(made[0].commandBuffers, commandBuffers) << what;
    };

    takeSubmissions();
    stageManager.requestSubmission();
    EXPECT_EQ(wakeups.load(), 1);
    EXPECT_EQ(stageManager.nextFenceIndex(), 0);
    EXPECT_TRUE(takeSubmissions().empty()) << "only the frame loop submits";
    ASSERT_TRUE(stageManager.submitTransferCommands());
    expectSubmitted(0, "asked for with nothing staged");
    EXPECT_EQ(stageManager.nextFenceIndex(), 1);
    // Served: nothing more to submit.
    ASSERT_TRUE(stageManager.submitTransferCommands());
    EXPECT_TRUE(takeSubmissions().empty()) << "served already";
    EXPECT_EQ(stageManager.nextFenceIndex(), 1);

    CallCounter done;
    auto image = deviceImage(4, 4);
    ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(4, 4, 7)), image, [&done] { done.call(); }));
    stageManager.requestSubmission();
    EXPECT_EQ(wakeups.load(), 3);
    ASSERT_TRUE(stageManager.submitTransferCommands());
    ASSERT_TRUE(stageManager.submitTransferCommands());
    expectSubmitted(1, "asked for with an upload staged");
    EXPECT_EQ(stageManager.nextFenceIndex(), 2);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(readBack(*image, 4), pattern(4, 4, 7));

    // The empty submissions' fences pass like any other: a slot comes round
    // again without a wait that never ends.
    takeSubmissions();
    for (int i = 0; i < 4; ++i) {
        stageManager.requestSubmission();
        ASSERT_TRUE(stageManager.submitTransferCommands());
        expectSubmitted(0, "asked for again");
    }
    EXPECT_EQ(stageManager.nextFenceIndex(), 0);
    ASSERT_TRUE(stageManager.submitAndWait());

    stageManager.destroy();
    stageManager.requestSubmission();
    EXPECT_EQ(wakeups.load(), 7);
}

// Many workers stage at once while the frame loop submits: every completion
// runs exactly once, each worker's in its staging order, and every image
// holds its own pixels.
TEST_F(StageManagerTest, ConcurrentUploadsEachCompleteOnce) {
    constexpr int kThreads = 4;
    constexpr int kUploadsEach = 30;
    constexpr int kUploads = kThreads * kUploadsEach;
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(2));

    std::array<std::atomic<int>, kUploads> calls{};
    std::array<std::atomic<int>, kThreads> lastCompleted{};
    for (auto& last : lastCompleted) {
        last = -1;
    }
    std::atomic<bool> outOfOrder{false};
    std::atomic<int> completed{0};
    std::vector<std::shared_ptr<vk::DeviceImage>> images(kUploads);
    for (int i = 0; i < kUploads; ++i) {
        images[static_cast<size_t>(i)] = deviceImage(8, 8 + static_cast<uint32_t>(i % 3));
    }

    std::vector<std::thread> workers;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int k = 0; k < kUploadsEach; ++k) {
                int id = t * kUploadsEach + k;
                auto& image = images[static_cast<size_t>(id)];
                auto source = stagingBuffer(pattern(8, image->extent().height, static_cast<uint32_t>(id)));
                bool staged = stageManager.stageImage(source, image, [&, t, k, id] {
                    calls[static_cast<size_t>(id)]++;
                    if (lastCompleted[static_cast<size_t>(t)].exchange(k) >= k) {
                        outOfOrder = true;
                    }
                    completed++;
                });
                if (!staged) {
                    refused++;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (t + 1)));
            }
        });
    }
    // This thread is the frame loop.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (completed.load() < kUploads && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(stageManager.submitTransferCommands());
        std::this_thread::sleep_for(1ms);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(completed.load(), kUploads);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < kUploads; ++i) {
        EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << "upload " << i;
    }
    EXPECT_FALSE(outOfOrder.load());
    for (int i = 0; i < kUploads; ++i) {
        const auto& image = images[static_cast<size_t>(i)];
        EXPECT_EQ(readBack(*image, 4), pattern(8, image->extent().height, static_cast<uint32_t>(i))) << i;
    }
}

// Large uploads submitted back to back outrun the GPU, so a slot comes round
// again while its last batch is still being copied: its fence must not be
// reset then (the validation layer reports that as an error).
TEST_F(StageManagerTest, FenceOfABatchInFlightIsNotReused) {
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(2));
    constexpr uint32_t kSide = 1024;
    constexpr int kBatches = 12;
    std::vector<std::shared_ptr<vk::DeviceImage>> images;
    std::vector<std::shared_ptr<vk::HostBuffer>> sources;
    for (int i = 0; i < kBatches; ++i) {
        images.push_back(deviceImage(kSide, kSide));
        sources.push_back(stagingBuffer(pattern(kSide, kSide, static_cast<uint32_t>(i))));
    }
    CallCounter done;
    for (int i = 0; i < kBatches; ++i) {
        ASSERT_TRUE(stageManager.stageImage(sources[static_cast<size_t>(i)], images[static_cast<size_t>(i)],
                                            [&done] { done.call(); }));
        ASSERT_TRUE(stageManager.submitTransferCommands());
    }
    std::vector<uint8_t> last = pattern(kSide, kSide, kBatches - 1);
    sources.clear();
    ASSERT_TRUE(done.waitFor(kBatches, 60s));
    EXPECT_EQ(readBack(*images.back(), 4), last);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.count(), kBatches);
}

// A slow completion holds up the work thread, not the frame loop: with one
// slot, submissions keep reusing its fence (after it has passed) while the
// work thread is stuck, and once it moves on every batch completes once, in
// order.
TEST_F(StageManagerTest, SlowCompletionNeverStallsSubmissions) {
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(1));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex orderMutex;
    std::vector<int> order;
    CallCounter done;
    auto record = [&](int batch) {
        {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(batch);
        }
        done.call();
    };
    auto image = deviceImage(16, 16);

    ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(16, 16, 0)), image, [&, released] {
        released.wait();
        record(0);
    }));
    ASSERT_TRUE(stageManager.submitTransferCommands());
    constexpr int kBatches = 6;
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < kBatches; ++i) {
        ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(16, 16, static_cast<uint32_t>(i))), image,
                                            [&record, i] { record(i); }));
        ASSERT_TRUE(stageManager.submitTransferCommands());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.count(), 0);
    release.set_value();
    ASSERT_TRUE(done.waitFor(kBatches));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(readBack(*image, 4), pattern(16, 16, kBatches - 1));
}

// Uploads recorded but never submitted, and batches the work thread has not
// reached when destroy comes, never complete; destroy is harmless twice and
// before create.
TEST_F(StageManagerTest, UploadsDroppedAtDestroyNeverComplete) {
    {
        StageManager unused(device);
        unused.destroy();
        unused.destroy();
    }
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(2));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CallCounter first;
    CallCounter dropped;
    auto image = deviceImage(8, 8);

    ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(8, 8, 0)), image, [&, released] {
        first.call();
        released.wait();
    }));
    ASSERT_TRUE(stageManager.submitTransferCommands());
    ASSERT_TRUE(first.waitFor(1));
    // Queued behind the slow completion, then one never submitted.
    ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(8, 8, 1)), image, [&dropped] { dropped.call(); }));
    ASSERT_TRUE(stageManager.submitTransferCommands());
    ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(8, 8, 2)), image, [&dropped] { dropped.call(); }));
    ASSERT_EQ(vkDeviceWaitIdle(device->device()), VK_SUCCESS);

    std::thread shutdown([&] { stageManager.destroy(); });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    shutdown.join();
    stageManager.destroy();
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(dropped.count(), 0);
    EXPECT_EQ(log->count(spdlog::level::info, "StageManager work thread terminated."), 1u);
}

// At start-up the main thread can submit and wait: when submitAndWait
// returns, the GPU has finished and the completions have run.
TEST_F(StageManagerTest, SubmitAndWaitReturnsAfterTheCompletions) {
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(3));
    EXPECT_TRUE(stageManager.submitAndWait());
    int calls = 0;
    auto image = deviceImage(3, 5);
    ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(3, 5, 9)), image, [&calls] { ++calls; }));
    ASSERT_TRUE(stageManager.submitAndWait());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readBack(*image, 4), pattern(3, 5, 9));
}

// The work thread starts with an alternate signal stack, so that a crash in a
// completion is reported even when it overflowed the thread's stack.
TEST_F(StageManagerTest, CompletionsRunWithASignalStack) {
    StageManager stageManager(device);
    ASSERT_TRUE(stageManager.create(3));
    bool hasStack = false;
    auto image = deviceImage(2, 2);
    ASSERT_TRUE(stageManager.stageImage(stagingBuffer(pattern(2, 2, 5)), image,
                                        [&hasStack] { hasStack = vyn::test::threadHasSignalStack(); }));
    ASSERT_TRUE(stageManager.submitAndWait());
    EXPECT_TRUE(hasStack);
}

}  // namespace
}  // namespace vyn::comp

// Every vkQueueSubmit of this test process passes through here on its way to
// the Vulkan loader, so that a test sees the submissions made, not only the
// slot the stage manager moved to.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t submitCount,
                                                        const VkSubmitInfo* submits, VkFence fence) {
    static const auto loader = reinterpret_cast<PFN_vkQueueSubmit>(dlsym(RTLD_NEXT, "vkQueueSubmit"));
    uint32_t commandBuffers = 0;
    for (uint32_t i = 0; i < submitCount; ++i) {
        commandBuffers += submits[i].commandBufferCount;
    }
    {
        std::lock_guard<std::mutex> lock(vyn::comp::submissionsMutex);
        vyn::comp::submissions.push_back({queue, commandBuffers, fence});
    }
    return loader(queue, submitCount, submits, fence);
}
