#ifndef SRC_INFRA_CRASH_UPLOADER_H_
#define SRC_INFRA_CRASH_UPLOADER_H_

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vyn::infra::crash {

class Metrics;
class ReportDatabase;
struct Report;

// The crash handler's upload thread: about once a second it looks for pending
// reports with an upload requested and sends each to the endpoint as an HTTP
// POST of multipart/form-data (fields "uuid" and the report's annotations, and
// the report text as the file "report"). Only an answer with a 2xx status
// marks a report uploaded; any other outcome is logged, counted as a failed
// attempt, and retried after a pause that doubles from 60 s up to an hour.
// Only "http://host[:port]/path" endpoints are supported.
class Uploader {
public:
    Uploader(std::filesystem::path databasePath, std::string url, std::shared_ptr<Metrics> metrics);
    ~Uploader();

    // Starts the thread; false when the endpoint cannot be parsed (uploads
    // are then never attempted, and the handler goes on without them).
    bool start();
    void stop();

    // One POST of body to url; true for a 2xx answer, else false with error
    // set. Exposed for the handler's own use and its tests.
    static bool post(const std::string& url, const std::string& contentType, const std::string& body,
                     std::string& error);

private:
    void threadMain();
    void uploadPending(ReportDatabase& database);
    void uploadPendingLocked(ReportDatabase& database);
    bool uploadReport(const Report& report, std::string& error);

    std::filesystem::path databasePath;
    std::string url;
    // Shared with the handler, which counts reports into the same file.
    std::shared_ptr<Metrics> metrics;
    std::thread thread;
    // Guards quit; the condition wakes the thread to stop.
    std::mutex quitMutex;
    std::condition_variable quitCondition;
    bool quit = false;
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_UPLOADER_H_
