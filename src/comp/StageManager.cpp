#include "comp/StageManager.h"

#include "infra/Logger.h"
#include "infra/ThreadSignalStack.h"
#include "vk/Buffer.h"
#include "vk/CommandBuffer.h"
#include "vk/CommandPool.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"
#include "vk/Image.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <future>
#include <utility>

namespace vyn::comp {

namespace {

// Every stage that samples images: the uploads order themselves against
// reads in all of them, before (the write after read) and after (the read
// after write).
constexpr VkPipelineStageFlags kSamplingStages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;

}  // namespace

StageManager::StageManager(std::shared_ptr<vk::Device> device)
    : device(std::move(device)), commandPool(std::make_shared<vk::CommandPool>(this->device)), wakeupCallback([] {}) {}

StageManager::~StageManager() { destroy(); }

bool StageManager::create(uint64_t numberOfImages) {
    assert(numberOfImages >= 1 && "StageManager needs at least one slot: pass the canvas's number of images");
    if (!commandPool->create()) {
        spdlog::error("StageManager failed to create command pool.");
        return false;
    }
    for (uint64_t i = 0; i < numberOfImages; ++i) {
        // Created signalled: a slot's first submission resets it like any other.
        VkFenceCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkFence fence = VK_NULL_HANDLE;
        VkResult result = vkCreateFence(device->device(), &info, nullptr, &fence);
        if (result != VK_SUCCESS) {
            spdlog::error("StageManager failed to create fence. ({}, slot {} of {})", vk::resultName(result), i,
                          numberOfImages);
            return false;
        }
        fences.push_back(fence);
        slotCommandBuffers.emplace_back();
        slotIssues.push_back(0);
        slotAwaited.push_back(false);
        // Signalled already: the first submission through it need not wait.
        slotArmed.push_back(false);
    }
    workThread = std::thread(&StageManager::workThreadMain, this);
    return true;
}

bool StageManager::stageImage(std::shared_ptr<vk::HostBuffer> source, std::shared_ptr<vk::DeviceImage> target,
                              Completion completion) {
    assert(source && target && completion && "stageImage needs a source, a target and a callable completion");
    assert(commandPool && !fences.empty() && "stageImage on a StageManager that was not created or was destroyed");
    std::function<void()> wakeup;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (!recording.load() && !beginPendingBatch()) {
            return false;
        }
        recordUpload(*source, *target);
        pending.completions.push_back(std::move(completion));
        pending.hostBuffers.push_back(std::move(source));
        pending.images.push_back(std::move(target));
        wakeup = wakeupCallback;
    }
    // Outside the lock: the offscreen renderer's callback takes its own mutex.
    wakeup();
    return true;
}

bool StageManager::beginPendingBatch() {
    // A command buffer left by a failed attempt is freed here (pool lock
    // after pendingMutex, the one order).
    pending.commandBuffer = std::make_shared<vk::CommandBuffer>(device, commandPool);
    if (!pending.commandBuffer->create(1, true)) {
        spdlog::error("StageManager failed to create command buffer for transfer.");
        pending.commandBuffer.reset();
        return false;
    }
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult result;
    {
        auto poolLock = commandPool->lock();
        result = vkBeginCommandBuffer(pending.commandBuffer->buffer(0), &begin);
    }
    if (result != VK_SUCCESS) {
        spdlog::error("StageManager failed to begin command buffer. ({})", vk::resultName(result));
        pending.commandBuffer.reset();
        return false;
    }
    recording.store(true);
    return true;
}

void StageManager::recordUpload(const vk::HostBuffer& source, const vk::DeviceImage& target) {
    VkCommandBuffer commands = pending.commandBuffer->buffer(0);
    VkExtent2D extent = target.extent();
    // Recording needs the pool: the work thread frees finished batches'
    // buffers of the same pool.
    auto poolLock = commandPool->lock();

    // The old contents are discarded (UNDEFINED), but the write must still
    // wait for earlier reads of the image in any sampling stage, and for an
    // earlier upload into it (the audio image is rewritten every frame while
    // frames in flight sample it).
    VkImageMemoryBarrier toTransfer =
        vk::Image::colorBarrier(target.image(), VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdPipelineBarrier(commands, kSamplingStages | VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &toTransfer);

    // Row length and image height 0: the source is tightly packed.
    VkBufferImageCopy region = {};
    region.bufferOffset = 0;
    region.bufferRowLength = 0;
    region.bufferImageHeight = 0;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {0, 0, 0};
    region.imageExtent = {extent.width, extent.height, 1};
    vkCmdCopyBufferToImage(commands, source.buffer(), target.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);

    // No semaphore joins this submission to the frames': later submissions
    // on the queue that sample the image in any shader stage wait here.
    VkImageMemoryBarrier toShader =
        vk::Image::colorBarrier(target.image(), VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, kSamplingStages, 0, 0, nullptr, 0, nullptr, 1,
                         &toShader);
}

bool StageManager::submitTransferCommands() {
    if (!recording.load() && !submissionRequested.load()) {
        return true;
    }
    Batch batch;
    VkResult result = VK_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        batch = std::move(pending);
        pending = Batch{};
        pending.fenceIndex = static_cast<int32_t>((static_cast<size_t>(batch.fenceIndex) + 1) % fences.size());
        // Whatever is submitted now also serves a submission asked for.
        submissionRequested.store(false);
        if (recording.exchange(false)) {
            auto poolLock = commandPool->lock();
            result = vkEndCommandBuffer(batch.commandBuffer->buffer(0));
        }
    }
    // Every early return below drops the batch here, outside the locks (its
    // command buffer takes the pool's lock to free itself).
    if (result != VK_SUCCESS) {
        spdlog::error("StageManager failed to end command buffer. ({}, {} uploads dropped)", vk::resultName(result),
                      batch.completions.size());
        return false;
    }

    size_t slot = static_cast<size_t>(batch.fenceIndex);
    VkFence fence = fences[slot];
    if (slotArmed[slot]) {
        // Submissions may outpace the GPU: the slot's previous batch may
        // still be copying. Its fence must pass before it is reset. Waiting
        // alongside the work thread is allowed; resetting is not (below).
        result = vkWaitForFences(device->device(), 1, &fence, VK_TRUE, UINT64_MAX);
        if (result != VK_SUCCESS) {
            spdlog::error("StageManager failed waiting for transfer fence. ({}, slot {})", vk::resultName(result),
                          slot);
            return false;
        }
    }
    {
        // The work thread may be inside its own wait on this fence, which has
        // passed, so it leaves at once. Once the slot is issued again it
        // treats the previous batch as finished instead of waiting.
        std::unique_lock<std::mutex> lock(queueMutex);
        slotCondition.wait(lock, [this, slot] { return quit.load() || !slotAwaited[slot]; });
        if (quit.load()) {
            spdlog::error("StageManager dropped {} uploads submitted during shutdown.", batch.completions.size());
            return false;
        }
        batch.issue = ++slotIssues[slot];
    }
    // The batch holds its command buffer until its fence has passed; the one
    // submitted before through this slot has finished (waited above).
    std::shared_ptr<vk::CommandBuffer> previous = std::exchange(slotCommandBuffers[slot], batch.commandBuffer);
    previous.reset();

    result = vkResetFences(device->device(), 1, &fence);
    if (result == VK_SUCCESS) {
        // An empty batch is one submit info without command buffers. In this
        // server on lavapipe, it and a call with no submit info (each with
        // the fence) both let the driver give back the pipelines destroyed
        // since: memory stayed flat over 1,500 definition replacements
        // without a frame, where making no submission grew it by about
        // 700 KiB a definition.
        VkCommandBuffer commands = batch.commandBuffer ? batch.commandBuffer->buffer(0) : VK_NULL_HANDLE;
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = batch.commandBuffer ? 1 : 0;
        submit.pCommandBuffers = batch.commandBuffer ? &commands : nullptr;
        result = vkQueueSubmit(device->graphicsQueue(), 1, &submit, fence);
    }
    // A fence left unsignalled by a failed submission is never waited for.
    slotArmed[slot] = result == VK_SUCCESS;
    if (result != VK_SUCCESS) {
        spdlog::error("StageManager failed to submit transfer command buffer to graphics queue. ({}, {} uploads)",
                      vk::resultName(result), batch.completions.size());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        submitted.push_back(std::move(batch));
    }
    queueCondition.notify_one();
    return true;
}

bool StageManager::submitAndWait() {
    if (!submitTransferCommands()) {
        return false;
    }
    // A marker behind every submitted batch: the work thread handles batches
    // in order, so when it runs, all earlier completions have run. Dropped
    // at shutdown, it breaks the promise and the wait ends.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    Batch marker;
    marker.fenceIndex = kNoFence;
    marker.completions.emplace_back([done] { done->set_value(); });
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (quit.load() || !workThread.joinable()) {
            spdlog::error("StageManager cannot wait for uploads without its work thread.");
            return false;
        }
        submitted.push_back(std::move(marker));
    }
    queueCondition.notify_one();
    try {
        finished.get();
    } catch (const std::future_error&) {
        return false;
    }
    return true;
}

void StageManager::requestSubmission() {
    std::function<void()> wakeup;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (quit.load()) {
            return;
        }
        submissionRequested.store(true);
        wakeup = wakeupCallback;
    }
    // Outside the lock, as in stageImage.
    wakeup();
}

void StageManager::setWakeupCallback(std::function<void()> callback) {
    assert(callback && "setWakeupCallback needs a callable; pass one that does nothing to clear it");
    std::lock_guard<std::mutex> lock(pendingMutex);
    wakeupCallback = std::move(callback);
}

int32_t StageManager::nextFenceIndex() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pending.fenceIndex;
}

void StageManager::workThreadMain() {
    infra::ThreadSignalStack::install();
    infra::Logger::logThreadName("StageManager");
    // Quit is only noticed under the queue lock, so the thread always leaves
    // through the quit wake-up, however late destroy comes.
    while (true) {
        Batch batch;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [this] { return quit.load() || !submitted.empty(); });
            if (quit.load()) {
                spdlog::info("StageManager work thread got quit wakeup, exiting.");
                break;
            }
            batch = std::move(submitted.front());
            submitted.pop_front();
        }
        bool finished = true;
        if (batch.fenceIndex != kNoFence) {
            size_t slot = static_cast<size_t>(batch.fenceIndex);
            bool wait;
            {
                // A slot issued again since this batch was submitted: the
                // submitter has seen this batch's fence pass and may have
                // reset it, so it must not be waited on.
                std::lock_guard<std::mutex> lock(queueMutex);
                wait = slotIssues[slot] == batch.issue;
                slotAwaited[slot] = wait;
            }
            if (wait) {
                VkResult result = vkWaitForFences(device->device(), 1, &fences[slot], VK_TRUE, UINT64_MAX);
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    slotAwaited[slot] = false;
                }
                slotCondition.notify_all();
                if (result != VK_SUCCESS) {
                    spdlog::error("StageManager failed waiting for transfer fence. ({}, {} uploads dropped)",
                                  vk::resultName(result), batch.completions.size());
                    finished = false;
                }
            }
        }
        // No lock is held here: completions take the image table's and the
        // job runner's locks and send OSC replies.
        if (finished && !quit.load()) {
            for (Completion& completion : batch.completions) {
                completion();
            }
        }
    }
    spdlog::info("StageManager work thread terminated.");
}

void StageManager::destroy() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        quit.store(true);
    }
    queueCondition.notify_all();
    slotCondition.notify_all();
    if (workThread.joinable()) {
        workThread.join();
    }

    // Moved out first and released after the locks: command buffers take the
    // pool's lock when they go.
    Batch dropped;
    std::deque<Batch> droppedQueue;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        dropped = std::move(pending);
        pending = Batch{};
        recording.store(false);
        submissionRequested.store(false);
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        droppedQueue.swap(submitted);
    }
    dropped = Batch{};
    droppedQueue.clear();
    slotCommandBuffers.clear();
    // Buffers still held elsewhere keep the pool alive through their own reference.
    commandPool.reset();

    for (VkFence fence : fences) {
        if (fence != VK_NULL_HANDLE) {
            vkDestroyFence(device->device(), fence, nullptr);
        }
    }
    fences.clear();
    slotIssues.clear();
    slotAwaited.clear();
    slotArmed.clear();
}

}  // namespace vyn::comp
