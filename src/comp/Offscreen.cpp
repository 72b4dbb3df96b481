#include "comp/Offscreen.h"

#include "av/Buffer.h"
#include "av/BufferPool.h"
#include "av/Encoder.h"
#include "comp/Canvas.h"
#include "comp/Compositor.h"
#include "comp/FrameTimer.h"
#include "comp/RenderSync.h"
#include "comp/StageManager.h"
#include "comp/Swapchain.h"
#include "infra/ThreadSignalStack.h"
#include "vk/CommandBuffer.h"
#include "vk/CommandPool.h"
#include "vk/Device.h"
#include "vk/Framebuffer.h"
#include "vk/HostImage.h"
#include "vk/Image.h"
#include "vk/Result.h"
#include "vk/SwapchainImage.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

namespace vyn::comp {

namespace {

// Records a barrier for a single image, with no global memory or buffer barriers.
void pipelineBarrier(VkCommandBuffer commands, VkPipelineStageFlags sourceStages,
                     VkPipelineStageFlags destinationStages, const VkImageMemoryBarrier& barrier) {
    vkCmdPipelineBarrier(commands, sourceStages, destinationStages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

}  // namespace

// A rate of zero or below selects snapshot mode, where a frame is drawn per request and time moves
// by the step given to advanceFrame. A positive rate fixes the step instead: 50 gives 0.02 s of
// frame time per frame, however long the frame takes to render. The initial callback does nothing,
// which suits the first frame that run requests by itself.
Offscreen::Offscreen(std::shared_ptr<vk::Device> device, int width, int height, int frameRate)
    : device(std::move(device)),
      renderWidth(width),
      renderHeight(height),
      timer(std::make_shared<FrameTimer>(frameRate)),
      framebuffer(std::make_shared<vk::Framebuffer>(this->device)),
      renderSync(std::make_unique<RenderSync>(this->device)),
      commandPool(std::make_shared<vk::CommandPool>(this->device)),
      snapShotMode(frameRate <= 0),
      frameRate(frameRate),
      deltaTime(frameRate >= 1 ? 1.0 / frameRate : 0.0),
      snapShotCallback([](size_t) {}) {}

Offscreen::~Offscreen() {
    // A std::thread that is still joinable when destroyed terminates the process, so the rule also
    // holds in builds where the assertion is compiled out.
    assert(!renderThread.joinable() && "stop() the Offscreen renderer before destroying it");
    destroy();
}

std::shared_ptr<Canvas> Offscreen::canvas() const { return framebuffer->canvas(); }

bool Offscreen::create(size_t requested) {
    if (renderWidth < 1 || renderHeight < 1) {
        spdlog::error("Offscreen got invalid size width: {}, height: {}; both must be at least 1.", renderWidth,
                      renderHeight);
        return false;
    }
    const VkExtent2D limit = device->maxRenderExtent();
    if (static_cast<uint32_t>(renderWidth) > limit.width || static_cast<uint32_t>(renderHeight) > limit.height) {
        spdlog::error("Offscreen size {}x{} is above the device's limit of {}x{}.", renderWidth, renderHeight,
                      limit.width, limit.height);
        return false;
    }
    imageCount = requested < 2 ? 2 : requested;
    spdlog::info("creating Offscreen renderer with {} images.", imageCount);

    if (!framebuffer->create(renderWidth, renderHeight, imageCount)) {
        spdlog::error("Offscreen failed to create framebuffer of width: {}, height: {}, images: {}", renderWidth,
                      renderHeight, imageCount);
        return false;
    }
    if (!renderSync->create(imageCount, false)) {
        spdlog::error("Offscreen faild to create the render synchronization primitives.");
        return false;
    }
    for (size_t i = 0; i < imageCount; ++i) {
        auto image = std::make_shared<vk::HostImage>(device);
        if (!image->create(static_cast<uint32_t>(renderWidth), static_cast<uint32_t>(renderHeight))) {
            spdlog::error("Offscreen failed to create {} readback images.", imageCount);
            return false;
        }
        readbackImages.push_back(std::move(image));
    }
    bufferPool = std::make_unique<av::BufferPool>(renderWidth, renderHeight);

    blitReadback = !copyReadbackForced;
    VkFormatProperties properties = {};
    vkGetPhysicalDeviceFormatProperties(device->physicalDevice(), framebuffer->format(), &properties);
    if (!(properties.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT)) {
        spdlog::warn("Offscreen swapchain surface doesn't support blit source, readback will be slow.");
        blitReadback = false;
    }
    vkGetPhysicalDeviceFormatProperties(device->physicalDevice(), readbackImages[0]->format(), &properties);
    if (!(properties.linearTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
        spdlog::warn("Offscreen readback image format doesn't support blit destination, readback will be slow.");
        blitReadback = false;
    }
    spdlog::info("Offscreen reads frames back by {}.", blitReadback ? "blit" : "image copy");

    if (!commandPool->create()) {
        spdlog::error("Offscreen failed to create command pool.");
        return false;
    }
    readbackCommands = std::make_shared<vk::CommandBuffer>(device, commandPool);
    if (!readbackCommands->create(imageCount, true)) {
        spdlog::error("Offscreen failed to create command buffers.");
        return false;
    }
    const VkExtent2D extent = {static_cast<uint32_t>(renderWidth), static_cast<uint32_t>(renderHeight)};
    for (size_t i = 0; i < imageCount; ++i) {
        bool written = blitReadback ? writeBlitCommands(*readbackCommands, i, framebuffer->image(i),
                                                        readbackImages[i]->image(), extent, VK_IMAGE_LAYOUT_GENERAL)
                                    : writeCopyCommands(*readbackCommands, i, framebuffer->image(i),
                                                        readbackImages[i]->image());
        if (!written) {
            spdlog::error("Offscreen failed to create readback command buffers.");
            return false;
        }
    }
    if (!initializeTargets()) {
        spdlog::error("Offscreen failed to clear its framebuffer images.");
        return false;
    }
    return true;
}

// Clears the framebuffer images to opaque black and leaves them in the present layout. The
// recorded copies name that layout as their starting point, so without this step a swapchain blit
// of a slot that has not been rendered would start from the wrong layout and show undefined
// contents.
bool Offscreen::initializeTargets() {
    auto commands = std::make_shared<vk::CommandBuffer>(device, commandPool);
    if (!commands->create(1, true)) {
        return false;
    }
    VkCommandBuffer buffer = commands->buffer(0);
    {
        auto poolLock = commandPool->lock();
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VkResult result = vkBeginCommandBuffer(buffer, &begin);
        if (result != VK_SUCCESS) {
            spdlog::error("Offscreen failed beginning clear command buffer ({}).", vk::resultName(result));
            return false;
        }
        const VkClearColorValue black = {{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (size_t i = 0; i < imageCount; ++i) {
            VkImage image = framebuffer->image(i);
            // The contents are about to be overwritten, so the transition may start from
            // UNDEFINED, the layout a new image has.
            pipelineBarrier(buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            vk::Image::colorBarrier(image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
            vkCmdClearColorImage(buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
            // The layout the canvas's render pass leaves, so that read-backs
            // and swapchain blits of a slot not yet rendered start from it too.
            pipelineBarrier(
                buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                vk::Image::colorBarrier(image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR));
        }
        result = vkEndCommandBuffer(buffer);
        if (result != VK_SUCCESS) {
            spdlog::error("Offscreen failed ending clear command buffer ({}).", vk::resultName(result));
            return false;
        }
    }
    // Main thread, before any loop uses the queue: submit and wait here.
    VkFenceCreateInfo fenceInfo = {};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    VkResult result = vkCreateFence(device->device(), &fenceInfo, nullptr, &fence);
    if (result != VK_SUCCESS) {
        spdlog::error("Offscreen failed to create clear fence ({}).", vk::resultName(result));
        return false;
    }
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &buffer;
    result = vkQueueSubmit(device->graphicsQueue(), 1, &submit, fence);
    if (result == VK_SUCCESS) {
        // The wait also keeps the local command buffer alive until the GPU has finished with it;
        // it is released when this method returns.
        result = vkWaitForFences(device->device(), 1, &fence, VK_TRUE, UINT64_MAX);
    }
    vkDestroyFence(device->device(), fence, nullptr);
    if (result != VK_SUCCESS) {
        spdlog::error("Offscreen failed to clear its images ({}).", vk::resultName(result));
        return false;
    }
    return true;
}

// Read-back without blit support. The region is the render size on both sides, since an image copy
// cannot scale.
bool Offscreen::writeCopyCommands(vk::CommandBuffer& commandBuffers, size_t index, VkImage source,
                                  VkImage destination) {
    const VkExtent2D extent = {static_cast<uint32_t>(renderWidth), static_cast<uint32_t>(renderHeight)};
    return recordFrameCopy(commandBuffers.buffer(index), source, destination, extent, false,
                           VK_IMAGE_LAYOUT_GENERAL);
}

bool Offscreen::writeBlitCommands(vk::CommandBuffer& commandBuffers, size_t index, VkImage source,
                                  VkImage destination, VkExtent2D destinationExtent, VkImageLayout finalLayout) {
    return recordFrameCopy(commandBuffers.buffer(index), source, destination, destinationExtent, true, finalLayout);
}

// Records a complete command buffer that moves one framebuffer image into a destination and puts
// the framebuffer image back in the layout it was found in. finalLayout tells the two uses apart:
// GENERAL for a read-back image that the host maps, the present layout for a swapchain image. The
// pool's lock is held throughout, because recording counts as use of the pool.
bool Offscreen::recordFrameCopy(VkCommandBuffer commands, VkImage source, VkImage destination,
                                VkExtent2D destinationExtent, bool blit, VkImageLayout finalLayout) {
    auto poolLock = commandPool->lock();
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // The buffer is recorded once and submitted many times, and this flag permits a new submission
    // while an earlier one is still pending.
    begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    VkResult result = vkBeginCommandBuffer(commands, &begin);
    if (result != VK_SUCCESS) {
        spdlog::error("Offscreen failed beginning readback command buffer.");
        spdlog::error("vkBeginCommandBuffer returned {}.", vk::resultName(result));
        return false;
    }

    // The source was last written by the canvas's render pass (earlier in
    // this submission, or in an earlier one for swapchain blits), which
    // leaves it in the present layout; a transition from UNDEFINED would let
    // the driver discard the frame.
    pipelineBarrier(commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_PIPELINE_STAGE_TRANSFER_BIT,
                    vk::Image::colorBarrier(source, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                                            VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
    // The destination is overwritten whole: its old contents may go. Host
    // reads of an earlier frame are complete, the slot's fence was waited on.
    pipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    vk::Image::colorBarrier(destination, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));

    const VkImageSubresourceLayers layers = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    const int32_t width = renderWidth;
    const int32_t height = renderHeight;
    if (blit) {
        VkImageBlit region = {};
        region.srcSubresource = layers;
        region.srcOffsets[0] = {0, 0, 0};
        region.srcOffsets[1] = {width, height, 1};
        region.dstSubresource = layers;
        region.dstOffsets[0] = {0, 0, 0};
        // A swapchain whose extent differs from the render size gets the frame
        // scaled to fill it.
        region.dstOffsets[1] = {static_cast<int32_t>(destinationExtent.width),
                                static_cast<int32_t>(destinationExtent.height), 1};
        // For a read-back both extents are equal and nearest filtering takes each pixel as it is.
        // Unlike the copy below, a blit also converts between the source and destination formats.
        vkCmdBlitImage(commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);
    } else {
        // The offsets stay zero, so the whole image is copied. Texels move as raw bits, with no
        // format conversion.
        VkImageCopy region = {};
        region.srcSubresource = layers;
        region.dstSubresource = layers;
        region.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
        vkCmdCopyImage(commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }

    // Back to the present layout, so that every copy out of a framebuffer
    // image finds it there; later rendering into it waits for the copy's reads.
    pipelineBarrier(
        commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
        vk::Image::colorBarrier(source, 0, 0, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR));
    if (finalLayout == VK_IMAGE_LAYOUT_GENERAL) {
        // A read-back image: the host reads it after the slot's fence, in the
        // general layout that host access requires.
        pipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                        vk::Image::colorBarrier(destination, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL));
    } else if (finalLayout != VK_IMAGE_LAYOUT_UNDEFINED) {
        // Nothing later in the queue reads the destination, so no access is named here.
        // Presentation is ordered by the semaphore that the blit submission signals.
        pipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                        vk::Image::colorBarrier(destination, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, finalLayout));
    }

    result = vkEndCommandBuffer(commands);
    if (result != VK_SUCCESS) {
        spdlog::error("Offscreen failed ending readback command buffer.");
        spdlog::error("vkEndCommandBuffer returned {}.", vk::resultName(result));
        return false;
    }
    return true;
}

// Prepares direct display of rendered frames. Commands are recorded for each pair of framebuffer
// and swapchain image, so that a blit request needs no recording: with 2 framebuffer and 3
// swapchain images there are 6 buffers, found as swapchainBlitCommands[slot]->buffer(index). Call
// it after create, which makes the source images, and before the loop starts.
bool Offscreen::supportSwapchain(std::shared_ptr<Swapchain> windowSwapchain,
                                 std::shared_ptr<RenderSync> windowRenderSync) {
    swapchain = std::move(windowSwapchain);
    swapchainRenderSync = std::move(windowRenderSync);
    const auto& images = swapchain->images();
    for (size_t i = 0; i < imageCount; ++i) {
        auto commands = std::make_shared<vk::CommandBuffer>(device, commandPool);
        if (!commands->create(images.size(), true)) {
            spdlog::error("Offscreen failed creating swapchain source blit command buffers.");
            return false;
        }
        for (size_t j = 0; j < images.size(); ++j) {
            if (!writeBlitCommands(*commands, j, framebuffer->image(i), images[j]->image(), images[j]->extent(),
                                   VK_IMAGE_LAYOUT_PRESENT_SRC_KHR)) {
                spdlog::error("Offscreen failed writing swapchain source blit command buffers.");
                return false;
            }
        }
        swapchainBlitCommands.push_back(std::move(commands));
    }
    return true;
}

// Starts the loop on its own thread. The request is set beforehand, so the loop draws a first
// frame without being asked: in snapshot mode exactly one, otherwise the flag stays set and frames
// follow one another.
void Offscreen::run(std::shared_ptr<Compositor> compositor) {
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        renderRequested = true;
    }
    renderThread = std::thread(&Offscreen::threadMain, this, std::move(compositor));
    renderCondition.notify_one();
}

// Runs the same loop on the calling thread and returns when stop is called elsewhere or a frame
// fails. The result tells the two endings apart.
bool Offscreen::runThreadMain(std::shared_ptr<Compositor> compositor) {
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        renderRequested = true;
    }
    renderCondition.notify_one();
    threadMain(std::move(compositor));
    return !failed();
}

void Offscreen::stop() {
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        // Set under the mutex so that the loop cannot test its wait condition, miss the change and
        // then sleep through the notification.
        quit = true;
    }
    renderCondition.notify_one();
    // With runThreadMain there is no thread to join; stop then returns while the loop may still be
    // finishing its frame.
    if (renderThread.joinable()) {
        renderThread.join();
    }
}

// Requests one snapshot frame. A false return means the request was refused and the callback will
// not be called. One request can be pending: a second is refused until the loop has taken the
// first, after which another may be queued even while that frame is still rendering.
bool Offscreen::advanceFrame(double step, SnapShotCallback callback) {
    if (!snapShotMode) {
        spdlog::error("Offscreen got render request but not in snap shot mode.");
        return false;
    }
    // Steps are summed into the frame time, so a single NaN or infinity would spoil the time of
    // the frames that follow. Zero and negative steps pass.
    if (!std::isfinite(step)) {
        spdlog::error("Offscreen got render request with a time step that is not finite, ignoring.");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        if (renderRequested) {
            spdlog::warn("Offscreen detects snapshot render already requested, ignoring");
            return false;
        }
        deltaTime = step;
        snapShotCallback = std::move(callback);
        renderRequested = true;
    }
    renderCondition.notify_one();
    return true;
}

// Asks the loop to show a frame in swapchain image index, which the caller must have acquired
// already. There is room for one request, so a second one made before the loop takes the first is
// dropped with an error.
void Offscreen::requestSwapchainBlit(uint32_t index) {
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        if (swapchainBlitRequested) {
            spdlog::error("Offscreen already had swapchain blit requested.");
            return;
        }
        swapchainBlitRequested = true;
        swapchainImageIndex = index;
    }
    renderCondition.notify_one();
}

// The encoder is first asked about a frame at the next pass of renderFrame through the list, and
// stays listed until its queueEncode returns false.
void Offscreen::addEncoder(std::shared_ptr<av::Encoder> encoder) {
    std::lock_guard<std::mutex> lock(encodersMutex);
    encoders.push_back(std::move(encoder));
}

void Offscreen::threadMain(std::shared_ptr<Compositor> compositor) {
    // Its own render thread, or main's when the server runs the loop there.
    infra::ThreadSignalStack::install();
    spdlog::info("Offscreen render thread starting up.");
    StageManager& stageManager = *compositor->stageManager();
    stageManager.setWakeupCallback([this] {
        {
            std::lock_guard<std::mutex> lock(renderMutex);
            stagingRequested = true;
        }
        renderCondition.notify_one();
    });
    {
        // Uploads staged before the callback was installed (OSC requests and
        // jobs run before the loop starts) woke nobody: submit them first.
        std::lock_guard<std::mutex> lock(renderMutex);
        stagingRequested = true;
    }
    computePrimaries.assign(imageCount, nullptr);
    drawPrimaries.assign(imageCount, nullptr);
    readbackCallbacks.resize(imageCount);

    timer->start();
    size_t slot = 0;
    uint64_t frameNumber = 0;
    double frameTime = 0.0;
    SnapShotCallback iterationCallback;
    while (!quit) {
        bool staging = false;
        bool blit = false;
        bool render = false;
        uint32_t blitImage = 0;
        double step = 0.0;
        {
            std::unique_lock<std::mutex> lock(renderMutex);
            renderCondition.wait(lock, [this] {
                return quit || swapchainBlitRequested || stagingRequested || renderRequested;
            });
            if (quit) {
                break;
            }
            staging = stagingRequested;
            stagingRequested = false;
            step = deltaTime;
            if (swapchainBlitRequested) {
                blit = true;
                blitImage = swapchainImageIndex;
                swapchainBlitRequested = false;
            } else if (renderRequested) {
                render = true;
                if (snapShotMode) {
                    renderRequested = false;
                    deltaTime = 0.0;
                    iterationCallback = std::move(snapShotCallback);
                    snapShotCallback = nullptr;
                }
            }
        }

        if (staging && !stageManager.submitTransferCommands()) {
            spdlog::error("Offscreen failed to submit staged transfers.");
        }
        if (blit) {
            if (!submitSwapchainBlit(slot, blitImage)) {
                frameFailed = true;
            }
            continue;
        }
        if (!render) {
            continue;
        }
        if (!renderFrame(*compositor, slot, frameNumber, frameTime, iterationCallback)) {
            frameFailed = true;
            break;
        }
        iterationCallback = nullptr;
        frameNumber += 1;
        frameTime += step;
        slot = frameNumber % imageCount;
    }

    // Staging from now on wakes nothing: this loop and its mutex may be gone.
    stageManager.setWakeupCallback([] {});
    vkDeviceWaitIdle(device->device());
    spdlog::info("Offscreen render thread terminating.");
}

// Draws one frame in a slot: waits for the slot's last use, hands out the pixels that use read
// back, prepares the compositor, then submits compute (if there is some) and drawing, linked by
// semaphores. A false return ends the loop, since the slot's semaphores may then be left half
// used.
bool Offscreen::renderFrame(Compositor& compositor, size_t slot, uint64_t frameNumber, double frameTime,
                            const SnapShotCallback& callback) {
    renderSync->waitForFrame(slot);
    timer->markFrame();
    // Must come before this frame's submission, which may overwrite the slot's read-back image.
    // Outside snapshot mode pixels therefore arrive one ring length late: with 3 images, those of
    // frame 0 are delivered when frame 3 starts.
    deliverReadbacks(slot);

    if (!compositor.prepareFrame(static_cast<uint32_t>(slot), frameTime)) {
        spdlog::critical("Failed to prepare frame, terminating.");
        return false;
    }
    // The slot keeps its own references, so primaries the compositor has since replaced stay alive
    // until the slot's next wait has shown that the GPU is done with them.
    computePrimaries[slot] = compositor.computePrimary();
    drawPrimaries[slot] = compositor.drawPrimary();

    // The slot's previous draw signalled renderFinished[slot]; its next use
    // waits on it exactly once, so the semaphore is never signalled twice.
    const bool slotUsedBefore = frameNumber >= imageCount;
    VkSemaphore renderFinished = renderSync->renderFinished(slot);
    VkSemaphore computeFinished = renderSync->computeFinished(slot);
    VkSemaphore drawWait = VK_NULL_HANDLE;
    VkPipelineStageFlags drawWaitStage = 0;
    if (computePrimaries[slot]) {
        VkCommandBuffer computeBuffer = computePrimaries[slot]->buffer(slot);
        // The compute pass rewrites the buffers the slot's previous draw read.
        const VkPipelineStageFlags computeWaitStage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        if (slotUsedBefore) {
            submit.waitSemaphoreCount = 1;
            submit.pWaitSemaphores = &renderFinished;
            submit.pWaitDstStageMask = &computeWaitStage;
        }
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &computeBuffer;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &computeFinished;
        // No fence is needed: the draw submission waits for computeFinished, so the draw's fence
        // covers this work too.
        VkResult result = vkQueueSubmit(device->computeQueue(), 1, &submit, VK_NULL_HANDLE);
        if (result != VK_SUCCESS) {
            spdlog::critical("Offscreen failed to submit compute command buffer.");
            spdlog::error("vkQueueSubmit returned {}.", vk::resultName(result));
            return false;
        }
        // Vertex shaders read the compute output: the draw waits from vertex
        // input on.
        drawWait = computeFinished;
        drawWaitStage = VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
    } else if (slotUsedBefore) {
        // Without compute the draw itself uses up the slot's previous signal, and just its colour
        // output has to wait.
        drawWait = renderFinished;
        drawWaitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    }

    frameCallbacks.clear();
    {
        // Held while the encoders are called, so queueEncode must not call addEncoder: the mutex
        // is not recursive.
        std::lock_guard<std::mutex> lock(encodersMutex);
        for (size_t i = 0; i < encoders.size();) {
            SendBuffer sendBuffer;
            // The encoder decides by frame time whether it wants this frame and, if so, fills in
            // sendBuffer. The two results are independent: an encoder can request a last frame and
            // leave the list in the same call.
            const bool keep = encoders[i]->queueEncode(frameTime, frameNumber, sendBuffer);
            if (sendBuffer) {
                frameCallbacks.push_back(std::move(sendBuffer));
            }
            if (keep) {
                ++i;
            } else {
                encoders.erase(encoders.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    VkCommandBuffer drawBuffers[2] = {drawPrimaries[slot]->buffer(slot), VK_NULL_HANDLE};
    uint32_t drawBufferCount = 1;
    // The read-back goes in the same submission, after the drawing, so its first barrier orders it
    // behind the render pass and the slot's fence covers both. Frames that no encoder wants skip
    // the copy.
    if (!frameCallbacks.empty()) {
        drawBuffers[drawBufferCount++] = readbackCommands->buffer(slot);
    }
    // Swapping keeps both vectors' capacity: frames do not allocate.
    readbackCallbacks[slot].swap(frameCallbacks);

    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    if (drawWait != VK_NULL_HANDLE) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &drawWait;
        submit.pWaitDstStageMask = &drawWaitStage;
    }
    submit.commandBufferCount = drawBufferCount;
    submit.pCommandBuffers = drawBuffers;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &renderFinished;
    // Left until just before the submission that signals the fence again. Had it been reset
    // earlier, a failure on the way here would leave a fence that nothing signals, and a later
    // wait on it would hang.
    renderSync->resetFrame(slot);
    VkResult result = vkQueueSubmit(device->graphicsQueue(), 1, &submit, renderSync->fence(slot));
    if (result != VK_SUCCESS) {
        spdlog::error("Offscreen failed to submit command buffer to graphics queue.");
        spdlog::error("vkQueueSubmit returned {} for frame {} of {}x{}.", vk::resultName(result), frameNumber,
                      renderWidth, renderHeight);
        return false;
    }

    // A snapshot is finished before the loop goes on: its pixels reach the encoders first, then
    // the callback gets the frame number. The callback runs on the loop's thread without
    // renderMutex held, so it may itself call advanceFrame for the next frame.
    if (snapShotMode) {
        renderSync->waitForFrame(slot);
        deliverReadbacks(slot);
        if (callback) {
            callback(static_cast<size_t>(frameNumber));
        }
    }
    return true;
}

void Offscreen::deliverReadbacks(size_t slot) {
    std::vector<SendBuffer>& callbacks = readbackCallbacks[slot];
    if (callbacks.empty()) {
        return;
    }
    std::shared_ptr<av::Buffer> buffer = bufferPool->getBuffer();
    if (!buffer) {
        // The pool has logged why; there is nothing to copy into. Each
        // callback still runs, with no buffer, so that its encoder ends as
        // failed and whoever waits for it (a screenshot's client) is answered.
        spdlog::error(
            "Offscreen got no pixel buffer for the read-back of slot {}; telling its {} encoder(s) the "
            "frame failed.",
            slot, callbacks.size());
        for (SendBuffer& callback : callbacks) {
            callback(nullptr);
        }
        callbacks.clear();
        return;
    }
    const vk::HostImage& image = *readbackImages[slot];
    const auto* source = static_cast<const uint8_t*>(image.mappedAddress());
    uint8_t* destination = buffer->data();
    const size_t rowBytes = static_cast<size_t>(renderWidth) * 4;
    const size_t pitch = static_cast<size_t>(image.rowPitch());
    if (pitch == rowBytes) {
        std::memcpy(destination, source, rowBytes * static_cast<size_t>(renderHeight));
    } else {
        // The driver pads linear rows (lavapipe to 64 bytes): copy each row
        // from its real start so that every width reads back exactly.
        for (int y = 0; y < renderHeight; ++y) {
            std::memcpy(destination + static_cast<size_t>(y) * rowBytes, source + static_cast<size_t>(y) * pitch,
                        rowBytes);
        }
    }
    for (SendBuffer& callback : callbacks) {
        callback(buffer);
    }
    callbacks.clear();
}

// Shows a slot's framebuffer image in an acquired swapchain image. Entry 0 of the window's sync
// objects serves every blit, so before the request the acquisition must have been set to signal
// imageAvailable(0), and fence(0) must be unsignalled. No semaphore guards the framebuffer image:
// drawing goes to the same queue, and the recorded barriers order the two.
bool Offscreen::submitSwapchainBlit(size_t slot, uint32_t index) {
    VkCommandBuffer commands = swapchainBlitCommands[slot]->buffer(index);
    VkSemaphore imageAvailable = swapchainRenderSync->imageAvailable(0);
    VkSemaphore renderFinished = swapchainRenderSync->renderFinished(0);
    // The blit writes the swapchain image: it waits for the acquisition
    // before its transfer stage.
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &imageAvailable;
    submit.pWaitDstStageMask = &waitStage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &renderFinished;
    VkResult result = vkQueueSubmit(device->graphicsQueue(), 1, &submit, swapchainRenderSync->fence(0));
    if (result != VK_SUCCESS) {
        spdlog::error("Offscreen failed to submit swapchain blit command buffer to graphics queue.");
        spdlog::error("vkQueueSubmit returned {} for swapchain image {}.", vk::resultName(result), index);
        return false;
    }
    // Passing renderFinished on makes presentation wait for the blit. After a failed submission
    // nothing would signal it, hence the early return above.
    swapchain->present(index, renderFinished);
    return true;
}

// Releases everything create and supportSwapchain made. The loop must have ended, which leaves the
// device idle. Command buffers go before the pool they came from, and the references to the
// window's swapchain and sync objects are dropped first. The destructor calls this too, so it also
// runs after an explicit destroy or a create that failed part way.
void Offscreen::destroy() {
    swapchainRenderSync.reset();
    swapchain.reset();
    swapchainBlitCommands.clear();
    computePrimaries.clear();
    drawPrimaries.clear();
    readbackCallbacks.clear();
    frameCallbacks.clear();
    readbackImages.clear();
    {
        std::lock_guard<std::mutex> lock(encodersMutex);
        encoders.clear();
    }
    readbackCommands.reset();
    bufferPool.reset();
    commandPool->destroy();
    renderSync->destroy();
    framebuffer->destroy();
}

}  // namespace vyn::comp
