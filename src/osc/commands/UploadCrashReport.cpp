#include "osc/commands/UploadCrashReport.h"

#include "infra/CrashReporter.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <string>

namespace vyn::osc::commands {

void UploadCrashReport::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    if (argc < 1 || types[0] != 's') {
        spdlog::error("OSC UploadCrashReport absent or invalid argument in message.");
        return;
    }
    if (dispatcher->crashReporter) {
        // Only the exact word asks for every report; any other text ("ALL",
        // "all ") is taken as a UUID, which the crash reporter checks.
        std::string report = argumentString(argv[0]);
        if (report == "all") {
            dispatcher->crashReporter->uploadAllCrashReports();
        } else {
            dispatcher->crashReporter->uploadCrashReport(report);
        }
        dispatcher->crashReporter->closeDatabase();
    } else {
        spdlog::warn("Crash reporting disabled.");
    }
    lo_message reply = lo_message_new();
    lo_message_add_string(reply, "/vyn_uploadCrashReport");
    dispatcher->respond(address, "/vyn_done", reply);
}

}  // namespace vyn::osc::commands
