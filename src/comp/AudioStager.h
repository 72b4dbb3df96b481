#ifndef SRC_COMP_AUDIOSTAGER_H_
#define SRC_COMP_AUDIOSTAGER_H_

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace vyn::audio {
class Ingress;
}  // namespace vyn::audio

namespace vyn::vk {
class Device;
class DeviceImage;
class HostBuffer;
}  // namespace vyn::vk

namespace vyn::comp {

class StageManager;

// Turns the audio input into an image that Vynths sample: once per frame it
// takes one sixtieth of a second of the newest input from an Ingress and
// uploads it through the stage manager into a one-row R32G32_SFLOAT image,
// texel x holding audio frame x of the stage, oldest first: the first channel
// in R, the second in G. A mono input fills both components with its one
// channel; of wider inputs the first two channels are staged.
//
// The host writes a staging buffer every frame while the GPU may still copy
// from the one written a frame earlier, so the stager rotates a few staging
// buffers and writes only one that no upload holds any more.
class AudioStager {
public:
    // Staging buffers in rotation: one per upload a frame loop of three
    // images keeps in flight, plus the one being recorded. When all are still
    // held (the GPU or the staging thread's completions lag behind), a frame
    // skips staging instead of waiting, and the image keeps its contents.
    static constexpr size_t kStagingBuffers = 4;

    // Stores the Ingress; no buffer, no image.
    explicit AudioStager(std::shared_ptr<audio::Ingress> ingress);
    ~AudioStager();
    AudioStager(const AudioStager&) = delete;
    AudioStager& operator=(const AudioStager&) = delete;

    // Main thread, before the frame loop starts (it submits on the graphics
    // queue and waits). Makes the staging buffers and the image with its view,
    // sized by the Ingress's rate (rate / 60 frames), and uploads silence into
    // the image, so it is readable, all zeros, from the first frame that
    // samples it. False after an error line.
    bool createBuffers(std::shared_ptr<vk::Device> device, StageManager& stageManager);

    // Frame thread, once per frame (the Ingress's only reader). Keeps at most
    // two stages' worth of input, dropping the oldest, and stages the older
    // one when more than one stage has arrived; otherwise the image keeps its
    // contents. Allocates nothing.
    void stageAudio(StageManager& stageManager);

    // The image the compositor files in its image table; null before createBuffers.
    const std::shared_ptr<vk::DeviceImage>& image() const { return audioImage; }
    // Audio frames per stage, the image's width.
    size_t width() const { return stageWidth; }

    // Drops the staging buffers and the image; uploads still in flight keep
    // theirs. Safe to call twice.
    void destroy();

private:
    // The index of a staging buffer no upload holds, kStagingBuffers when
    // all are in flight.
    size_t freeStagingBuffer();

    std::shared_ptr<audio::Ingress> ingress;
    size_t stageWidth = 0;
    // Shared with the stage manager's batches, which keep a buffer until
    // its upload has finished: a use count of one means the buffer is free.
    std::array<std::shared_ptr<vk::HostBuffer>, kStagingBuffers> stagingBuffers;
    size_t nextStagingBuffer = 0;
    // Shared with the image table and the batches that upload into it.
    std::shared_ptr<vk::DeviceImage> audioImage;
    // Whole interleaved frames of an input of other than two channels, packed
    // into the staging buffer's pairs from here.
    std::vector<float> scratch;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_AUDIOSTAGER_H_
