#ifndef SRC_OSC_COMMANDS_SCREENSHOT_H_
#define SRC_OSC_COMMANDS_SCREENSHOT_H_

#include "osc/commands/Command.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vyn::av {
class ImageEncoder;
}  // namespace vyn::av

namespace vyn::osc::commands {

// "/vyn_nrt_screenShot" s path, optional s mime type: writes the next frame
// the offscreen renderer renders to an image file. Answers at once
// "/vyn_nrt_screenShot.ready" path T when the file was opened (F, and nothing
// later, when not), and "/vyn_done" "/vyn_nrt_screenShot" path T/F once the
// encode has ended. Without an offscreen renderer, or without a string path,
// it answers "/vyn_done" "/vyn_nrt_screenShot" at once.
//
// The only command with state: the encoders whose file is open and whose
// completion has not yet run, keyed by the serial of their request. The
// table keeps each encoder alive after the renderer has let it go, until
// its completion has run; the renderer's call into the encoder holds its own
// reference for the length of the completion, so the removal there never
// destroys the encoder under its own call.
class ScreenShot : public Command {
public:
    // Each pending screenshot holds its file open until the next frame is
    // rendered; in snapshot mode that may be never. Requests beyond this many
    // are refused (".ready" F).
    static constexpr size_t kMaxPending = 64;

    explicit ScreenShot(Dispatcher* dispatcher);
    // Drops the encoders still pending; their completions never run.
    ~ScreenShot() override;

    // Listener threads and completion threads.
    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;

private:
    // Drops the finished encoder of a request from the table. The offscreen
    // render loop's thread, at the end of the encoder's completion.
    void forgetEncode(uint64_t requestSerial);

    // Request threads take serials and add encoders; the render loop's
    // thread removes them in completions.
    std::mutex mutex;  // guards serial and pendingEncodes
    // A 64-bit key, so that no two requests of a long-running server share one.
    uint64_t serial = 0;
    std::unordered_map<uint64_t, std::shared_ptr<av::ImageEncoder>> pendingEncodes;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_SCREENSHOT_H_
