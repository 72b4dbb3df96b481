#ifndef SRC_COMP_OFFSCREEN_H_
#define SRC_COMP_OFFSCREEN_H_

#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vyn::av {
class Buffer;
class BufferPool;
class Encoder;
}  // namespace vyn::av

namespace vyn::vk {
class CommandBuffer;
class CommandPool;
class Device;
class Framebuffer;
class HostImage;
}  // namespace vyn::vk

namespace vyn::comp {

class Canvas;
class Compositor;
class FrameTimer;
class RenderSync;
class Swapchain;

// The frame driver that renders into images of its own: without a window on
// the main thread (runThreadMain), with a window on a render thread of its
// own (run) that also copies its frames into the window's swapchain when asked.
//
// Timing: in snapshot mode (frameRate <= 0) frame 0 is rendered at time 0 at
// start and then one frame per accepted advanceFrame, each frame's time being
// the sum of the steps of the requests before it; in fixed-rate mode frames
// run back to back, frame k at time k / frameRate, paced only by the fence of
// the slot being reused (up to numberOfImages frames in flight).
//
// Read-back: a frame that some encoder asked for is copied (by blit, or by
// image copy when the formats do not allow blits) into the slot's host image
// within the frame's own submission, and handed to the encoders' callbacks in
// one pooled pixel buffer once the slot's fence says the frame is complete.
//
// Locks: renderMutex (with renderCondition) guards the request flags, the
// pending time step, the snapshot callback and the setting of quit;
// encodersMutex guards the encoder list. The two are never held together,
// and neither is held while the loop submits, waits, prepares a frame or
// calls encoder and snapshot callbacks. Vulkan objects are used by the loop's
// thread only, apart from create, supportSwapchain and destroy, which run on
// the main thread while no loop runs.
class Offscreen {
public:
    // Receives the number of the frame rendered for an advanceFrame request.
    using SnapShotCallback = std::function<void(size_t frameNumber)>;

    // Main thread. Stores the settings and constructs the members; no Vulkan call.
    Offscreen(std::shared_ptr<vk::Device> device, int width, int height, int frameRate);
    ~Offscreen();
    Offscreen(const Offscreen&) = delete;
    Offscreen& operator=(const Offscreen&) = delete;

    // Main thread, before create: read back by image copy even when the
    // formats allow blits (both paths are tested and measured).
    void forceCopyReadback() { copyReadbackForced = true; }

    // Main thread, once. Makes numberOfImages frame slots (at least 2): the
    // framebuffer and its canvas (every image cleared to opaque black and left
    // in the present layout), the sync objects, the host images and the
    // recorded read-back commands. False after an error line, also for a
    // width or height below 1 or above the device's maxRenderExtent (before
    // any Vulkan object is made).
    bool create(size_t numberOfImages);

    // Main thread, once, after create: keeps the window's swapchain and render
    // sync and records one blit per slot and swapchain image. False after an
    // error line.
    bool supportSwapchain(std::shared_ptr<Swapchain> swapchain, std::shared_ptr<RenderSync> windowRenderSync);

    // Main thread (the window's loop): starts the render thread, which renders
    // frame 0 at once.
    void run(std::shared_ptr<Compositor> compositor);
    // Main thread without a window: runs the render loop here, rendering frame
    // 0 at once, until stop or a frame failure. True when it ended on stop,
    // false after a failed frame (failed() then reads true).
    bool runThreadMain(std::shared_ptr<Compositor> compositor);
    // Any thread (the quit handler without a window, the window's loop with
    // one): asks the loop to end, and joins the render thread when one was
    // started. Never from the render thread itself.
    void stop();

    // Any thread (OSC). Asks for one snapshot frame after which the clock
    // moves on by deltaTime (negative steps move it back); the callback runs
    // on the loop's thread with the frame's number once its read-backs were
    // delivered. False, the callback never called, when not in snapshot mode,
    // when a request is still pending, or when deltaTime is not finite (the
    // clock would stay infinite or undefined for good); each with its line.
    bool advanceFrame(double deltaTime, SnapShotCallback callback);
    // Main thread (the window's loop), after resetting the window's fence 0
    // and acquiring swapchainImageIndex: asks the loop to blit the current
    // slot's image (the one the next frame renders into) into that swapchain
    // image and present it, signalling fence 0.
    void requestSwapchainBlit(uint32_t swapchainImageIndex);
    // Any thread. Offers every following rendered frame to the encoder until
    // its queueEncode returns false.
    void addEncoder(std::shared_ptr<av::Encoder> encoder);

    // Main thread, after the loop has ended (and stop has joined it).
    // Releases the Vulkan objects and the lists; waiting callbacks are dropped
    // uncalled. Safe to call twice or before create.
    void destroy();

    // Any thread. True once a frame (preparation or submission) or a swapchain
    // blit failed; the owner then ends the server with a failure status.
    bool failed() const { return frameFailed.load(); }

    // Shared with the compositor and everything it records against the targets.
    std::shared_ptr<Canvas> canvas() const;
    // Shared with main and the OSC dispatcher (status command).
    const std::shared_ptr<FrameTimer>& frameTimer() const { return timer; }
    int width() const { return renderWidth; }
    int height() const { return renderHeight; }
    bool isSnapShotMode() const { return snapShotMode; }
    size_t numberOfImages() const { return imageCount; }
    bool readbackByBlit() const { return blitReadback; }

private:
    using SendBuffer = std::function<void(std::shared_ptr<av::Buffer>)>;

    void threadMain(std::shared_ptr<Compositor> compositor);
    // Renders frame frameNumber into slot at frameTime; false after a
    // critical or error line (the loop then ends).
    bool renderFrame(Compositor& compositor, size_t slot, uint64_t frameNumber, double frameTime,
                     const SnapShotCallback& snapShotCallback);
    // Clears every framebuffer image to opaque black and leaves it in the
    // present layout, the layout every copy out of it starts from.
    bool initializeTargets();
    // Record into buffer index of commandBuffers the copy of the whole source
    // (in the present layout, where the canvas's render pass leaves it, and
    // returned to it afterwards) into destination. Read-back targets (host
    // images) end in the general layout, visible to the host; swapchain
    // images end in finalLayout.
    bool writeCopyCommands(vk::CommandBuffer& commandBuffers, size_t index, VkImage source, VkImage destination);
    bool writeBlitCommands(vk::CommandBuffer& commandBuffers, size_t index, VkImage source, VkImage destination,
                           VkExtent2D destinationExtent, VkImageLayout finalLayout);
    bool recordFrameCopy(VkCommandBuffer commands, VkImage source, VkImage destination,
                         VkExtent2D destinationExtent, bool blit, VkImageLayout finalLayout);
    // Submits the blit of slot into the swapchain image and presents it; the
    // window's fence 0 is signalled by the blit. False after an error line.
    bool submitSwapchainBlit(size_t slot, uint32_t swapchainImageIndex);
    // Hands the pixels of the slot's last frame to the callbacks waiting for
    // them, copying row by row at the host image's real pitch; when the pool
    // gives no buffer, calls each with an empty one.
    void deliverReadbacks(size_t slot);

    std::shared_ptr<vk::Device> device;
    std::atomic<bool> quit{false};
    size_t imageCount = 0;
    int renderWidth;
    int renderHeight;
    // Shared with main and the OSC dispatcher, which read its statistics.
    std::shared_ptr<FrameTimer> timer;
    // Shared so that its canvas's users may outlive this object's own use.
    std::shared_ptr<vk::Framebuffer> framebuffer;
    std::unique_ptr<RenderSync> renderSync;
    // Shared with the command buffers allocated from it.
    std::shared_ptr<vk::CommandPool> commandPool;
    std::unique_ptr<av::BufferPool> bufferPool;
    // The window's, when its swapchain is fed from here; the window keeps
    // them too and destroys them after this renderer.
    std::shared_ptr<RenderSync> swapchainRenderSync;
    std::shared_ptr<Swapchain> swapchain;
    std::vector<std::shared_ptr<vk::CommandBuffer>> swapchainBlitCommands;
    std::thread renderThread;
    // Per slot: the compositor's primaries its last frame submitted, kept
    // while the device may still run them.
    std::vector<std::shared_ptr<vk::CommandBuffer>> computePrimaries;
    std::vector<std::shared_ptr<vk::CommandBuffer>> drawPrimaries;
    // Per slot: the encoder callbacks waiting for the pixels of its last frame.
    std::vector<std::vector<SendBuffer>> readbackCallbacks;
    // This frame's callbacks, collected before they move to their slot; kept
    // as a member so that its capacity is reused.
    std::vector<SendBuffer> frameCallbacks;
    std::vector<std::shared_ptr<vk::HostImage>> readbackImages;
    bool copyReadbackForced = false;
    bool blitReadback = true;
    std::mutex encodersMutex;
    std::vector<std::shared_ptr<av::Encoder>> encoders;
    std::shared_ptr<vk::CommandBuffer> readbackCommands;
    bool snapShotMode;

    std::mutex renderMutex;
    std::condition_variable renderCondition;
    bool renderRequested = false;
    bool swapchainBlitRequested = false;
    bool stagingRequested = false;
    uint32_t swapchainImageIndex = 0;
    int frameRate;
    double deltaTime;
    SnapShotCallback snapShotCallback;

    std::atomic<bool> frameFailed{false};
};

}  // namespace vyn::comp

#endif  // SRC_COMP_OFFSCREEN_H_
