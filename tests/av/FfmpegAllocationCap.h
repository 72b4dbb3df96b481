#ifndef TESTS_AV_FFMPEGALLOCATIONCAP_H_
#define TESTS_AV_FFMPEGALLOCATIONCAP_H_

#include <cstddef>

namespace vyn::test {

// While it lives, FFmpeg's own allocator (av_malloc and all that use it, the
// pixel buffer pool among them) refuses every request above maxBytes, as it
// does when memory runs out; afterwards FFmpeg's default cap of INT_MAX
// bytes holds again. The cap is process-wide: keep other FFmpeg work of more
// than maxBytes out of its lifetime.
class FfmpegAllocationCap {
public:
    explicit FfmpegAllocationCap(size_t maxBytes);
    ~FfmpegAllocationCap();
    FfmpegAllocationCap(const FfmpegAllocationCap&) = delete;
    FfmpegAllocationCap& operator=(const FfmpegAllocationCap&) = delete;
};

}  // namespace vyn::test

#endif  // TESTS_AV_FFMPEGALLOCATIONCAP_H_
