/*
 * Passes the request to the dispatcher's shared crash reporter; that pointer is empty when crash
 * reporting is off, so it is tested before the call.
 */
#include "osc/commands/CreateCrashReport.h"

#include "infra/CrashReporter.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

namespace vyn::osc::commands {

void CreateCrashReport::processMessage(int32_t /* argc */, lo_arg** /* argv */, const char* /* types */,
                                       lo_address /* address */) {
    if (dispatcher->crashReporter) {
        dispatcher->crashReporter->dumpWithoutCrash();
    } else {
        spdlog::warn("Crash reporting disabled.");
    }
}

}  // namespace vyn::osc::commands
