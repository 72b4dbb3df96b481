#ifndef SRC_AV_ENCODER_H_
#define SRC_AV_ENCODER_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVOutputFormat;

namespace vyn::av {

class Buffer;

// What the offscreen renderer sees of a writer of rendered frames: each
// rendered frame it asks queueEncode for a function that takes the frame's
// read-back pixels, and calls that function on its render thread once the
// pixels are there. Holds the FFmpeg encoder and muxer state shared by its
// kinds. Hold encoders by shared_ptr: the function handed out keeps its
// encoder alive until it has run and been dropped, so the completion may drop
// every other reference.
class Encoder : public std::enable_shared_from_this<Encoder> {
public:
    // Receives true when the image was encoded, written and the file finished
    // without an error. Runs on the offscreen render thread.
    using Completion = std::function<void(bool valid)>;
    // Receives the read-back pixels of one frame, width x height RGBA, or an
    // empty reference when the renderer could not get a buffer for them; the
    // encoder then ends as failed.
    using SendBuffer = std::function<void(std::shared_ptr<Buffer>)>;

    // Closes the output file if finishEncode has not, frees the contexts. The
    // completion is destroyed uncalled when no frame was sent.
    virtual ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Chooses the format and codec for file and mimeType (which may be empty)
    // and opens the file. Called once, before the encoder is handed to the
    // offscreen renderer, on the thread of the request.
    virtual bool createFile(const std::filesystem::path& file, const std::string& mimeType) = 0;

    // Offscreen render thread, once per rendered frame while registered: sets
    // sendBuffer to the function that takes this frame's pixels and returns
    // whether the encoder stays registered for the following frame.
    virtual bool queueEncode(double time, size_t frameNumber, SendBuffer& sendBuffer) = 0;

protected:
    // completion must not be empty.
    Encoder(int width, int height, Completion completion);

    // Flushes encoder and muxer when valid, closes the file and calls the
    // completion with the final flag. Runs once per encoder.
    void finishEncode(bool valid);

    int width;
    int height;
    Completion completion;
    const AVOutputFormat* outputFormat = nullptr;
    const AVCodec* codec = nullptr;
    AVCodecContext* codecContext = nullptr;
    // With its output I/O context once the file is open.
    AVFormatContext* formatContext = nullptr;

private:
    bool finished = false;
};

}  // namespace vyn::av

#endif  // SRC_AV_ENCODER_H_
