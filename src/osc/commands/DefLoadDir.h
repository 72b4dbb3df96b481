#ifndef SRC_OSC_COMMANDS_DEFLOADDIR_H_
#define SRC_OSC_COMMANDS_DEFLOADDIR_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_d_loadDir": loads the VynthDefs of every ".yaml" file of a directory
// on a job runner worker. Arguments: s directory path, optional b completion
// message. When the load has ended (whatever its outcome) the completion
// message runs as if the sender had sent it, then the sender gets "/vyn_done".
// A request without its path, or with a completion blob that is no OSC message,
// loads nothing and is answered with "/vyn_done" at once.
class DefLoadDir : public Command {
public:
    explicit DefLoadDir(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_DEFLOADDIR_H_
