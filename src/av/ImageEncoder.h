#ifndef SRC_AV_IMAGEENCODER_H_
#define SRC_AV_IMAGEENCODER_H_

#include "av/Encoder.h"
#include "av/Frame.h"
#include "av/Scaler.h"

namespace vyn::av {

// Writes one rendered RGBA frame to an image file through FFmpeg's "image2"
// muxer. The format follows the file's extension, or the mime type when the
// extension names none; the path is written exactly as named ("%d" and other
// pattern characters are not expanded). Pixels are converted from RGBA when
// the chosen encoder takes another format (JPEG needs YUV, BMP BGRA). PNG
// and TIFF are written with a faster compression than FFmpeg's defaults; the
// pixels in the file are the same.
// An image encoder takes exactly one frame and then calls its completion.
class ImageEncoder : public Encoder {
public:
    // width and height must be those of the Buffers the offscreen renderer
    // delivers; completion must not be empty.
    ImageEncoder(int width, int height, Completion completion);
    ~ImageEncoder() override;

    // Request thread, once. False after one error line when the size is not
    // usable, no encoder fits the name and mime type, or the file cannot be
    // opened; the completion then never runs.
    bool createFile(const std::filesystem::path& file, const std::string& mimeType) override;

    // Offscreen render thread. Always false: an image encoder leaves the
    // renderer's list after this one frame.
    bool queueEncode(double time, size_t frameNumber, SendBuffer& sendBuffer) override;

private:
    // The send-buffer function's work: encodes buffer, writes it and ends
    // with finishEncode on every path.
    void encodeBuffer(std::shared_ptr<Buffer> buffer);

    // When the encoder does not take RGBA: the frame it reads, and the
    // conversion into it, both made by createFile so the render thread only
    // converts.
    Scaler scaler;
    Frame converted;
    bool converting = false;
    // createFile succeeded: only then may a frame be encoded.
    bool fileCreated = false;
    bool bufferSent = false;
};

}  // namespace vyn::av

#endif  // SRC_AV_IMAGEENCODER_H_
