#ifndef SRC_OSC_COMMANDS_IMAGEBUFFERALLOCREAD_H_
#define SRC_OSC_COMMANDS_IMAGEBUFFERALLOCREAD_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_ib_allocRead" i imageID, s path, i width, i height, optional b
// completion message: decodes the file on the job runner and uploads it as
// image imageID (a width or height of -1 is derived from the image's aspect).
// Once the read has ended, failed or not, the completion message runs as if
// the sender had sent it, then the sender gets "/vyn_done"
// "/vyn_ib_readImage" imageID. Malformed requests get an error line and no
// reply; a completion blob that holds no message is answered at once.
class ImageBufferAllocRead : public Command {
public:
    explicit ImageBufferAllocRead(Dispatcher* dispatcher) : Command(dispatcher) {}

    // Listener threads and completion threads.
    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_IMAGEBUFFERALLOCREAD_H_
