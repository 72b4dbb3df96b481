#ifndef SRC_AV_FRAME_H_
#define SRC_AV_FRAME_H_

#include <memory>

struct AVFrame;

namespace vyn::av {

class Buffer;

// Owns one FFmpeg frame: either empty, for a decoder to fill, or laid over the
// pixels of a Buffer, for an encoder to read. Created once and used for one
// decode or encode by one thread.
class Frame {
public:
    Frame() = default;
    // Frees the FFmpeg frame (dropping its own block reference) and releases
    // the Buffer.
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // Allocates an empty frame; false, with no message, when FFmpeg cannot.
    bool create();

    // Allocates the frame and lays it over buffer's RGBA pixels, with a block
    // reference of its own, so the block stays valid while an encoder holds
    // the frame. buffer must not be empty.
    bool createFromBuffer(std::shared_ptr<Buffer> buffer);

    AVFrame* get() const { return frame; }

private:
    std::shared_ptr<Buffer> buffer;
    AVFrame* frame = nullptr;
};

}  // namespace vyn::av

#endif  // SRC_AV_FRAME_H_
