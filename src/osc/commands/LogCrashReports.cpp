#include "osc/commands/LogCrashReports.h"

#include "infra/CrashReporter.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

namespace vyn::osc::commands {

void LogCrashReports::processMessage(int32_t /* argc */, lo_arg** /* argv */, const char* /* types */,
                                     lo_address address) {
    if (dispatcher->crashReporter) {
        // The database is opened for the listing and closed again, so each
        // request sees the reports as they are now.
        dispatcher->crashReporter->logCrashReports();
        dispatcher->crashReporter->closeDatabase();
    } else {
        spdlog::warn("Crash reporting disabled.");
    }
    lo_message reply = lo_message_new();
    lo_message_add_string(reply, "/vyn_logCrashReports");
    dispatcher->respond(address, "/vyn_done", reply);
}

}  // namespace vyn::osc::commands
