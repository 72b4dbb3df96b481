#ifndef SRC_AV_BUFFER_H_
#define SRC_AV_BUFFER_H_

#include <cstddef>
#include <cstdint>

struct AVBufferRef;

namespace vyn::av {

// One reference to a block of width x height 8-bit RGBA pixels, 4 bytes each,
// rows packed, usually taken from a BufferPool. Handed around by shared_ptr:
// the offscreen renderer gives the same Buffer to every encoder waiting for a
// frame. Dropping the Buffer drops its reference; the block goes back to its
// pool when its last reference (a Frame may hold one more) goes, on whichever
// thread that happens.
class Buffer {
public:
    // Takes over reference.
    Buffer(AVBufferRef* reference, int width, int height);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    uint8_t* data() const;
    // Bytes in the block: width x height x 4 for a block of a BufferPool.
    size_t size() const;
    int width() const { return pixelWidth; }
    int height() const { return pixelHeight; }

    // The block's reference, for a Frame that adds a reference of its own.
    AVBufferRef* bufferReference() const { return reference; }

private:
    AVBufferRef* reference;
    // Named apart from the accessors width() and height().
    int pixelWidth;
    int pixelHeight;
};

}  // namespace vyn::av

#endif  // SRC_AV_BUFFER_H_
