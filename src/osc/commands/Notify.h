#ifndef SRC_OSC_COMMANDS_NOTIFY_H_
#define SRC_OSC_COMMANDS_NOTIFY_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_notify": accepted and ignored; nothing is sent. Arguments are
// ignored.
class Notify : public Command {
public:
    explicit Notify(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_NOTIFY_H_
