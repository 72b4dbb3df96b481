#ifndef SRC_INFRA_CRASH_HANDLER_H_
#define SRC_INFRA_CRASH_HANDLER_H_

#include "infra/crash/Protocol.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vyn::infra::crash {

class Metrics;
class ReportDatabase;
class Uploader;

// The crash handler process's work: it serves one client's report requests
// (Protocol.h), writes each report into the database, runs the uploader, and
// ends when the client is gone.
//
// A report (<uuid>.crash) is text in sections of "key: value" lines:
//   [report]       format: 1, uuid, created (seconds since the epoch),
//                  kind (crash | dump), pid, tid, signal (number and name,
//                  0 none for a dump), code (si_code), address (si_addr)
//   [annotations]  one line per annotation, "program: ruzorodu" and so on
//   [registers]    the thread's general registers, "rip: 0x...", hexadecimal
//   [stack]        frame 0 is the instruction pointer; the frames after it
//                  are the words on the thread's stack, innermost first, that
//                  point into executable mappings (candidate return
//                  addresses, at most 64): "<index> 0x<address>
//                  <module>+0x<offset from the module's load address>"
//   [modules]      the process's /proc/<pid>/maps at the time of the report
class Handler {
public:
    struct Options {
        std::filesystem::path database;
        std::filesystem::path metrics;
        std::string url;
        std::vector<std::pair<std::string, std::string>> annotations;
        pid_t clientPid = -1;
        int channelFd = -1;
    };

    explicit Handler(Options options);
    ~Handler();

    // Opens the database and the metrics, starts the uploader, and tells the
    // client it is ready. False, after a log line, when the database or the
    // metrics directory cannot be used.
    bool create();

    // Serves requests until the client's socket closes or the client process
    // is gone; then stops the uploader.
    void run();

private:
    // senderPid: the process that sent the request, as the kernel tells it;
    // the client itself, or a child it forked without exec.
    void serveRequest(const ReportRequest& request, pid_t senderPid, int answerFd);
    std::string composeReport(const ReportRequest& request, pid_t pid, const std::string& uuid,
                              std::time_t created) const;
    bool clientAlive() const;

    Options options;
    std::unique_ptr<ReportDatabase> database;
    // Shared with the uploader, which counts into the same file.
    std::shared_ptr<Metrics> metrics;
    std::unique_ptr<Uploader> uploader;
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_HANDLER_H_
