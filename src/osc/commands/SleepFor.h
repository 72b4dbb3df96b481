#ifndef SRC_OSC_COMMANDS_SLEEPFOR_H_
#define SRC_OSC_COMMANDS_SLEEPFOR_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_sleepFor" i seconds: answers "/vyn_awake" once a job runner worker
// has slept that long (the job runner clamps long sleeps, and a stop ends
// them without an answer). A missing, non-integer or negative number is
// answered at once, so a client waiting for the wake-up is released.
class SleepFor : public Command {
public:
    explicit SleepFor(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_SLEEPFOR_H_
