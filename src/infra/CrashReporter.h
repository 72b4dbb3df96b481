#ifndef SRC_INFRA_CRASHREPORTER_H_
#define SRC_INFRA_CRASHREPORTER_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace vyn::infra {

namespace crash {
class Client;
class ReportDatabase;
struct Report;
}  // namespace crash

// The server's crash-report client: the report database under the quark root,
// the out-of-process crash handler (started with the server's annotations and
// upload endpoint), the listing of stored reports in the log, upload requests
// and dumps of the running server.
//
// Used by main on the main thread at start-up, then by the crash-report OSC
// commands on the listener threads; every public operation holds
// reporterMutex for its whole run and calls only unlocked private steps, so
// no operation locks twice.
class CrashReporter {
public:
    // The build's crash upload endpoint ("http://<VYN_CRASH_UPLOAD_HOST>/api/dump").
    static const char* const kDefaultUploadUrl;

    // Stores the paths; the database stays closed. uploadUrl is the handler's
    // upload endpoint (tests give their own).
    CrashReporter(std::filesystem::path handlerPath, std::filesystem::path databasePath,
                  std::filesystem::path metricsPath, std::string uploadUrl = kDefaultUploadUrl);
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // main's crash-reporting step at start-up: makes the reporter for the
    // handler path option and the quark root's ".crash_reports" and
    // ".crash_metrics", checks the handler path, opens the database, starts
    // the handler and logs the reports waiting for upload; each failure is a
    // warning and ends the step early. Returns the reporter in every case.
    static std::shared_ptr<CrashReporter> startForServer(const std::string& handlerPathOption,
                                                         const std::filesystem::path& quarkRoot);

    // Opens (creating when missing) the database unless it is open. False,
    // after "CrashReporter failed to open or create crash database.", when
    // it cannot be opened.
    // Main thread at start-up, OSC threads afterwards.
    bool openDatabase();
    // Closes the database; nothing when closed. Main thread, OSC threads.
    void closeDatabase();
    // Starts the crash handler process and waits until it is ready; the
    // kit's result. A handler that does not report ready in time is stopped,
    // with a warning; that is the only line logged. Gives the calling thread
    // its alternate signal stack. Main thread.
    bool startCrashHandler();
    // Asks the handler for a report of the running server and waits until it
    // is written; the server goes on. OSC threads.
    void dumpWithoutCrash();
    // Logs the stored reports; the number waiting for upload, -1 on failure.
    // Leaves the database open. Main thread, OSC threads.
    int logCrashReports();
    // Logs one report line. Any thread.
    static void logReport(const crash::Report& report);
    // Requests the upload of the report with that UUID text; the handler
    // uploads it. Leaves the database open. OSC threads.
    bool uploadCrashReport(const std::string& uuid);
    // Requests the upload of every report not yet uploaded. Leaves the
    // database open. OSC threads.
    bool uploadAllCrashReports();

private:
    bool openDatabaseLocked();
    int logCrashReportsLocked();

    std::filesystem::path handlerPath;
    std::filesystem::path databasePath;
    std::filesystem::path metricsPath;
    std::string uploadUrl;
    // Guards database and client.
    std::mutex reporterMutex;
    // Null while closed.
    std::unique_ptr<crash::ReportDatabase> database;
    std::unique_ptr<crash::Client> client;
};

}  // namespace vyn::infra

#endif  // SRC_INFRA_CRASHREPORTER_H_
