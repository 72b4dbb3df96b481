#ifndef SRC_AV_IMAGESIZE_H_
#define SRC_AV_IMAGESIZE_H_

#include <cstdint>
#include <limits>

namespace vyn::av {

// Whether FFmpeg's codecs and scaler take an image of width x height pixels:
// both positive and within the bound FFmpeg sets for every image (which also
// keeps width x 4 and the byte size of one RGBA image within an int). Checked
// here, silently, so that a bad size gets this system's own log line and
// nothing is allocated for it.
inline bool isUsableImageSize(int width, int height) {
    return width > 0 && height > 0 &&
           (static_cast<int64_t>(width) + 128) * (static_cast<int64_t>(height) + 128) <
               std::numeric_limits<int>::max() / 8;
}

}  // namespace vyn::av

#endif  // SRC_AV_IMAGESIZE_H_
