#ifndef SRC_OSC_COMMANDS_ADVANCEFRAME_H_
#define SRC_OSC_COMMANDS_ADVANCEFRAME_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_nrt_advanceFrame" i numerator, i denominator: asks the snapshot
// renderer for one frame, after which its clock moves on by numerator /
// denominator seconds, and answers "/vyn_done" "/vyn_nrt_advanceFrame" once
// the frame has been rendered. Refused, with the same "/vyn_done" at once,
// outside snapshot mode, for other argument types and for a zero
// denominator (the clock would stay infinite or undefined for good). A
// request made while another is still pending is dropped by the renderer
// and never answered.
class AdvanceFrame : public Command {
public:
    explicit AdvanceFrame(Dispatcher* dispatcher) : Command(dispatcher) {}

    // Listener threads and completion threads.
    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_ADVANCEFRAME_H_
