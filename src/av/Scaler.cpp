/*
 * Converts and scales images through one libswscale context that the object owns. create()
 * translates full-range YUV formats into a plain format plus a range flag and sets up the context;
 * scale() then runs it on each image, and the destructor frees it. create() has to succeed once
 * before scale() is called.
 */
#include "av/Scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cassert>

namespace vyn::av {

namespace {

// The plain twin of a full-range YUV format, and whether it was one.
AVPixelFormat withoutRange(AVPixelFormat format, int& fullRange) {
    // Assumes a full-range format until the default case says otherwise, so each listed case needs
    // only its return.
    fullRange = 1;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        default:
            fullRange = 0;
            return format;
    }
}

}  // namespace

Scaler::~Scaler() {
    sws_freeContext(context);
    context = nullptr;
}

bool Scaler::create(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, int destinationWidth,
                    int destinationHeight, AVPixelFormat destinationFormat) {
    assert(!context && "Scaler::create called twice");
    int sourceFullRange = 0;
    int destinationFullRange = 0;
    AVPixelFormat source = withoutRange(sourceFormat, sourceFullRange);
    AVPixelFormat destination = withoutRange(destinationFormat, destinationFullRange);
    context = sws_getContext(sourceWidth, sourceHeight, source, destinationWidth, destinationHeight, destination,
                             SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!context) {
        return false;
    }
    // The setter replaces all colour settings together, so the current ones are read first and
    // handed back with only the range changed. For RGBA to YUVJ420P the destination range becomes
    // 1, which means full range, and the source keeps the range the library chose.
    if (sourceFullRange || destinationFullRange) {
        int* inverseTable = nullptr;
        int* table = nullptr;
        int sourceRange = 0;
        int destinationRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        sws_getColorspaceDetails(context, &inverseTable, &sourceRange, &table, &destinationRange, &brightness,
                                 &contrast, &saturation);
        sws_setColorspaceDetails(context, inverseTable, sourceFullRange ? 1 : sourceRange, table,
                                 destinationFullRange ? 1 : destinationRange, brightness, contrast, saturation);
    }
    return true;
}

int Scaler::scale(const uint8_t* const source[], const int sourceStrides[], int sourceHeight,
                  uint8_t* const destination[], const int destinationStrides[]) {
    assert(context && "Scaler::scale before a successful create");
    // The slice starts at row 0, so a call hands over the whole image from its top.
    return sws_scale(context, source, sourceStrides, 0, sourceHeight, destination, destinationStrides);
}

}  // namespace vyn::av
