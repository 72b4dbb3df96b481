/*
 * Queues YAML text carried in the message itself for parsing by the job runner, with the
 * completion that LoadRequest read from the same arguments.
 */
#include "osc/commands/DefReceive.h"

#include "comp/Async.h"
#include "osc/Dispatcher.h"
#include "osc/commands/LoadRequest.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

namespace vyn::osc::commands {

void DefReceive::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    static constexpr LoadRequest::Texts kTexts = {
        "OSC DefReceive missing/incorrect yaml string argument.",
        "OSC DefReceive failed to extract blob message argument.",
    };
    if (!dispatcher->async) {
        spdlog::error("OSC DefReceive has no job runner to load with.");
        return;
    }
    std::optional<LoadRequest> request = LoadRequest::read(*dispatcher, kTexts, argc, argv, types, address);
    // An empty request starts no job. The completion is moved out because the local request is not
    // used again.
    if (request) {
        dispatcher->async->vynthDefParseString(request->text, std::move(request->completion));
    }
}

}  // namespace vyn::osc::commands
