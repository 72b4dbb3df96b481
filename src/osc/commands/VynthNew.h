#ifndef SRC_OSC_COMMANDS_VYNTHNEW_H_
#define SRC_OSC_COMMANDS_VYNTHNEW_H_

#include "osc/commands/Command.h"

namespace vyn::osc::commands {

// "/vyn_s_new": starts a Vynth of a named VynthDef. Arguments: s VynthDef name,
// i node ID (negative: the compositor picks a server ID), two arguments of any
// type that are never read, then control pairs (s name or i index, then an f or
// i value). Items that cannot be used are skipped with a warning; no reply.
class VynthNew : public Command {
public:
    explicit VynthNew(Dispatcher* dispatcher) : Command(dispatcher) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_VYNTHNEW_H_
