#include "av/Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vyn::av {

Decoder::~Decoder() {
    avcodec_free_context(&codecContext);
    // Frees the context and closes the file; leaves the pointer null.
    avformat_close_input(&formatContext);
}

}  // namespace vyn::av
