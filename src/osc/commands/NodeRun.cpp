/*
 * Turns the flat argument list into pairs and gives them to the compositor in one setNodeRun call,
 * so a pair of the wrong type costs only itself.
 */
#include "osc/commands/NodeRun.h"

#include "comp/Compositor.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

namespace vyn::osc::commands {

void NodeRun::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    if (!dispatcher->compositor) {
        spdlog::error("OSC NodeRun has no compositor to run Vynths in.");
        return;
    }
    int32_t end = argc;
    // Five arguments give an end of 4: the pairs start at 0 and 2, and the argument at index 4 is
    // dropped.
    if (end % 2 == 1) {
        spdlog::warn("OSC NodeRun got odd number of arguments, ignoring last value.");
        --end;
    }
    comp::Compositor::RunPairs runPairs;
    for (int32_t p = 0; p + 1 < end; p += 2) {
        if (types[p] == 'i' && types[p + 1] == 'i') {
            runPairs.emplace_back(argumentInt(argv[p]), argumentInt(argv[p + 1]));
        } else {
            spdlog::warn("OSC NodeRun got non-integer argument, ignoring pair at index {}", p);
        }
    }
    dispatcher->compositor->setNodeRun(runPairs);
}

}  // namespace vyn::osc::commands
