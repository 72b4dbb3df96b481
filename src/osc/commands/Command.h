#ifndef SRC_OSC_COMMANDS_COMMAND_H_
#define SRC_OSC_COMMANDS_COMMAND_H_

#include <lo/lo.h>

#include <cstdint>

namespace vyn::osc {
class Dispatcher;
}  // namespace vyn::osc

namespace vyn::osc::commands {

// One OSC command. Exactly one instance of each command class exists, owned
// by the dispatcher's table, and it serves every request for its name on
// every thread at once (listener threads and completion threads), so a
// command keeps no per-request state outside locals.
class Command {
public:
    explicit Command(Dispatcher* dispatcher) : dispatcher(dispatcher) {}
    virtual ~Command() {}
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Handles one request. types holds argc tags without a leading comma;
    // a command reads an argument only after checking its tag (with the
    // readers of osc/Arguments.h). address is the sender and is valid only
    // during the call: a command that answers later copies it into a shared
    // Address here, before returning (a TCP sender's connection can only be
    // found while its message is handled), and its completion answers with
    // dispatcher->respond(copy->get(), ...).
    virtual void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) = 0;

protected:
    Dispatcher* dispatcher;  // the owner of the table, which outlives the command
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_COMMAND_H_
