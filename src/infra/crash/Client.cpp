#include "infra/crash/Client.h"

#include "infra/crash/Protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vyn::infra::crash {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// The descriptor number the handler finds its end of the channel on.
constexpr int kHandlerChannelFd = 3;
// Sent to the intermediate process: kill and reap the handler.
constexpr char kStopHandler = 'k';
// How long a crashing or dumping thread waits for the handler to write its
// report; a handler that hangs must not keep a crashed process alive forever.
constexpr int kReportTimeoutMs = 30000;

// The client's end of the channel, -1 when no handler is connected. Read by
// signal handlers, so it is a lock-free atomic.
std::atomic<int> channel{-1};
// Set by the first thread that takes a fatal signal.
std::atomic<bool> crashing{false};
std::atomic<bool> signalHandlersInstalled{false};

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Sends request with a fresh answer socket and waits for the answer.
// Async-signal-safe: only system calls, no allocation.
bool requestReport(const ReportRequest& request) {
    int fd = channel.load();
    if (fd < 0) {
        return false;
    }
    int answer[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, answer) != 0) {
        return false;
    }
    iovec data = {const_cast<ReportRequest*>(&request), sizeof(request)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof(control));
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &answer[1], sizeof(int));

    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    close(answer[1]);
    bool stored = false;
    if (sent == static_cast<ssize_t>(sizeof(request))) {
        pollfd waiting = {answer[0], POLLIN, 0};
        int ready;
        do {
            ready = poll(&waiting, 1, kReportTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        ReportDone done;
        if (ready == 1 && recv(answer[0], &done, sizeof(done), 0) == static_cast<ssize_t>(sizeof(done)) &&
            done.magic == kReportDoneMagic) {
            stored = done.stored == 1;
        }
    }
    close(answer[0]);
    return stored;
}

void copyRegisters(const ucontext_t& context, ReportRequest& request) {
    static_assert(sizeof(request.registers) == sizeof(context.uc_mcontext.gregs), "gregset layout");
    std::memcpy(request.registers, context.uc_mcontext.gregs, sizeof(request.registers));
}

void handleFatalSignal(int signal, siginfo_t* info, void* context) {
    // One report per process: a second thread that faults while the first is
    // reported waits here until the re-raised signal ends the process.
    if (crashing.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    ReportRequest request;
    request.kind = RequestKind::kCrash;
    request.signal = signal;
    request.code = info->si_code;
    request.faultAddress = reinterpret_cast<uint64_t>(info->si_addr);
    request.threadId = currentThreadId();
    copyRegisters(*static_cast<const ucontext_t*>(context), request);
    requestReport(request);

    // Die of the same signal with its default action, as without us. The
    // signal is blocked while this handler runs, so the re-raised one arrives
    // as the handler returns; a fault would also recur on its own.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
}

// SA_ONSTACK: a thread that overflowed its stack is reported from its
// alternate signal stack (ThreadSignalStack), which every thread of the
// server installs.
void installSignalHandlers() {
    if (signalHandlersInstalled.exchange(true)) {
        return;
    }
    struct sigaction action = {};
    action.sa_sigaction = handleFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) {
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

bool Client::startHandler(const std::filesystem::path& handler, const std::filesystem::path& database,
                          const std::filesystem::path& metrics, const std::string& url,
                          const std::map<std::string, std::string>& annotations) {
    pid = -1;
    readyTimedOut = false;
    int ends[2];
    if (handler.empty() || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    int own = ends[0];
    int theirs = ends[1];
    // The intermediate process waits on this for our verdict on the handler.
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        close(own);
        close(theirs);
        return false;
    }
    int verdict = control[0];
    int awaiting = control[1];

    // Everything exec needs is made before fork: the child may only make
    // async-signal-safe calls, another thread may hold the allocator's lock.
    std::vector<std::string> strings = {
        handler.string(),
        "--database=" + database.string(),
        "--metrics=" + metrics.string(),
        "--url=" + url,
        "--client-pid=" + std::to_string(getpid()),
        "--channel-fd=" + std::to_string(kHandlerChannelFd),
    };
    for (const auto& [key, value] : annotations) {
        strings.push_back("--annotation=" + key + "=" + value);
    }
    std::vector<char*> argv;
    for (std::string& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    // Fork twice so that a handler that is ready is not our child: it
    // outlives us when it must and never waits as a zombie for us to reap it.
    // The intermediate process stays until we have heard the handler: a
    // handler that never says ready is killed and reaped by it, so nothing
    // is left running and no zombie waits for a parent that never reaps.
    pid_t middle = fork();
    if (middle < 0) {
        close(own);
        close(theirs);
        close(verdict);
        close(awaiting);
        return false;
    }
    if (middle == 0) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            _exit(1);
        }
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (theirs == kHandlerChannelFd) {
                fcntl(theirs, F_SETFD, 0);
            } else if (dup2(theirs, kHandlerChannelFd) < 0) {
                _exit(127);
            }
            // Nothing else of ours leaks into the handler.
            close_range(kHandlerChannelFd + 1, ~0U, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Only the verdict socket stays open: the client must see the
        // channel hang up when the handler dies, and nothing else of the
        // client's is held here while it waits.
        if (awaiting > STDERR_FILENO + 1) {
            close_range(STDERR_FILENO + 1, static_cast<unsigned>(awaiting) - 1, 0);
        }
        close_range(static_cast<unsigned>(awaiting) + 1, ~0U, 0);
        char order = 0;
        ssize_t got;
        do {
            got = read(awaiting, &order, 1);
        } while (got < 0 && errno == EINTR);
        // An end of file (the client is done with us, or gone) leaves the
        // handler to run on its own.
        if (got == 1 && order == kStopHandler) {
            kill(grandchild, SIGKILL);
            while (waitpid(grandchild, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }
    close(theirs);
    close(awaiting);

    // A handler that failed to exec or to open its database closes its end
    // without a word; one that hangs says nothing until the deadline.
    HandlerReady hello;
    bool ready = false;
    pollfd waiting = {own, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    int polled;
    do {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        polled = poll(&waiting, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (polled < 0 && errno == EINTR);
    if (polled == 1) {
        ready = recv(own, &hello, sizeof(hello), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(hello)) &&
                hello.magic == kHandlerReadyMagic && hello.pid > 0;
    } else if (polled == 0) {
        readyTimedOut = true;
    }
    if (!ready) {
        send(verdict, &kStopHandler, 1, MSG_NOSIGNAL);
    }
    close(verdict);
    // It exits on the verdict, after reaping a handler it was told to stop.
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!ready) {
        close(own);
        return false;
    }
    pid = hello.pid;
    // Where ptrace is restricted to ancestors, let the handler read our memory.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);

    installSignalHandlers();
    int previous = channel.exchange(own);
    if (previous >= 0) {
        close(previous);
    }
    return true;
}

bool Client::dumpWithoutCrash(const ucontext_t& context) {
    ReportRequest request;
    request.kind = RequestKind::kDump;
    request.threadId = currentThreadId();
    copyRegisters(context, request);
    return requestReport(request);
}

}  // namespace vyn::infra::crash
