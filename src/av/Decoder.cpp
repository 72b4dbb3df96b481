#include "av/Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace vyn::av {

Decoder::~Decoder() {
    avcodec_free_context(&codecContext);
    if (formatContext) {
        // The input's own file is closed by FFmpeg directly, not through
        // closeTracked.
        AVIOContext* input = formatContext->pb;
        openFiles.erase(std::remove(openFiles.begin(), openFiles.end(), input), openFiles.end());
    }
    // Frees the context and closes the file; leaves the pointer null. Files
    // the demuxer closes on the way leave openFiles through closeTracked.
    avformat_close_input(&formatContext);
    // What is left, the demuxer lost track of.
    for (AVIOContext* file : openFiles) {
        avio_close(file);
    }
    openFiles.clear();
}

int Decoder::openInput(const std::string& url, const AVInputFormat* format, AVDictionary** options) {
    assert(!formatContext && "Decoder::openInput called twice");
    formatContext = avformat_alloc_context();
    if (!formatContext) {
        return AVERROR(ENOMEM);
    }
    defaultOpen = formatContext->io_open;
    defaultClose = formatContext->io_close2;
    // Without FFmpeg's own pair to pass on to, its defaults stay in place.
    if (defaultOpen && defaultClose) {
        formatContext->opaque = this;
        formatContext->io_open = &Decoder::openTracked;
        formatContext->io_close2 = &Decoder::closeTracked;
    }
    const int result = avformat_open_input(&formatContext, url.c_str(), format, options);
    if (result != 0) {
        // FFmpeg has freed the context and closed the input's own file, the
        // only one opened before the demuxer reads: none is left to close.
        openFiles.clear();
    }
    return result;
}

int Decoder::openTracked(AVFormatContext* context, AVIOContext** file, const char* url, int flags,
                         AVDictionary** options) {
    // Nested contexts that FFmpeg makes for the demuxer share opaque.
    auto* decoder = static_cast<Decoder*>(context->opaque);
    const int result = decoder->defaultOpen(context, file, url, flags, options);
    if (result >= 0 && *file) {
        decoder->openFiles.push_back(*file);
    }
    return result;
}

int Decoder::closeTracked(AVFormatContext* context, AVIOContext* file) {
    auto* decoder = static_cast<Decoder*>(context->opaque);
    std::vector<AVIOContext*>& files = decoder->openFiles;
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
    return decoder->defaultClose(context, file);
}

}  // namespace vyn::av
