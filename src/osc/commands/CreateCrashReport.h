#ifndef SRC_OSC_COMMANDS_CREATECRASHREPORT_H_
#define SRC_OSC_COMMANDS_CREATECRASHREPORT_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_createCrashReport": has the crash handler write a report of the
// running server, which goes on. No reply. Arguments are ignored.
// Without crash reporting the warning "Crash reporting disabled." replaces
// the crash reporter's work; the reply stays as it is.
class CreateCrashReport : public Command {
public:
    explicit CreateCrashReport(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_CREATECRASHREPORT_H_
