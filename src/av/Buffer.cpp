/*
 * Wraps one counted FFmpeg block reference: the destructor gives it back, and without a reference
 * data() is null and size() 0.
 */
#include "av/Buffer.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace vyn::av {

Buffer::Buffer(AVBufferRef* reference, int width, int height)
    : reference(reference), pixelWidth(width), pixelHeight(height) {}

Buffer::~Buffer() { av_buffer_unref(&reference); }

uint8_t* Buffer::data() const { return reference ? reference->data : nullptr; }

size_t Buffer::size() const { return reference ? reference->size : 0; }

}  // namespace vyn::av
