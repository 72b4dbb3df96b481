/*
 * Callers mostly count in frames and the ring counts in single samples, so each transfer here
 * multiplies or divides by the channel count; create() must succeed first.
 */
#include "audio/Ingress.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>

namespace vyn::audio {

// A negative count is clamped to 0, since its cast to size_t would otherwise request a huge
// allocation.
Ingress::Ingress(int channels, int sampleRate)
    : channelCount(channels), rate(sampleRate), storage(static_cast<size_t>(std::max(channels, 0)) * kFrames) {
    assert(channels > 0 && "Ingress needs at least one channel");
}

bool Ingress::create() {
    if (!ring.initialize(storage.data(), storage.size())) {
        spdlog::error("Ingress failed to create ring buffer.");
        return false;
    }
    return true;
}

size_t Ingress::ingestSamples(const float* interleaved, size_t frames) {
    // Only whole frames go in, so a full ring never leaves half a frame that
    // would swap the channels of everything after it.
    size_t channels = static_cast<size_t>(channelCount);
    // With 2 channels, 512 frames offered and 600 samples free, 300 frames fit and 600 samples are
    // written.
    size_t fitting = std::min(frames, ring.writeAvailable() / channels);
    return ring.write(interleaved, fitting * channels);
}

size_t Ingress::availableFrames() const {
    return ring.readAvailable() / static_cast<size_t>(channelCount);
}

void Ingress::discardFrames(size_t frames) {
    assert(frames <= availableFrames() && "discardFrames: more frames than availableFrames()");
    size_t channels = static_cast<size_t>(channelCount);
    // Where assert is compiled out, this clamp keeps the read position from passing the written
    // samples.
    ring.advanceRead(std::min(frames, availableFrames()) * channels);
}

size_t Ingress::extractFrames(float* destination, size_t maxFrames) {
    size_t channels = static_cast<size_t>(channelCount);
    // The destination needs room for maxFrames times channels floats.
    return ring.read(destination, std::min(maxFrames, availableFrames()) * channels);
}

}  // namespace vyn::audio
