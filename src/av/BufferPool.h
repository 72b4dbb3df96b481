#ifndef SRC_AV_BUFFERPOOL_H_
#define SRC_AV_BUFFERPOOL_H_

#include <memory>

struct AVBufferPool;

namespace vyn::av {

class Buffer;

// A pool of frame-sized blocks of width x height RGBA pixels, so that every
// read-back frame reuses a block instead of allocating one. Blocks handed out
// stay valid after the pool is destroyed, until their last reference goes.
class BufferPool {
public:
    // Sets up the pool. A size of 0 or less, or one whose width x height x 4
    // bytes reach 2^31, logs "failed to create BufferPool." and leaves the pool
    // null; the object then only answers getBuffer with an empty reference.
    BufferPool(int width, int height);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // Offscreen render thread. A block of the pool's size in a new Buffer for
    // the caller to fill; an empty reference after an error line when the pool
    // gives nothing.
    std::shared_ptr<Buffer> getBuffer();

private:
    AVBufferPool* pool = nullptr;
    int width;
    int height;
};

}  // namespace vyn::av

#endif  // SRC_AV_BUFFERPOOL_H_
