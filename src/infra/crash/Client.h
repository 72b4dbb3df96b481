#ifndef SRC_INFRA_CRASH_CLIENT_H_
#define SRC_INFRA_CRASH_CLIENT_H_

#include <sys/types.h>
#include <ucontext.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace vyn::infra::crash {

// Captures the calling thread's registers into a ucontext_t*. A macro, not a
// function: getcontext returns twice and cannot be inlined, and the registers
// must be those of the caller's own frame.
#define VYN_CRASH_CAPTURE_CONTEXT(context) getcontext(context)

// The in-process side of crash reporting: starts the crash handler process,
// hands it this process's fatal signals, and asks it for dumps.
//
// The connection to the handler is process-wide (signal handlers can reach
// nothing else): a later startHandler replaces it, and the old handler, whose
// socket closes, exits. Destroying a Client leaves the handler connected; it
// exits when this process is gone.
class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // How long startHandler waits for a started handler to report ready.
    static constexpr std::chrono::milliseconds kReadyTimeout{3000};

    // Starts the handler executable and waits until it reports ready; then
    // leaves it detached from this process (it is not a child, so it never
    // lingers as a zombie) and installs handlers for SIGSEGV, SIGBUS, SIGFPE,
    // SIGILL, SIGABRT, SIGTRAP and SIGSYS (on the thread's alternate signal
    // stack where it has one, see ThreadSignalStack). The handler writes
    // reports into database, keeps counters in metrics, uploads reports to
    // url on request and stores annotations in every report. False when the
    // handler could not be started, exited, or did not report ready within
    // kReadyTimeout; a handler that was started is then killed and reaped
    // before this returns, and no signal handler is installed. One thread at
    // a time.
    bool startHandler(const std::filesystem::path& handler, const std::filesystem::path& database,
                      const std::filesystem::path& metrics, const std::string& url,
                      const std::map<std::string, std::string>& annotations);

    // Asks the connected handler for a report of this process with the
    // registers in context, and waits until it is written. False without a
    // handler or when it did not answer. Any thread.
    static bool dumpWithoutCrash(const ucontext_t& context);

    // The handler's process id after a successful startHandler, else -1.
    pid_t handlerPid() const { return pid; }
    // True when the last startHandler gave up on a handler that said nothing
    // within kReadyTimeout.
    bool timedOut() const { return readyTimedOut; }

private:
    pid_t pid = -1;
    bool readyTimedOut = false;
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_CLIENT_H_
