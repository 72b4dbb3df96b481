#ifndef SRC_INFRA_CRASH_REPORT_H_
#define SRC_INFRA_CRASH_REPORT_H_

#include "infra/crash/Uuid.h"

#include <ctime>
#include <filesystem>

namespace vyn::infra::crash {

// What the database knows of one stored report (its ".meta" file); the
// report text itself is the file at `path`. ReportDatabase.h describes both
// formats.
struct Report {
    Uuid uuid;
    // Seconds since the epoch.
    std::time_t creationTime = 0;
    // The endpoint accepted this report at least once.
    bool uploaded = false;
    // Someone asked for an upload that has not been accepted yet.
    bool uploadExplicitlyRequested = false;
    // Failed attempts since the last request, and when the last one ran.
    int uploadAttempts = 0;
    std::time_t lastUploadAttemptTime = 0;
    std::filesystem::path path;
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_REPORT_H_
