#ifndef SRC_OSC_COMMANDS_LOGAPPEND_H_
#define SRC_OSC_COMMANDS_LOGAPPEND_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_logAppend" i level, s text: writes "append: <text>" into the log at
// that level (0 trace to 6 off; at 6 nothing is written). No reply.
class LogAppend : public Command {
public:
    explicit LogAppend(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_LOGAPPEND_H_
