#ifndef SRC_INFRA_CRASH_METRICS_H_
#define SRC_INFRA_CRASH_METRICS_H_

#include <filesystem>
#include <mutex>

namespace vyn::infra::crash {

// The crash handler's counters, kept in <metrics directory>/handler.metrics
// as "key: value" lines (reports-written, uploads-accepted, uploads-failed)
// and rewritten through a temporary file after every change. The counts
// start from the file's values, so they add up across handler runs.
class Metrics {
public:
    explicit Metrics(std::filesystem::path directory);

    // Makes the directory private to the user and reads earlier counts.
    bool create();

    // Any handler thread.
    void reportWritten();
    void uploadAccepted();
    void uploadFailed();

private:
    void save();

    std::filesystem::path directory;
    // Guards the counters and the file.
    std::mutex countersMutex;
    long long reportsWritten = 0;
    long long uploadsAccepted = 0;
    long long uploadsFailed = 0;
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_METRICS_H_
