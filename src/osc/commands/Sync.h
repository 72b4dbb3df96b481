#ifndef SRC_OSC_COMMANDS_SYNC_H_
#define SRC_OSC_COMMANDS_SYNC_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_sync" i syncID: answers "/vyn_synced" with the ID once the job
// runner is idle (no job queued or running, no image upload pending), from
// its sync watcher thread. A missing or non-integer ID gets an error line and
// no reply.
class Sync : public Command {
public:
    explicit Sync(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_SYNC_H_
