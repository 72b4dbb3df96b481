#ifndef SRC_INFRA_CRASH_REPORTDATABASE_H_
#define SRC_INFRA_CRASH_REPORTDATABASE_H_

#include "infra/crash/Report.h"
#include "infra/crash/Uuid.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vyn::infra::crash {

// The on-disk store of crash reports, shared by the server (listing, upload
// requests) and the crash handler process (new reports, upload results).
// Everything is created private to the user (directories 0700, files 0600).
//
// Layout under the database directory:
//   reports/<uuid>.crash  the report text, never changed once in place
//   reports/<uuid>.meta   the report's state; a report exists once this exists
//   new/                  files being written; each is renamed into reports/
//                         when complete, so no reader sees a half-written file
//   lock                  flock()ed around every change of a .meta file, which
//                         both processes may rewrite
//   upload.lock           held by the crash handler that is uploading
//
// A .meta file holds "key: value" lines:
//   uuid: 0f1e2d3c-...            created: <seconds since the epoch>
//   state: pending | completed    uploaded: yes | no
//   upload-requested: yes | no    upload-attempts: <failed attempts since the last request>
//   last-upload-attempt: <seconds since the epoch, 0 for none>
// A new report is pending. An upload request makes any report pending with
// upload-requested; an accepted upload makes it completed and uploaded.
//
// A .crash file holds "key: value" lines in sections; the crash handler
// documents them where it writes them (Handler.h).
//
// Not thread-safe for one object; separate objects (and processes) may work
// on one directory at once.
class ReportDatabase {
public:
    enum class OperationStatus {
        kNoError = 0,
        kReportNotFound,
        kFileSystemError,
    };

    // Opens the database at path, creating the directory and its contents when
    // missing. Null when path is not a directory (a regular file, say) or the
    // layout cannot be made.
    static std::unique_ptr<ReportDatabase> initialize(const std::filesystem::path& path);

    // Reports by state, oldest first (ties by UUID). A .meta file that cannot
    // be read is skipped; a directory that cannot be listed is an error.
    OperationStatus getPendingReports(std::vector<Report>& reports);
    OperationStatus getCompletedReports(std::vector<Report>& reports);

    OperationStatus lookUpReport(const Uuid& uuid, Report& report);

    // Marks the report pending with an upload requested and clears its failed
    // attempts, whether or not it was uploaded before.
    OperationStatus requestUpload(const Uuid& uuid);

    // Stores a new pending report with the given text. The crash handler's.
    OperationStatus writeReport(const Uuid& uuid, const std::string& text, std::time_t creationTime);

    // Records one upload attempt: accepted makes the report completed and
    // uploaded; otherwise it stays as it is with one more failed attempt.
    OperationStatus recordUploadAttempt(const Uuid& uuid, bool accepted, std::time_t when);

    const std::filesystem::path& path() const { return root; }

private:
    explicit ReportDatabase(std::filesystem::path root);

    OperationStatus getReports(bool completed, std::vector<Report>& reports);
    bool readMeta(const std::filesystem::path& metaPath, Report& report, bool& completed) const;
    bool writeMeta(const Report& report, bool completed) const;
    // Writes text to new/<name> and renames it to reports/<name>.
    bool writeAtomically(const std::string& name, const std::string& text) const;
    std::filesystem::path metaPath(const Uuid& uuid) const;

    std::filesystem::path root;
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_REPORTDATABASE_H_
