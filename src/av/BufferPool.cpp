#include "av/BufferPool.h"

#include "av/Buffer.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/buffer.h>
}

#include <cstdint>
#include <limits>

namespace vyn::av {

BufferPool::BufferPool(int width, int height) : width(width), height(height) {
    // The block size must be a positive int; check before FFmpeg sees it
    // (width x height fits in 64 bits for any two ints, x 4 need not).
    if (width > 0 && height > 0 && static_cast<int64_t>(width) * height <= std::numeric_limits<int>::max() / 4) {
        pool = av_buffer_pool_init(static_cast<size_t>(width) * height * 4, nullptr);
    }
    if (!pool) {
        spdlog::error("failed to create BufferPool.");
    }
}

BufferPool::~BufferPool() {
    // Blocks still referenced are freed by FFmpeg when their last reference
    // goes, and the pool itself with the last of them.
    av_buffer_pool_uninit(&pool);
}

std::shared_ptr<Buffer> BufferPool::getBuffer() {
    AVBufferRef* reference = pool ? av_buffer_pool_get(pool) : nullptr;
    if (!reference) {
        spdlog::error("BufferPool failed to create buffer.");
        return {};
    }
    return std::make_shared<Buffer>(reference, width, height);
}

}  // namespace vyn::av
