#ifndef SRC_OSC_COMMANDS_VYNVERSION_H_
#define SRC_OSC_COMMANDS_VYNVERSION_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_version": answers "/vyn_version.reply" with the program name, the
// major, minor and patch numbers, the branch and the short revision.
// Arguments are ignored.
class VynVersion : public Command {
public:
    explicit VynVersion(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_VYNVERSION_H_
