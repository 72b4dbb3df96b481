#include "osc/commands/DefLoad.h"

#include "comp/Async.h"
#include "infra/Descriptors.h"
#include "osc/Dispatcher.h"
#include "osc/commands/LoadRequest.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

namespace vyn::osc::commands {

void DefLoad::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    static constexpr LoadRequest::Texts kTexts = {
        "OSC DefLoad missing/incorrect file path string argument.",
        "OSC DefLoad failed to extract blob message.",
    };
    if (!dispatcher->async) {
        spdlog::error("OSC DefLoad has no job runner to load with.");
        return;
    }
    std::optional<LoadRequest> request = LoadRequest::read(*dispatcher, kTexts, argc, argv, types, address);
    if (!request) {
        return;
    }
    if (!infra::Descriptors::allow("OSC DefLoad")) {
        // Answered like a load that failed.
        request->completion(-1);
        return;
    }
    dispatcher->async->vynthDefLoadFile(request->text, std::move(request->completion));
}

}  // namespace vyn::osc::commands
