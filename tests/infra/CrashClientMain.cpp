// A client for the crash tests: sets up the logger and a CrashReporter with a
// running handler, then crashes or dumps as its last argument says. Before a
// crash it waits for the file <database>.go, so that the test can first see
// the handler run, and prints the kernel id of the thread about to crash.
// thread-overflow crashes on a thread of its own that overflows its stack.
// child-segv forks a child (no exec) that crashes, waits for it, prints its
// pid and exits normally.
//   crash_test_client <handler> <database> <metrics> <url>
//                     <segv|abort|thread-overflow|child-segv|dump>

#include "infra/CrashReporter.h"
#include "infra/Logger.h"
#include "infra/ThreadSignalStack.h"
#include "support/SignalStack.h"

#include <fmt/format.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Kept out of line and behind a volatile pointer so that the fault is a real
// store to address 0, not something the compiler turned into a trap. The
// null check of the undefined-behaviour sanitizer would report the store and
// exit before the fault, so it is off here.
__attribute__((noinline, no_sanitize("null"))) void writeThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 42;
}

void announceCrash() {
    fmt::print("crashing on thread {}\n", static_cast<pid_t>(syscall(SYS_gettid)));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: crash_test_client handler database metrics url "
                     "segv|abort|thread-overflow|child-segv|dump\n");
        return 2;
    }
    vyn::infra::Logger logger;
    logger.initLogging(2);
    vyn::infra::CrashReporter reporter(argv[1], argv[2], argv[3], argv[4]);
    if (!reporter.openDatabase() || !reporter.startCrashHandler()) {
        fmt::print("crash handler did not start\n");
        return 3;
    }
    reporter.closeDatabase();
    fmt::print("crash handler started\n");
    std::fflush(stdout);

    std::string mode = argv[5];
    if (mode != "dump") {
        std::filesystem::path go = std::string(argv[2]) + ".go";
        for (int tries = 0; tries < 3000 && !std::filesystem::exists(go); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (mode == "segv") {
        announceCrash();
        writeThroughNull();
    } else if (mode == "abort") {
        announceCrash();
        std::abort();
    } else if (mode == "thread-overflow") {
        std::thread overflowing([] {
            vyn::infra::ThreadSignalStack::install();
            announceCrash();
            vyn::test::overflowStack();
        });
        overflowing.join();
    } else if (mode == "child-segv") {
        pid_t child = fork();
        if (child == 0) {
            writeThroughNull();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        bool crashed = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
        fmt::print("child {} {}\n", child, crashed ? "crashed" : "did not crash");
        return 0;
    } else if (mode == "dump") {
        reporter.dumpWithoutCrash();
        fmt::print("still running after the dump\n");
        std::fflush(stdout);
        return 0;
    }
    return 4;
}
