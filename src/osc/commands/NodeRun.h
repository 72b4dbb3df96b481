#ifndef SRC_OSC_COMMANDS_NODERUN_H_
#define SRC_OSC_COMMANDS_NODERUN_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_n_run": pauses or resumes Vynths. Arguments: pairs of i node ID and
// i run flag (0 pauses, anything else runs). Pairs that are not two integers are
// skipped with a warning; no reply.
class NodeRun : public Command {
public:
    explicit NodeRun(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_NODERUN_H_
