#ifndef SRC_COMP_STAGEMANAGER_H_
#define SRC_COMP_STAGEMANAGER_H_

#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vyn::vk {
class CommandBuffer;
class CommandPool;
class Device;
class DeviceImage;
class HostBuffer;
}  // namespace vyn::vk

namespace vyn::comp {

// Moves pixel data from host-visible staging buffers into device images.
// Every copy asked for between two submissions goes into one pending transfer
// command buffer; the frame-loop thread submits it on the graphics queue with
// the fence of the next slot, and the "StageManager" work thread waits for
// that fence and then runs the batch's completions, in staging order. That is
// the moment an uploaded image becomes usable. The same path makes the
// submissions other threads ask for between frames (requestSubmission), so
// that only the frame-loop thread ever submits.
//
// A slot's fence is reset only once the GPU has finished the slot's previous
// batch: the submitting thread waits for the fence itself when it has to, and
// the work thread skips its own wait for a batch whose slot has been issued
// again since (the submitter saw that fence pass). A slow completion thus
// never holds up the frame loop, and no fence is reset while another thread
// waits on it.
//
// Locks: pendingMutex guards the pending batch (its recording included) and
// the wake-up callback; queueMutex guards the submitted batches and the slots'
// in-flight state. The two are never held together, and neither is held
// while a completion, the wake-up callback, vkQueueSubmit or a fence wait
// runs. Recording also holds the command pool's lock (pendingMutex first).
class StageManager {
public:
    using Completion = std::function<void()>;

    // Stores the device; no Vulkan call.
    explicit StageManager(std::shared_ptr<vk::Device> device);
    ~StageManager();
    StageManager(const StageManager&) = delete;
    StageManager& operator=(const StageManager&) = delete;

    // Main thread, once. Makes the command pool and one fence per slot
    // (numberOfImages, at least 1), then starts the work thread. False after
    // an error line; what was made stays for destroy().
    bool create(uint64_t numberOfImages);

    // Job-runner workers, the frame-loop thread and the main thread. Records
    // the upload of the whole source into the whole target into the pending
    // batch, then calls the wake-up callback on this thread. The source holds
    // the target's texels tightly packed in its format. True when recorded:
    // the completion then runs on the work thread once the GPU has finished
    // the batch (or never, when the batch is dropped). False after an error
    // line: the completion is never called by the stage manager.
    bool stageImage(std::shared_ptr<vk::HostBuffer> source, std::shared_ptr<vk::DeviceImage> target,
                    Completion completion);

    // The frame-loop thread only (the only user of the graphics queue). Ends
    // and submits the pending batch and hands it to the work thread; after a
    // requestSubmission with nothing staged, the batch is an empty submission.
    // True when there was nothing to submit (no Vulkan call then) or the
    // submission succeeded; false after an error line, the batch dropped with
    // its completions.
    // When the GPU has not yet finished the slot's previous batch it first
    // waits for that batch's fence, so a fence is never reset while a
    // submission may still signal it; it never waits for completions.
    bool submitTransferCommands();

    // The main thread at start-up, before the frame loop owns the graphics
    // queue. Submits what is pending and returns once every batch submitted
    // so far has finished on the GPU and its completions have run. False
    // when the submission fails or no work thread runs.
    bool submitAndWait();

    // Any thread. Asks for a submission on the graphics queue, empty when
    // nothing is staged, and calls the wake-up callback on this thread: the
    // frame loop then makes it at its next submitTransferCommands. lavapipe
    // destroys the pipelines given to vkDestroyPipeline only at its queue's
    // next submission, and in snapshot mode no frame may come for a long
    // time; this lets the driver give their memory back without one. Does
    // nothing once destroy has begun.
    void requestSubmission();

    // The frame-loop thread, when an offscreen render loop starts. Replaces
    // the callback that every successful stageImage and requestSubmission
    // calls.
    void setWakeupCallback(std::function<void()> callback);

    // Main thread, at shutdown with the device idle. Stops and joins the work
    // thread (a fence wait in progress ends first), drops the pending and the
    // submitted batches without calling their completions and destroys the
    // fences. Safe to call twice or before create().
    void destroy();

    // The slot the next submission will use.
    int32_t nextFenceIndex();

private:
    // One transfer submission; it keeps its sources, targets and command
    // buffer alive until the work thread has waited for its fence.
    struct Batch {
        // The slot (fence) it is submitted with; kNoFence for the marker that
        // submitAndWait queues, which only orders completions. A submitted
        // batch without a command buffer is an empty submission.
        int32_t fenceIndex = 0;
        // The slot's submission count when this batch was submitted.
        uint64_t issue = 0;
        std::shared_ptr<vk::CommandBuffer> commandBuffer;
        std::vector<std::shared_ptr<vk::HostBuffer>> hostBuffers;
        std::vector<std::shared_ptr<vk::DeviceImage>> images;
        std::vector<Completion> completions;
    };
    static constexpr int32_t kNoFence = -1;

    void workThreadMain();
    // Opens the pending batch's command buffer; pendingMutex held.
    bool beginPendingBatch();
    // Records the copy with its two layout transitions; pendingMutex held.
    void recordUpload(const vk::HostBuffer& source, const vk::DeviceImage& target);

    std::shared_ptr<vk::Device> device;
    // Shared with the command buffers allocated from it, which may outlive
    // destroy() in a batch still held.
    std::shared_ptr<vk::CommandPool> commandPool;
    std::vector<VkFence> fences;
    // The command buffer last submitted through each slot; touched only by
    // the submitting thread (and destroy()).
    std::vector<std::shared_ptr<vk::CommandBuffer>> slotCommandBuffers;
    std::function<void()> wakeupCallback;
    // Set and cleared under pendingMutex; read without it by
    // submitTransferCommands to return early when nothing is staged.
    std::atomic<bool> recording{false};
    // A submission was asked for (requestSubmission); set and cleared like
    // recording.
    std::atomic<bool> submissionRequested{false};

    std::mutex pendingMutex;
    Batch pending;

    std::mutex queueMutex;
    // Wakes the work thread for a submitted batch or for quitting.
    std::condition_variable queueCondition;
    // Wakes a submission waiting for the work thread to leave a fence wait.
    std::condition_variable slotCondition;
    std::deque<Batch> submitted;
    // Per slot: submissions made through it (a batch whose issue is older has
    // finished), and whether the work thread is waiting on its fence.
    std::vector<uint64_t> slotIssues;
    std::vector<bool> slotAwaited;
    // Per slot, submitting thread only: the last submission through it
    // succeeded, so its fence will be signalled.
    std::vector<bool> slotArmed;

    std::thread workThread;
    std::atomic<bool> quit{false};
};

}  // namespace vyn::comp

#endif  // SRC_COMP_STAGEMANAGER_H_
