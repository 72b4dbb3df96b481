#ifndef SRC_OSC_COMMANDS_DUMPOSC_H_
#define SRC_OSC_COMMANDS_DUMPOSC_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_dumpOSC" i flag: turns the logging of every received message on
// (flag not 0) or off (0). No reply.
class DumpOSC : public Command {
public:
    explicit DumpOSC(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_DUMPOSC_H_
