/*
 * Takes the node ID from the first argument, lets ControlPairs sort the rest into named and
 * indexed values, and passes both sets to the compositor in one call.
 */
#include "osc/commands/NodeSet.h"

#include "comp/Compositor.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"
#include "osc/commands/ControlPairs.h"

#include <spdlog/spdlog.h>

namespace vyn::osc::commands {

void NodeSet::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    if (argc < 1 || types[0] != 'i') {
        spdlog::error("OSC NodeSet expecting integer VynthID as first argument.");
        return;
    }
    if (!dispatcher->compositor) {
        spdlog::error("OSC NodeSet has no compositor to set parameters in.");
        return;
    }
    int32_t nodeID = argumentInt(argv[0]);

    // After the node ID the pairs start at 1, so an even count leaves half a pair.
    int32_t end = argc;
    // Four arguments give an end of 3, leaving the pair at 1 and 2. A node ID alone leaves an
    // empty range and no warning.
    if (end % 2 == 0) {
        spdlog::warn("OSC NodeSet got uneven pairs of control arguments, ignoring last pair");
        --end;
    }
    ControlPairs pairs = ControlPairs::collect("NodeSet", 1, end, argv, types);
    dispatcher->compositor->setNodeParameters(nodeID, pairs.named, pairs.indexed);
}

}  // namespace vyn::osc::commands
