#include "osc/commands/DefLoadDir.h"

#include "comp/Async.h"
#include "infra/Descriptors.h"
#include "osc/Dispatcher.h"
#include "osc/commands/LoadRequest.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

namespace vyn::osc::commands {

void DefLoadDir::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    static constexpr LoadRequest::Texts kTexts = {
        "OSC DefLoadDir missing/incorrect directory path string argument.",
        "OSC DefLoadDir failed to extract blob message.",
    };
    if (!dispatcher->async) {
        spdlog::error("OSC DefLoadDir has no job runner to load with.");
        return;
    }
    std::optional<LoadRequest> request = LoadRequest::read(*dispatcher, kTexts, argc, argv, types, address);
    if (!request) {
        return;
    }
    if (!infra::Descriptors::allow("OSC DefLoadDir")) {
        // Answered like a load that failed.
        request->completion(-1);
        return;
    }
    dispatcher->async->vynthDefLoadDirectory(request->text, std::move(request->completion));
}

}  // namespace vyn::osc::commands
