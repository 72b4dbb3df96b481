#ifndef SRC_AUDIO_INGRESS_H_
#define SRC_AUDIO_INGRESS_H_

#include "audio/RingBuffer.h"

#include <cstddef>
#include <vector>

namespace vyn::audio {

// The audio input between the audio library's callback thread, its only
// writer, and the frame loop, its only reader: a ring of interleaved 32-bit
// float samples holding 8192 frames of `channels` samples each. Positions
// always move by whole frames, so the reader never sees a frame split.
class Ingress {
public:
    static constexpr size_t kFrames = 8192;

    // Allocates the storage; create() lays the ring over it.
    Ingress(int channels, int sampleRate);
    Ingress(const Ingress&) = delete;
    Ingress& operator=(const Ingress&) = delete;

    // Main thread, before the stream starts. False, after one error line,
    // when the ring cannot take channels x 8192 samples (the count must be a
    // power of two, so channels must be 1, 2, 4, ...).
    bool create();

    // Audio thread only. Appends as many whole frames of the block as fit,
    // drops the newest rest, and returns the samples written. Never moves
    // the read position, never allocates, locks or logs.
    size_t ingestSamples(const float* interleaved, size_t frames);

    // Frame loop only: whole frames ready to read.
    size_t availableFrames() const;

    // Frame loop only: drops the oldest frames; frames must not exceed
    // availableFrames() (more is clamped to what is there).
    void discardFrames(size_t frames);

    // Frame loop only: copies min(maxFrames, availableFrames()) of the oldest
    // frames, interleaved, into destination and returns the number of samples
    // (not frames) copied.
    size_t extractFrames(float* destination, size_t maxFrames);

    int channels() const { return channelCount; }
    int sampleRate() const { return rate; }

private:
    // Named apart from the accessors channels() and sampleRate().
    int channelCount;
    int rate;
    RingBuffer ring;
    std::vector<float> storage;
};

}  // namespace vyn::audio

#endif  // SRC_AUDIO_INGRESS_H_
