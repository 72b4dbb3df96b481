#ifndef SRC_AV_DECODER_H_
#define SRC_AV_DECODER_H_

#include <filesystem>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;

namespace vyn::av {

// A reader of one media file with FFmpeg: holds the demuxer and decoder of the
// opened file and the size of its image. Used for one file only, by one
// thread (a job-runner worker); several decoders may run at once.
class Decoder {
public:
    // Frees the decoder context and closes the file, whichever exists.
    virtual ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Opens and probes file; on success width() and height() hold the size
    // of its image. False after one error line; the decoder is then unusable.
    virtual bool openFile(const std::filesystem::path& file) = 0;

    // 0 until openFile succeeds.
    int width() const { return imageWidth; }
    int height() const { return imageHeight; }

protected:
    Decoder() = default;

    // Named apart from the accessors width() and height().
    int imageWidth = 0;
    int imageHeight = 0;
    AVCodecContext* codecContext = nullptr;
    AVFormatContext* formatContext = nullptr;
    // Described by FFmpeg, not owned.
    const AVCodec* codec = nullptr;
};

}  // namespace vyn::av

#endif  // SRC_AV_DECODER_H_
