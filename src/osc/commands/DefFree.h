#ifndef SRC_OSC_COMMANDS_DEFFREE_H_
#define SRC_OSC_COMMANDS_DEFFREE_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_d_free": forgets VynthDefs by name, in the registry and in the
// compositor; running Vynths keep theirs. Arguments: any number of s names;
// other arguments are skipped with a warning. No reply.
class DefFree : public Command {
public:
    explicit DefFree(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_DEFFREE_H_
