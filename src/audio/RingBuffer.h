#ifndef SRC_AUDIO_RINGBUFFER_H_
#define SRC_AUDIO_RINGBUFFER_H_

#include <atomic>
#include <cstddef>

namespace vyn::audio {

// Lock-free ring of float samples between exactly one writer thread and
// exactly one reader thread, laid over storage that the caller owns. Only the
// writer moves the write position and only the reader moves the read
// position; each publishes its position with release order after touching the
// samples and reads the other's with acquire order, so samples are never seen
// before they are written nor overwritten before they are read. Neither side
// allocates, locks or blocks, so the writer may run on a real-time audio
// thread.
class RingBuffer {
public:
    RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Lays the ring over storage of elementCount floats and empties it. The
    // count must be a power of two (positions wrap with a mask); false
    // otherwise, and the ring stays unusable. Call before either side runs.
    bool initialize(float* storage, size_t elementCount);

    // Writer only: how many samples fit without overwriting unread ones.
    size_t writeAvailable() const;

    // Writer only: copies min(count, writeAvailable()) samples in order and
    // returns how many. Never touches the read position.
    size_t write(const float* samples, size_t count);

    // Reader only: how many samples are written and not yet read.
    size_t readAvailable() const;

    // Reader only: copies min(count, readAvailable()) of the oldest samples
    // into destination and returns how many.
    size_t read(float* destination, size_t count);

    // Reader only: drops min(count, readAvailable()) of the oldest samples and
    // returns how many.
    size_t advanceRead(size_t count);

    size_t capacity() const { return size; }

private:
    // Copies count samples starting at ring position `from` out of the ring,
    // in up to two pieces around the end of the storage.
    void copyOut(size_t from, float* destination, size_t count) const;

    float* elements = nullptr;
    size_t size = 0;
    size_t mask = 0;
    // Positions count every sample ever written or read and are masked only
    // to index; their difference is the fill level. A 64-bit count does not
    // wrap in the life of a process. Kept on separate cache lines so the two
    // threads do not contend for one line.
    alignas(64) std::atomic<size_t> writePosition{0};
    alignas(64) std::atomic<size_t> readPosition{0};
};

}  // namespace vyn::audio

#endif  // SRC_AUDIO_RINGBUFFER_H_
