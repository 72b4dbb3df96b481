#include "av/ImageDecoder.h"

#include "av/FileUrl.h"
#include "av/ImageSize.h"
#include "av/Frame.h"
#include "av/Packet.h"
#include "av/Scaler.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cassert>
#include <system_error>

namespace vyn::av {

bool ImageDecoder::openFile(const std::filesystem::path& file) {
    assert(!formatContext && "ImageDecoder::openFile called twice");
    const std::string fileText = file.string();

    // The image demuxer only opens the file when it reads the first packet, so
    // a missing file or a directory would pass for an image without size;
    // anything but a regular file (a FIFO could block the worker for good)
    // fails here.
    std::error_code error;
    const AVInputFormat* inputFormat = av_find_input_format("image2");
    if (!inputFormat || !std::filesystem::is_regular_file(file, error)) {
        spdlog::error("ImageDecoder failed to open file {}", fileText);
        return false;
    }

    // Read the file under exactly its name, not as an image-sequence pattern.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "pattern_type", "none", 0);
    const std::string url = fileUrl(file);
    int result = openInput(url, inputFormat, &options);
    av_dict_free(&options);
    if (result != 0) {
        spdlog::error("ImageDecoder failed to open file {}", fileText);
        return false;
    }

    if (avformat_find_stream_info(formatContext, nullptr) != 0) {
        spdlog::error("ImageDecoder failed to read stream info for file {}", fileText);
        return false;
    }

    // A file that is not an image in the format its name says still yields a
    // stream, but one without a size: that is no decodable image either.
    int stream = av_find_best_stream(formatContext, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || formatContext->streams[stream]->codecpar->width <= 0 ||
        formatContext->streams[stream]->codecpar->height <= 0) {
        spdlog::error("ImageDecoder unable to find decodeable image stream in file {}", fileText);
        return false;
    }

    codecContext = avcodec_alloc_context3(codec);
    if (!codecContext) {
        spdlog::error("ImageDecoder failed to allocate the codec context for file {}", fileText);
        return false;
    }
    if (avcodec_parameters_to_context(codecContext, formatContext->streams[stream]->codecpar) < 0) {
        spdlog::error("ImageDecoder failed to copy codec parameters to codec context for file {}", fileText);
        return false;
    }
    if (avcodec_open2(codecContext, codec, nullptr) < 0) {
        spdlog::error("ImageDecoder failed to open decoder for file {}", fileText);
        return false;
    }

    imageWidth = codecContext->width;
    imageHeight = codecContext->height;
    return true;
}

bool ImageDecoder::extractImageTo(uint8_t* destination, int width, int height) {
    assert(codecContext && "ImageDecoder::extractImageTo needs an opened file");
    assert(destination && "ImageDecoder::extractImageTo needs a destination");
    // Checked before anything is read or allocated; also keeps width x 4,
    // the destination's line size, within an int.
    if (!isUsableImageSize(width, height)) {
        spdlog::error("ImageDecoder cannot extract an image of {}x{} pixels.", width, height);
        return false;
    }

    Packet packet;
    if (!packet.create()) {
        spdlog::error("ImageDecoder unable to create packet.");
        return false;
    }
    if (av_read_frame(formatContext, packet.get()) < 0) {
        spdlog::error("ImageDecoder unable to read packet.");
        return false;
    }
    if (avcodec_send_packet(codecContext, packet.get()) < 0) {
        spdlog::error("ImageDecoder unable to decode packet.");
        return false;
    }
    Frame frame;
    if (!frame.create()) {
        spdlog::error("ImageDecoder failed to create Frame.");
        return false;
    }
    if (avcodec_receive_frame(codecContext, frame.get()) < 0) {
        spdlog::error("ImageDecoder failed to decode image.");
        return false;
    }

    // Scale from the decoded frame's own size and format: they describe the
    // planes being read, even should the file have changed since it was
    // probed.
    const AVFrame* decoded = frame.get();
    Scaler scaler;
    if (!scaler.create(decoded->width, decoded->height, static_cast<AVPixelFormat>(decoded->format), width, height,
                       AV_PIX_FMT_RGBA)) {
        return false;
    }
    uint8_t* planes[4] = {destination, nullptr, nullptr, nullptr};
    int strides[4] = {width * 4, 0, 0, 0};
    return scaler.scale(decoded->data, decoded->linesize, decoded->height, planes, strides) > 0;
}

}  // namespace vyn::av
