#include "comp/AudioStager.h"

#include "audio/Ingress.h"
#include "comp/StageManager.h"
#include "vk/Buffer.h"
#include "vk/DeviceImage.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cassert>
#include <cstring>

namespace vyn::comp {

namespace {

// Two 32-bit floats per texel.
constexpr size_t kTexelBytes = 2 * sizeof(float);

}  // namespace

AudioStager::AudioStager(std::shared_ptr<audio::Ingress> ingress) : ingress(std::move(ingress)) {}

AudioStager::~AudioStager() {
    destroy();
    ingress.reset();
}

bool AudioStager::createBuffers(std::shared_ptr<vk::Device> device, StageManager& stageManager) {
    assert(ingress && ingress->channels() >= 1 && "AudioStager needs an Ingress of at least one channel");
    stageWidth = static_cast<size_t>(ingress->sampleRate() / 60);
    for (std::shared_ptr<vk::HostBuffer>& buffer : stagingBuffers) {
        buffer = std::make_shared<vk::HostBuffer>(device, vk::Buffer::Kind::kStaging, stageWidth * kTexelBytes);
        if (!buffer->create()) {
            spdlog::error("AudioStager failed to create HostBuffer of {} bytes", stageWidth * kTexelBytes);
            destroy();
            return false;
        }
        std::memset(buffer->mappedAddress(), 0, stageWidth * kTexelBytes);
    }
    audioImage = std::make_shared<vk::DeviceImage>(device, VK_FORMAT_R32G32_SFLOAT);
    if (!audioImage->create(static_cast<uint32_t>(stageWidth), 1)) {
        spdlog::error("AudioStager failed to create DeviceImage of {} pixels wide", stageWidth);
        destroy();
        return false;
    }
    if (!audioImage->createView()) {
        spdlog::error("AudioStager failed to create VkImageView");
        destroy();
        return false;
    }
    if (ingress->channels() != 2) {
        scratch.assign(stageWidth * static_cast<size_t>(ingress->channels()), 0.0f);
    }

    // A fresh image is in the undefined layout, which no frame may sample:
    // upload silence and wait, so the image is in the shader-read layout and
    // all zeros before the compositor files it.
    if (!stageManager.stageImage(stagingBuffers[0], audioImage, [] {}) || !stageManager.submitAndWait()) {
        spdlog::error("AudioStager failed to upload silence into its image");
        destroy();
        return false;
    }
    return true;
}

size_t AudioStager::freeStagingBuffer() {
    for (size_t tried = 0; tried < kStagingBuffers; ++tried) {
        size_t index = (nextStagingBuffer + tried) % kStagingBuffers;
        // The stage manager's batches hold a buffer from its upload until
        // after the work thread has waited for the upload's fence and drops
        // the batch (an acquire-release decrement). Reading that a count of
        // one, then fencing, orders this thread's writes after the GPU's read.
        if (stagingBuffers[index].use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            nextStagingBuffer = (index + 1) % kStagingBuffers;
            return index;
        }
    }
    return kStagingBuffers;
}

void AudioStager::stageAudio(StageManager& stageManager) {
    assert(audioImage && "stageAudio before createBuffers");
    size_t available = ingress->availableFrames();
    if (available > 2 * stageWidth) {
        ingress->discardFrames(available - 2 * stageWidth);
    }
    if (available <= stageWidth) {
        return;
    }
    size_t index = freeStagingBuffer();
    if (index == kStagingBuffers) {
        // Every buffer is still being uploaded from; the backlog is trimmed
        // again next frame.
        return;
    }
    vk::HostBuffer& buffer = *stagingBuffers[index];
    auto* texels = static_cast<float*>(buffer.mappedAddress());
    size_t channels = static_cast<size_t>(ingress->channels());
    if (channels == 2) {
        ingress->extractFrames(texels, stageWidth);
    } else {
        // The buffer holds two floats a frame: never extract more than a
        // stage into it, whatever the channel count.
        size_t frames = ingress->extractFrames(scratch.data(), stageWidth) / channels;
        for (size_t frame = 0; frame < frames; ++frame) {
            const float* samples = &scratch[frame * channels];
            texels[2 * frame] = samples[0];
            texels[2 * frame + 1] = channels == 1 ? samples[0] : samples[1];
        }
    }
    stageManager.stageImage(stagingBuffers[index], audioImage, [] {});
}

void AudioStager::destroy() {
    for (std::shared_ptr<vk::HostBuffer>& buffer : stagingBuffers) {
        buffer.reset();
    }
    audioImage.reset();
    scratch.clear();
}

}  // namespace vyn::comp
