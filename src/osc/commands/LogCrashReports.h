#ifndef SRC_OSC_COMMANDS_LOGCRASHREPORTS_H_
#define SRC_OSC_COMMANDS_LOGCRASHREPORTS_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_logCrashReports": lists the stored crash reports in the log, then
// answers "/vyn_done" with "/vyn_logCrashReports". Arguments are ignored.
// Without crash reporting the warning "Crash reporting disabled." replaces
// the crash reporter's work; the reply stays as it is.
class LogCrashReports : public Command {
public:
    explicit LogCrashReports(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_LOGCRASHREPORTS_H_
