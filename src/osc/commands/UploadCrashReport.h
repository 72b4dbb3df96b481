#ifndef SRC_OSC_COMMANDS_UPLOADCRASHREPORT_H_
#define SRC_OSC_COMMANDS_UPLOADCRASHREPORT_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_uploadCrashReport" s "all" or a report UUID: asks for the upload of
// every stored report not yet uploaded, or of the one named, then answers
// "/vyn_done" with "/vyn_uploadCrashReport". A missing or non-string argument
// gets an error line and no reply.
// Without crash reporting the warning "Crash reporting disabled." replaces
// the crash reporter's work; the reply stays as it is.
class UploadCrashReport : public Command {
public:
    explicit UploadCrashReport(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_UPLOADCRASHREPORT_H_
