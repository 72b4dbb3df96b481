#ifndef SRC_OSC_COMMANDS_NODEFREE_H_
#define SRC_OSC_COMMANDS_NODEFREE_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_n_free": removes Vynths. Arguments: any number of i node IDs; other
// arguments are skipped with a warning. No reply.
class NodeFree : public Command {
public:
    explicit NodeFree(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_NODEFREE_H_
