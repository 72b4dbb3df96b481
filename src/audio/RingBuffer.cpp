#include "audio/RingBuffer.h"

#include <algorithm>
#include <cstring>

namespace vyn::audio {

bool RingBuffer::initialize(float* storage, size_t elementCount) {
    elements = nullptr;
    size = 0;
    mask = 0;
    writePosition.store(0, std::memory_order_relaxed);
    readPosition.store(0, std::memory_order_relaxed);
    if (storage == nullptr || elementCount == 0 || (elementCount & (elementCount - 1)) != 0) {
        return false;
    }
    elements = storage;
    size = elementCount;
    mask = elementCount - 1;
    return true;
}

size_t RingBuffer::writeAvailable() const {
    // Acquire pairs with the reader's release: the reader is done with the
    // slots it has given back before the writer may fill them again.
    size_t read = readPosition.load(std::memory_order_acquire);
    size_t written = writePosition.load(std::memory_order_relaxed);
    return size - (written - read);
}

size_t RingBuffer::write(const float* samples, size_t count) {
    count = std::min(count, writeAvailable());
    if (count == 0) {
        return 0;
    }
    size_t written = writePosition.load(std::memory_order_relaxed);
    size_t start = written & mask;
    size_t first = std::min(count, size - start);
    std::memcpy(elements + start, samples, first * sizeof(float));
    std::memcpy(elements, samples + first, (count - first) * sizeof(float));
    // Release publishes the samples before the position that makes them readable.
    writePosition.store(written + count, std::memory_order_release);
    return count;
}

size_t RingBuffer::readAvailable() const {
    // Acquire pairs with the writer's release: samples below the loaded
    // position are fully written.
    size_t written = writePosition.load(std::memory_order_acquire);
    size_t read = readPosition.load(std::memory_order_relaxed);
    return written - read;
}

void RingBuffer::copyOut(size_t from, float* destination, size_t count) const {
    size_t start = from & mask;
    size_t first = std::min(count, size - start);
    std::memcpy(destination, elements + start, first * sizeof(float));
    std::memcpy(destination + first, elements, (count - first) * sizeof(float));
}

size_t RingBuffer::read(float* destination, size_t count) {
    count = std::min(count, readAvailable());
    if (count == 0) {
        return 0;
    }
    size_t read = readPosition.load(std::memory_order_relaxed);
    copyOut(read, destination, count);
    // Release: the copy out of these slots is complete before the writer may reuse them.
    readPosition.store(read + count, std::memory_order_release);
    return count;
}

size_t RingBuffer::advanceRead(size_t count) {
    count = std::min(count, readAvailable());
    size_t read = readPosition.load(std::memory_order_relaxed);
    readPosition.store(read + count, std::memory_order_release);
    return count;
}

}  // namespace vyn::audio
