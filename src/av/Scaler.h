#ifndef SRC_AV_SCALER_H_
#define SRC_AV_SCALER_H_

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>

struct SwsContext;

namespace vyn::av {

// Owns one libswscale context that converts and scales images with bicubic
// filtering. Full-range ("J") YUV formats are given to the library as their
// plain YUV twins with the full range set explicitly, which is what those
// deprecated formats mean and keeps the library from warning about them.
class Scaler {
public:
    Scaler() = default;
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;

    // False, with no message, when libswscale cannot convert between the two
    // (a size of 0 or less, an unsupported format).
    bool create(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, int destinationWidth,
                int destinationHeight, AVPixelFormat destinationFormat);

    // Scales source rows 0 to sourceHeight into destination; returns the
    // number of rows written, 0 or less on failure.
    int scale(const uint8_t* const source[], const int sourceStrides[], int sourceHeight, uint8_t* const destination[],
              const int destinationStrides[]);

private:
    SwsContext* context = nullptr;
};

}  // namespace vyn::av

#endif  // SRC_AV_SCALER_H_
