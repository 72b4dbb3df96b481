#include "osc/commands/VynthNew.h"

#include "comp/Compositor.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"
#include "osc/commands/ControlPairs.h"

#include <spdlog/spdlog.h>

#include <string>

namespace vyn::osc::commands {

void VynthNew::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    // Two tags compared as two characters: fewer than two arguments fail too.
    if (argc < 2 || types[0] != 's' || types[1] != 'i') {
        spdlog::error("OSC VynthNew got incomplete or incorrect types");
        return;
    }
    if (!dispatcher->compositor) {
        spdlog::error("OSC VynthNew has no compositor to start a Vynth in.");
        return;
    }
    std::string name = argumentString(argv[0]);
    int32_t nodeID = argumentInt(argv[1]);

    // Arguments 2 and 3 are never read, whatever their tags; pairs start at 4.
    int32_t end = argc;
    if (end > 4 && end % 2 == 1) {
        spdlog::warn("OSC VynthNew got uneven pairs of control arguments, ignoring last pair.");
        --end;
    }
    ControlPairs pairs = ControlPairs::collect("VynthNew", 4, end, argv, types);
    // An unknown definition is the compositor's to report.
    dispatcher->compositor->cue(name, nodeID, pairs.named, pairs.indexed);
}

}  // namespace vyn::osc::commands
