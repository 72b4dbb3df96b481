#include "infra/CrashReporter.h"

#include "infra/ThreadSignalStack.h"
#include "infra/Version.h"
#include "infra/crash/Client.h"
#include "infra/crash/ReportDatabase.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <map>
#include <system_error>
#include <vector>

#ifndef VYN_CRASH_UPLOAD_URL
#error "VYN_CRASH_UPLOAD_URL comes from the build (VYN_CRASH_UPLOAD_HOST)."
#endif

namespace vyn::infra {

namespace fs = std::filesystem;
using crash::ReportDatabase;

namespace {

constexpr const char* kPendingListError = "Failed to enumerate pending reports in the crash database.";
constexpr const char* kCompletedListError = "Failed to enumerate complete reports in the crash database.";

}  // namespace

const char* const CrashReporter::kDefaultUploadUrl = VYN_CRASH_UPLOAD_URL;

// Stores the settings and creates an idle client. Nothing is opened or started until the methods
// below are called.
CrashReporter::CrashReporter(fs::path handlerPath, fs::path databasePath, fs::path metricsPath, std::string uploadUrl)
    : handlerPath(std::move(handlerPath)),
      databasePath(std::move(databasePath)),
      metricsPath(std::move(metricsPath)),
      uploadUrl(std::move(uploadUrl)),
      client(std::make_unique<crash::Client>()) {}

// Fixes the release order, client before database, independently of how the members are declared.
// No lock is taken, so no other thread may still be using the reporter.
CrashReporter::~CrashReporter() {
    client.reset();
    database.reset();
}

// Returns a reporter in every case, so crash reporting trouble never stops the server from
// starting. The pointer does not reveal whether the handler runs; only the log does.
std::shared_ptr<CrashReporter> CrashReporter::startForServer(const std::string& handlerPathOption,
                                                             const fs::path& quarkRoot) {
    auto reporter =
        std::make_shared<CrashReporter>(handlerPathOption, quarkRoot / ".crash_reports", quarkRoot / ".crash_metrics");
    std::error_code error;
    // The error_code overload reports a bad path without throwing. This only establishes that
    // something exists there; whether it can be run as a handler shows when startCrashHandler is
    // called.
    fs::file_status status = fs::status(handlerPathOption, error);
    if (error || !fs::exists(status)) {
        spdlog::warn("Invalid path '{}' to Crashpad handler executable, disabling crash reporting.", handlerPathOption);
        return reporter;
    }
    if (!reporter->openDatabase()) {
        spdlog::warn("Failed to open crash database, continuing without crash telemetry.");
        return reporter;
    }
    spdlog::info("Opened crash report database at {}.", (quarkRoot / ".crash_reports").string());
    if (!reporter->startCrashHandler()) {
        spdlog::warn("Failed to start crash handler, continuing without crash telemetry.");
        return reporter;
    }
    // A negative count means the database could not be read. Zero needs no message of its own
    // here, because the listing has already logged what it found.
    int waiting = reporter->logCrashReports();
    if (waiting < 0) {
        spdlog::warn("Failed to read crash reports from the database.");
    } else if (waiting > 0) {
        spdlog::warn("There are {} Vynalux Server crash reports available for upload.", waiting);
    }
    reporter->closeDatabase();
    return reporter;
}

bool CrashReporter::openDatabase() {
    std::lock_guard<std::mutex> lock(reporterMutex);
    return openDatabaseLocked();
}

// Requires reporterMutex to be held. Methods that already own the lock must call this instead of
// openDatabase, since std::mutex is not recursive and locking it again on the same thread is
// undefined. An open database is kept, so repeated calls are cheap.
bool CrashReporter::openDatabaseLocked() {
    if (database) {
        return true;
    }
    database = ReportDatabase::initialize(databasePath);
    if (!database) {
        spdlog::error("CrashReporter failed to open or create crash database.");
        return false;
    }
    return true;
}

void CrashReporter::closeDatabase() {
    std::lock_guard<std::mutex> lock(reporterMutex);
    database.reset();
}

bool CrashReporter::startCrashHandler() {
    std::lock_guard<std::mutex> lock(reporterMutex);
    // The thread that starts the handler (main's) gets its spare stack like
    // every thread the server starts.
    ThreadSignalStack::install();
    std::map<std::string, std::string> annotations = {
        {"program", "ruzorodu"},
        {"version", fmt::format("{}.{}.{}", Version::kMajor, Version::kMinor, Version::kPatch)},
        {"commit", Version::kRevision},
        {"branch", Version::kBranch},
    };
    if (client->startHandler(handlerPath, databasePath, metricsPath, uploadUrl, annotations)) {
        return true;
    }
    if (client->timedOut()) {
        spdlog::warn("CrashReporter stopped the crash handler {}, which did not report ready within {} seconds.",
                     handlerPath.string(), std::chrono::duration<double>(crash::Client::kReadyTimeout).count());
    }
    return false;
}

void CrashReporter::dumpWithoutCrash() {
    std::lock_guard<std::mutex> lock(reporterMutex);
    spdlog::info("generating linux minidump without crash.");
    // The context is captured in this function's own frame and stays on its stack, so it remains
    // valid for the whole dump call.
    ucontext_t context;
    VYN_CRASH_CAPTURE_CONTEXT(&context);
    crash::Client::dumpWithoutCrash(context);
}

int CrashReporter::logCrashReports() {
    std::lock_guard<std::mutex> lock(reporterMutex);
    return logCrashReportsLocked();
}

// Requires reporterMutex to be held. Returns -1 on failure, otherwise the number of reports not
// yet uploaded: every pending one plus each completed one whose uploaded flag is unset. With 2
// pending and 3 completed, of which 1 is uploaded, it logs 5 reports and returns 2 + 2 = 4.
int CrashReporter::logCrashReportsLocked() {
    if (!openDatabaseLocked()) {
        return -1;
    }
    std::vector<crash::Report> pending;
    if (database->getPendingReports(pending) != ReportDatabase::OperationStatus::kNoError) {
        spdlog::error(kPendingListError);
        return -1;
    }
    std::vector<crash::Report> completed;
    if (database->getCompletedReports(completed) != ReportDatabase::OperationStatus::kNoError) {
        spdlog::error(kCompletedListError);
        return -1;
    }
    size_t total = pending.size() + completed.size();
    if (total == 0) {
        spdlog::info("Crash reports database contains no reports.");
        return 0;
    }
    spdlog::info("Crash report database contains {} reports:", total);
    for (const crash::Report& report : pending) {
        logReport(report);
    }
    int waiting = static_cast<int>(pending.size());
    for (const crash::Report& report : completed) {
        logReport(report);
        if (!report.uploaded) {
            ++waiting;
        }
    }
    return waiting;
}

void CrashReporter::logReport(const crash::Report& report) {
    char timeText[128] = {};
    std::tm local = {};
    std::time_t created = report.creationTime;
    // localtime_r fills a caller-owned struct, unlike localtime with its shared static one. If the
    // conversion fails, the zero-filled buffer is logged as an empty time and the report still
    // gets its line.
    if (localtime_r(&created, &local) != nullptr) {
        std::strftime(timeText, sizeof(timeText), "%a %d %b %H:%M:%S %Y", &local);
    }
    spdlog::info("    id: {}, on: {}, uploaded: {}", report.uuid.toString(), timeText, report.uploaded ? "yes" : "no");
}

bool CrashReporter::uploadCrashReport(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(reporterMutex);
    if (!openDatabaseLocked()) {
        return false;
    }
    crash::Uuid wanted;
    if (!wanted.initializeFromString(uuid)) {
        spdlog::error("Failed to parse crash report UUID string {}.", uuid);
        return false;
    }
    std::vector<crash::Report> reports;
    if (database->getPendingReports(reports) != ReportDatabase::OperationStatus::kNoError) {
        spdlog::error(kPendingListError);
        return false;
    }
    bool found = false;
    for (const crash::Report& report : reports) {
        found = found || report.uuid == wanted;
    }
    // Completed reports are read only when the pending ones hold no match. The same vector is
    // reused, which is harmless even if old entries remain, as none of them equals the wanted
    // UUID.
    if (!found) {
        if (database->getCompletedReports(reports) != ReportDatabase::OperationStatus::kNoError) {
            spdlog::error(kCompletedListError);
            return false;
        }
        for (const crash::Report& report : reports) {
            found = found || report.uuid == wanted;
        }
    }
    if (!found) {
        spdlog::error("Crash report UUID {} not found.", uuid);
        return false;
    }
    spdlog::info("Requesting upload for crash report UUID {}.", uuid);
    if (database->requestUpload(wanted) != ReportDatabase::OperationStatus::kNoError) {
        spdlog::error("Failed requesting upload for crash report UUID {}.", uuid);
        return false;
    }
    return true;
}

// Stops at the first failure, and requests made before it stay in place. An empty database, or one
// where everything is uploaded, counts as success.
bool CrashReporter::uploadAllCrashReports() {
    std::lock_guard<std::mutex> lock(reporterMutex);
    if (!openDatabaseLocked()) {
        return false;
    }
    // The first pass (false) handles pending reports, the second (true) completed ones. Each pass
    // has its own vector, so pending entries are not requested again in the second.
    for (bool completed : {false, true}) {
        std::vector<crash::Report> reports;
        ReportDatabase::OperationStatus status =
            completed ? database->getCompletedReports(reports) : database->getPendingReports(reports);
        if (status != ReportDatabase::OperationStatus::kNoError) {
            spdlog::error(completed ? kCompletedListError : kPendingListError);
            return false;
        }
        for (const crash::Report& report : reports) {
            if (report.uploaded) {
                continue;
            }
            std::string uuid = report.uuid.toString();
            spdlog::info("Requesting upload for crash report UUID {}.", uuid);
            if (database->requestUpload(report.uuid) != ReportDatabase::OperationStatus::kNoError) {
                spdlog::error("Failed requesting upload for crash report UUID {}.", uuid);
                return false;
            }
        }
    }
    return true;
}

}  // namespace vyn::infra
