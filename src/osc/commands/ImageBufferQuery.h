#ifndef SRC_OSC_COMMANDS_IMAGEBUFFERQUERY_H_
#define SRC_OSC_COMMANDS_IMAGEBUFFERQUERY_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_ib_query" with any number of i image IDs: answers "/vyn_ib_info"
// with ID, size in bytes, width and height for each, in request order; an
// ID with no image reports 0, -1, -1 (and a warning). A non-integer argument
// voids the whole reply.
class ImageBufferQuery : public Command {
public:
    explicit ImageBufferQuery(Dispatcher* dispatcher) : Command(dispatcher) {}

    // Listener threads and completion threads.
    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_IMAGEBUFFERQUERY_H_
