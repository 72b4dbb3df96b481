#ifndef SRC_AV_DECODER_H_
#define SRC_AV_DECODER_H_

#include <filesystem>
#include <string>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVIOContext;

namespace vyn::av {

// A reader of one media file with FFmpeg: holds the demuxer and decoder of the
// opened file and the size of its image. Used for one file only, by one
// thread (a job-runner worker); several decoders may run at once.
class Decoder {
public:
    // Frees the decoder context and closes the file, whichever exists, and
    // every file the demuxer opened and left open.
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

    // avformat_open_input into formatContext, with the demuxer's opening and
    // closing of files passed through this decoder, so that a file the
    // demuxer leaves open on one of its failure paths (FFmpeg 5.1's image
    // demuxer does, for an empty file without an image extension) is closed
    // with the decoder. FFmpeg's result: 0 on success, else negative with
    // formatContext null.
    int openInput(const std::string& url, const AVInputFormat* format, AVDictionary** options);

    // Named apart from the accessors width() and height().
    int imageWidth = 0;
    int imageHeight = 0;
    AVCodecContext* codecContext = nullptr;
    AVFormatContext* formatContext = nullptr;
    // Described by FFmpeg, not owned.
    const AVCodec* codec = nullptr;

private:
    using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
    using IoClose = int (*)(AVFormatContext*, AVIOContext*);
    static int openTracked(AVFormatContext* context, AVIOContext** file, const char* url, int flags,
                           AVDictionary** options);
    static int closeTracked(AVFormatContext* context, AVIOContext* file);

    // FFmpeg's own opening and closing, which the tracked ones call.
    IoOpen defaultOpen = nullptr;
    IoClose defaultClose = nullptr;
    // The files the demuxer opened and has not closed yet.
    std::vector<AVIOContext*> openFiles;
};

}  // namespace vyn::av

#endif  // SRC_AV_DECODER_H_
