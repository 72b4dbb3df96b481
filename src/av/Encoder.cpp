/*
 * Holds what the kinds of encoder share at the start and end of their life. finishEncode drains
 * the codec, writes the packets still inside it, flushes the muxer and writes the trailer; each
 * stage runs only while valid is still true. Closing the file and calling the completion follow on
 * success and failure alike. The destructor cleans up after encoders that never got that far.
 */
#include "av/Encoder.h"

#include "av/Packet.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cassert>

namespace vyn::av {

Encoder::Encoder(int width, int height, Completion completion)
    : width(width), height(height), completion(std::move(completion)) {
    // The parameter of the same name has been moved from, so only the member can be checked.
    assert(this->completion && "Encoder needs a completion");
}

Encoder::~Encoder() {
    // Must precede avformat_free_context, which does not close pb; avio_closep nulls pb, so a file
    // finishEncode closed is skipped here.
    if (formatContext && formatContext->pb) {
        avio_closep(&formatContext->pb);
    }
    avcodec_free_context(&codecContext);
    avformat_free_context(formatContext);
    formatContext = nullptr;
}

void Encoder::finishEncode(bool valid) {
    assert(!finished && "Encoder::finishEncode runs once");
    finished = true;
    spdlog::debug("Encoder finishing encode, valid: {}", valid);
    if (!codecContext || !formatContext) {
        // No frame can have been encoded without an opened file.
        valid = false;
    }

    if (valid) {
        // Enter draining mode: no frame, only the end of the stream.
        int result = avcodec_send_frame(codecContext, nullptr);
        // AVERROR_EOF means the codec is already draining, so its packets can still be collected.
        if (result < 0 && result != AVERROR_EOF) {
            spdlog::error("Encoder failed flushing encoder.");
            valid = false;
        }
    }
    spdlog::debug("Encoder through avcodec_send_frame flush, valid: {}", valid);

    if (valid) {
        Packet packet;
        if (!packet.create()) {
            valid = false;
        } else {
            int result = avcodec_receive_packet(codecContext, packet.get());
            while (result == 0) {
                packet.get()->stream_index = 0;
                // The muxer may have changed the stream's time base when the header was written.
                av_packet_rescale_ts(packet.get(), codecContext->time_base, formatContext->streams[0]->time_base);
                if (av_write_frame(formatContext, packet.get()) < 0) {
                    spdlog::error("Encoder failed writing a packet during flush.");
                    valid = false;
                    break;
                }
                result = avcodec_receive_packet(codecContext, packet.get());
            }
            if (valid && result != 0 && result != AVERROR_EOF) {
                spdlog::error("Encoder failed receiving flushed packet.");
                valid = false;
            }
        }
    }
    spdlog::debug("Encoder through avcodec_receive_packet flush, valid: {}", valid);

    if (valid) {
        // A muxer without flushing support answers 1, which is the only
        // result this accepts.
        int result = av_write_frame(formatContext, nullptr);
        if (result != 1) {
            spdlog::error("got return of {} on flusing output format.", result);
            valid = false;
        } else if (av_write_trailer(formatContext) != 0) {
            spdlog::error("Encoder failed to write output trailer.");
            valid = false;
        }
    }

    // Closed before the completion runs, so buffered bytes are written out by the time the
    // callback looks at the file.
    if (formatContext && formatContext->pb) {
        avio_closep(&formatContext->pb);
    }
    completion(valid);
}

}  // namespace vyn::av
