#ifndef SRC_OSC_COMMANDS_STATUS_H_
#define SRC_OSC_COMMANDS_STATUS_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_status": answers "/vyn_status.reply" at once with ten values (tags
// iiiiiddidi): the number of Vynths, 1, the number of VynthDefs, the warnings
// and errors logged since start, the graphics memory in use and its budget in
// bytes, the target frame rate, the mean frames per second and 0. Arguments
// are ignored.
class Status : public Command {
public:
    explicit Status(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_STATUS_H_
