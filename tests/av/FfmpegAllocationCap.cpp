#include "av/FfmpegAllocationCap.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <climits>

namespace vyn::test {

FfmpegAllocationCap::FfmpegAllocationCap(size_t maxBytes) { av_max_alloc(maxBytes); }

FfmpegAllocationCap::~FfmpegAllocationCap() { av_max_alloc(INT_MAX); }

}  // namespace vyn::test
