#ifndef SRC_OSC_COMMANDS_QUIT_H_
#define SRC_OSC_COMMANDS_QUIT_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_quit": ends the frame loop; the sender gets "/vyn_done" when the
// dispatcher stops, unless a later quit request replaced it. Arguments are
// ignored.
class Quit : public Command {
public:
    explicit Quit(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_QUIT_H_
