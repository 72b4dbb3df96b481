#ifndef SRC_AV_IMAGEDECODER_H_
#define SRC_AV_IMAGEDECODER_H_

#include "av/Decoder.h"

#include <cstdint>

namespace vyn::av {

// Reads the first image of a file through FFmpeg's "image2" demuxer (the
// decoder follows the file's extension, or the file's content when the name
// has no image extension) and delivers it as 8-bit RGBA pixels
// scaled with bicubic filtering to a size the caller chooses. The path is read
// exactly as named: "%d" and other pattern characters are not expanded.
class ImageDecoder : public Decoder {
public:
    ImageDecoder() = default;
    ~ImageDecoder() override = default;

    // False after one error line when file is not a regular file, cannot be
    // probed, or holds no image of a usable size.
    bool openFile(const std::filesystem::path& file) override;

    // Decodes the first frame and writes it scaled to width x height RGBA
    // pixels into destination, rows packed (width x 4 bytes each); destination
    // must hold width x height x 4 bytes. Call once, after openFile returned
    // true. False when decoding fails or the size is 0 or less or too large,
    // in which case nothing is written.
    bool extractImageTo(uint8_t* destination, int width, int height);
};

}  // namespace vyn::av

#endif  // SRC_AV_IMAGEDECODER_H_
