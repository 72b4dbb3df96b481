// A client for the job runner's crash test: sets up the logger and a
// CrashReporter with a running handler, starts a job runner without a GPU and
// gives it a completion that prints the kernel id of its thread and then
// overflows that thread's stack: a sleep's completion, which runs on a worker,
// or a sync's, which runs on the sync watcher.
//   async_crash_client <handler> <database> <metrics> <worker|watcher>

#include "comp/Async.h"
#include "infra/CrashReporter.h"
#include "infra/Logger.h"
#include "support/SignalStack.h"

#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char* argv[]) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: async_crash_client handler database metrics worker|watcher\n");
        return 2;
    }
    vyn::infra::Logger logger;
    logger.initLogging(2);
    vyn::infra::CrashReporter reporter(argv[1], argv[2], argv[3], "http://127.0.0.1:9/api/dump");
    if (!reporter.openDatabase() || !reporter.startCrashHandler()) {
        fmt::print("crash handler did not start\n");
        return 3;
    }
    reporter.closeDatabase();

    auto runner = std::make_shared<vyn::comp::Async>(nullptr, nullptr, nullptr);
    runner->run(1);
    auto overflow = [] {
        fmt::print("crashing on thread {}\n", static_cast<pid_t>(syscall(SYS_gettid)));
        std::fflush(stdout);
        vyn::test::overflowStack();
    };
    std::string mode = argv[4];
    if (mode == "worker") {
        runner->sleepFor(0, overflow);
    } else if (mode == "watcher") {
        runner->sync(overflow);
    } else {
        return 2;
    }
    // The crash ends the process long before this.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 4;
}
