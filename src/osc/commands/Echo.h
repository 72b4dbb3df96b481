#ifndef SRC_OSC_COMMANDS_ECHO_H_
#define SRC_OSC_COMMANDS_ECHO_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_echo" b message: sends the OSC message serialised in the blob back to
// the sender, under the message's own address, without running it. A blob
// that holds no OSC message gets an error line and no reply.
class Echo : public Command {
public:
    explicit Echo(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_ECHO_H_
