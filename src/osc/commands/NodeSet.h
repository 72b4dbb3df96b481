#ifndef SRC_OSC_COMMANDS_NODESET_H_
#define SRC_OSC_COMMANDS_NODESET_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_n_set": sets parameters of a running Vynth. Arguments: i node ID, then
// control pairs (s name or i index, then an f or i value). Items that cannot be
// used are skipped with a warning; no reply.
class NodeSet : public Command {
public:
    explicit NodeSet(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_NODESET_H_
