#include "av/ImageEncoder.h"

#include "av/Buffer.h"
#include "av/FileUrl.h"
#include "av/ImageSize.h"
#include "av/Packet.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cassert>
#include <cstring>
#include <strings.h>

namespace vyn::av {

namespace {

// The codec that FFmpeg's image muxer would write for this file name, or
// AV_CODEC_ID_NONE when the extension names none. The muxer's own answer for
// an unknown extension is its default codec (JPEG), which would write a
// JPEG under any name; asking with the default cleared tells the two apart.
AVCodecID codecForExtension(const AVOutputFormat* format, const std::string& fileText, const char* mimeType) {
    AVOutputFormat withoutDefault = *format;
    withoutDefault.video_codec = AV_CODEC_ID_NONE;
    return av_guess_codec(&withoutDefault, nullptr, fileText.c_str(), mimeType, AVMEDIA_TYPE_VIDEO);
}

// The first video codec whose registered mime types include mimeType.
AVCodecID codecForMimeType(const std::string& mimeType) {
    for (const AVCodecDescriptor* descriptor = avcodec_descriptor_next(nullptr); descriptor;
         descriptor = avcodec_descriptor_next(descriptor)) {
        if (descriptor->type != AVMEDIA_TYPE_VIDEO || !descriptor->mime_types) {
            continue;
        }
        for (const char* const* type = descriptor->mime_types; *type; ++type) {
            if (strcasecmp(*type, mimeType.c_str()) == 0) {
                return descriptor->id;
            }
        }
    }
    return AV_CODEC_ID_NONE;
}

// RGBA when the encoder takes it, else the format that loses least of RGBA.
AVPixelFormat encoderPixelFormat(const AVCodec* codec) {
    if (!codec->pix_fmts) {
        return AV_PIX_FMT_RGBA;
    }
    for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == AV_PIX_FMT_RGBA) {
            return AV_PIX_FMT_RGBA;
        }
    }
    int loss = 0;
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_RGBA, 1, &loss);
}

// The compression of the lossless codecs whose defaults cost time for nothing
// on rendered frames (measured by bench/av/ImageCodecBenchmark.cpp at
// 800 x 600). FFmpeg's PNG encoder opened without options writes unfiltered
// rows at zlib level 6 and spends most of a busy frame's encode in zlib. Rows
// predicted from the row above ("up") at level 4 are written two to four
// times as fast and are 40% smaller on busy and flat frames. Only a smooth
// diagonal gradient grows, by a tenth (21 KB to 24 KB): level 6 matches its
// unfiltered rows against rows further up, and no filter and level that is
// faster than that on a busy frame keeps such a frame as small. The fastest
// levels (1 to 3) would gain another millisecond or two, for a third to a
// half more bytes on busy and smooth frames.
// TIFF's default PackBits makes busy and smooth frames slightly larger and
// costs more than writing the pixels: uncompressed TIFF is faster on every
// frame and no larger on those (a flat frame grows by 9%). The pixels in the
// file stay the same either way.
void chooseCompression(AVCodecContext& context, AVDictionary** options) {
    switch (context.codec_id) {
    case AV_CODEC_ID_PNG:
        context.compression_level = 4;
        av_dict_set(options, "pred", "up", 0);
        break;
    case AV_CODEC_ID_TIFF:
        av_dict_set(options, "compression_algo", "raw", 0);
        break;
    default:
        break;
    }
}

bool isFullRangeYuv(AVPixelFormat format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

}  // namespace

ImageEncoder::ImageEncoder(int width, int height, Completion completion) : Encoder(width, height, std::move(completion)) {}

ImageEncoder::~ImageEncoder() = default;

bool ImageEncoder::createFile(const std::filesystem::path& file, const std::string& mimeType) {
    assert(!formatContext && "ImageEncoder::createFile called twice");
    const std::string fileText = file.string();
    const char* mime = mimeType.empty() ? nullptr : mimeType.c_str();

    // Sizes first: nothing is allocated for a frame no encoder could take.
    if (!isUsableImageSize(width, height)) {
        spdlog::error("ImageEncoder frame size {}x{} is not usable for file '{}'", width, height, fileText);
        return false;
    }

    outputFormat = av_guess_format("image2", fileText.c_str(), mime);
    if (!outputFormat) {
        spdlog::error("Encoder unable to guess output format for file '{}', mime type '{}'", fileText, mimeType);
        return false;
    }

    // The extension decides; the mime type only when the extension names no
    // image format.
    AVCodecID codecId = codecForExtension(outputFormat, fileText, mime);
    if (codecId == AV_CODEC_ID_NONE && mime) {
        codecId = codecForMimeType(mimeType);
    }
    codec = codecId == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(codecId);
    if (!codec) {
        spdlog::error("Encoder unable to guess codec for file '{}', mime type '{}', output format name '{}'", fileText,
                      mimeType, outputFormat->name);
        return false;
    }
    spdlog::info("Encoder chose output format name '{}', codec name '{}' for file '{}', mime type '{}'",
                 outputFormat->name, codec->name, fileText, mimeType);

    const std::string url = fileUrl(file);
    if (avformat_alloc_output_context2(&formatContext, outputFormat, nullptr, url.c_str()) < 0 || !formatContext) {
        spdlog::error("Encoder failed to allocate output context for file {}", fileText);
        return false;
    }
    // Write the file under exactly its name: without "update" the muxer reads
    // "%d" and the like in it as an image-sequence pattern.
    if (av_opt_set(formatContext->priv_data, "update", "1", 0) < 0) {
        spdlog::error("Encoder failed to allocate output context for file {}", fileText);
        return false;
    }

    codecContext = avcodec_alloc_context3(codec);
    if (!codecContext) {
        spdlog::error("Encoder unable to allocate codec context for codec '{}'", codec->name);
        return false;
    }
    AVPixelFormat pixelFormat = encoderPixelFormat(codec);
    codecContext->width = width;
    codecContext->height = height;
    codecContext->coded_width = width;
    codecContext->coded_height = height;
    codecContext->pix_fmt = pixelFormat;
    codecContext->time_base = AVRational{1, 1};
    if (isFullRangeYuv(pixelFormat)) {
        codecContext->color_range = AVCOL_RANGE_JPEG;
    }
    AVDictionary* options = nullptr;
    chooseCompression(*codecContext, &options);
    const int opened = avcodec_open2(codecContext, codec, &options);
    // The codec takes the options it knows out of the dictionary; one left
    // behind means this FFmpeg writes that codec's default compression.
    if (const AVDictionaryEntry* left = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
        opened >= 0 && left) {
        spdlog::warn("ImageEncoder codec '{}' does not take option '{}'", codec->name, left->key);
    }
    av_dict_free(&options);
    if (opened < 0) {
        spdlog::error("Encoder failed to open codec '{}'", codec->name);
        return false;
    }

    // Set up the conversion before the file exists, so a format that cannot
    // be reached leaves nothing on disk.
    converting = pixelFormat != AV_PIX_FMT_RGBA;
    if (converting) {
        bool made = scaler.create(width, height, AV_PIX_FMT_RGBA, width, height, pixelFormat) && converted.create();
        if (made) {
            AVFrame* frame = converted.get();
            frame->format = pixelFormat;
            frame->width = width;
            frame->height = height;
            frame->color_range = codecContext->color_range;
            made = av_frame_get_buffer(frame, 0) >= 0;
        }
        if (!made) {
            spdlog::error("ImageEncoder failed to set up conversion from rgba to {} for codec '{}'",
                          av_get_pix_fmt_name(pixelFormat), codec->name);
            return false;
        }
    }

    AVStream* stream = avformat_new_stream(formatContext, nullptr);
    if (!stream || avcodec_parameters_from_context(stream->codecpar, codecContext) < 0) {
        spdlog::error("Encoder failed to add a stream for file '{}'", fileText);
        return false;
    }
    stream->time_base = codecContext->time_base;

    if (avio_open(&formatContext->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
        spdlog::error("Encoder failed to open file '{}'", fileText);
        return false;
    }
    if (avformat_write_header(formatContext, nullptr) < 0) {
        spdlog::error("Encoder failed to write header to file '{}'", fileText);
        return false;
    }
    fileCreated = true;
    return true;
}

bool ImageEncoder::queueEncode(double time, size_t frameNumber, SendBuffer& sendBuffer) {
    spdlog::debug("ImageEncoder queuing buffer for render at time {}, frame Number {}", time, frameNumber);
    // The function keeps the encoder alive: its creator drops its reference
    // in the completion, which runs inside the function.
    std::shared_ptr<Encoder> self = weak_from_this().lock();
    assert(self && "hold an ImageEncoder by shared_ptr before queueEncode");
    sendBuffer = [this, self](std::shared_ptr<Buffer> buffer) { encodeBuffer(std::move(buffer)); };
    return false;
}

void ImageEncoder::encodeBuffer(std::shared_ptr<Buffer> buffer) {
    assert(!bufferSent && "an ImageEncoder takes one frame");
    if (bufferSent) {
        return;
    }
    bufferSent = true;
    spdlog::debug("ImageEncoder got callback to encode frame.");

    // A buffer of another size than the codec was opened for would be read
    // past its end.
    Frame frame;
    if (!fileCreated || !buffer || !buffer->data() || buffer->width() != width || buffer->height() != height ||
        buffer->size() < static_cast<size_t>(width) * height * 4 || !frame.createFromBuffer(buffer)) {
        spdlog::error("ImageEncoder failed creating frame.");
        finishEncode(false);
        return;
    }

    AVFrame* input = frame.get();
    if (converting) {
        AVFrame* output = converted.get();
        if (av_frame_make_writable(output) < 0 ||
            scaler.scale(input->data, input->linesize, height, output->data, output->linesize) <= 0) {
            spdlog::error("ImageEncoder failed creating frame.");
            finishEncode(false);
            return;
        }
        input = output;
    }
    // A timestamp only so that the muxer does not warn about a missing one;
    // the file carries no time.
    input->pts = 0;

    if (avcodec_send_frame(codecContext, input) < 0) {
        spdlog::error("ImageEncoder failed encoding image frame.");
        finishEncode(false);
        return;
    }
    spdlog::trace("ImageEncoder through avcodec_send_frame.");

    Packet packet;
    if (!packet.create()) {
        spdlog::error("ImageEncoder failed to allocate packet.");
        finishEncode(false);
        return;
    }
    int result = avcodec_receive_packet(codecContext, packet.get());
    while (result >= 0) {
        spdlog::trace("ImageEncoder through avcodec_receive_packet.");
        packet.get()->stream_index = 0;
        av_packet_rescale_ts(packet.get(), codecContext->time_base, formatContext->streams[0]->time_base);
        if (av_write_frame(formatContext, packet.get()) < 0) {
            spdlog::error("ImageEncoder failed writing frame data.");
            finishEncode(false);
            return;
        }
        spdlog::trace("ImageEncoder through av_write_frame.");
        result = avcodec_receive_packet(codecContext, packet.get());
    }
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        finishEncode(true);
    } else {
        spdlog::error("ImageEncoder failed encoding image data.");
        finishEncode(false);
    }
}

}  // namespace vyn::av
