#ifndef SRC_OSC_COMMANDS_LOGLEVEL_H_
#define SRC_OSC_COMMANDS_LOGLEVEL_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_logLevel" i level: sets the console's log level (0 trace to 6 off);
// the warning and error counts go on whatever it is. No reply.
class LogLevel : public Command {
public:
    explicit LogLevel(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_LOGLEVEL_H_
