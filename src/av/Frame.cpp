#include "av/Frame.h"

#include "av/Buffer.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cassert>

namespace vyn::av {

Frame::~Frame() {
    av_frame_free(&frame);
    buffer.reset();
}

bool Frame::create() {
    assert(!frame && "Frame::create called twice");
    frame = av_frame_alloc();
    return frame != nullptr;
}

bool Frame::createFromBuffer(std::shared_ptr<Buffer> source) {
    assert(!frame && "Frame::createFromBuffer called twice");
    assert(source && source->bufferReference() && "Frame::createFromBuffer needs a buffer");
    frame = av_frame_alloc();
    if (!frame) {
        spdlog::error("Frame failed to create AVFrame");
        return false;
    }
    // The frame's own reference keeps the block out of the pool while the
    // encoder may still hold the frame, whatever happens to the Buffer.
    frame->buf[0] = av_buffer_ref(source->bufferReference());
    if (!frame->buf[0]) {
        spdlog::error("Frame failed to reference buffer of {}x{} pixels", source->width(), source->height());
        av_frame_free(&frame);
        return false;
    }
    buffer = std::move(source);
    frame->data[0] = buffer->data();
    frame->extended_data = frame->data;
    frame->linesize[0] = buffer->width() * 4;
    frame->width = buffer->width();
    frame->height = buffer->height();
    frame->format = AV_PIX_FMT_RGBA;
    return true;
}

}  // namespace vyn::av
