#include "osc/commands/DefFree.h"

#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

namespace vyn::osc::commands {

void DefFree::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    if (!dispatcher->archetypes || !dispatcher->compositor) {
        spdlog::error("OSC DefFree has no registry and compositor to free VynthDefs in.");
        return;
    }
    std::vector<std::string> names;
    for (int32_t p = 0; p < argc; ++p) {
        if (types[p] == 's') {
            names.emplace_back(argumentString(argv[p]));
        } else {
            spdlog::warn("OSC DefFree skipping non-string argument at index {}", p);
        }
    }
    // Taken now, so that a load taken before it, still building, does not
    // file what this frees, and one taken after it is left alone.
    const auto ticket = dispatcher->archetypes->vynthDefOrder().take();
    // Both also with an empty list; each reports the names it does not hold.
    dispatcher->archetypes->freeAbstractVynthDefs(names, ticket.get());
    dispatcher->compositor->freeVynthDefs(names, ticket.get());
}

}  // namespace vyn::osc::commands
