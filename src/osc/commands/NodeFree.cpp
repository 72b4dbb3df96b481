/*
 * Gathers the integer arguments into one list, in argument order and with duplicates kept, and
 * gives it to the compositor in a single freeNodes call.
 */
#include "osc/commands/NodeFree.h"

#include "comp/Compositor.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <vector>

namespace vyn::osc::commands {

void NodeFree::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    if (!dispatcher->compositor) {
        spdlog::error("OSC NodeFree has no compositor to free Vynths in.");
        return;
    }
    std::vector<int32_t> nodeIDs;
    for (int32_t p = 0; p < argc; ++p) {
        if (types[p] == 'i') {
            nodeIDs.push_back(argumentInt(argv[p]));
        } else {
            spdlog::warn("OSC NodeFree skipping non-integer type at index {}", p);
        }
    }
    // Also reached when no argument was an integer, so the list can be empty.
    dispatcher->compositor->freeNodes(nodeIDs);
}

}  // namespace vyn::osc::commands
