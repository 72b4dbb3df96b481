#ifndef SRC_INFRA_THREADSIGNALSTACK_H_
#define SRC_INFRA_THREADSIGNALSTACK_H_

#include <cstddef>

namespace vyn::infra {

// A spare stack for the calling thread's signal handlers. A thread that has
// overflowed its own stack has no room left to run a handler on, so without
// an alternate signal stack its fatal signal kills the process before the
// crash handler hears of it. Every thread the server starts calls install()
// when it begins; it is only a stack, useful whether or not crash reporting
// is on.
//
// Each thread's stack is owned by a thread_local instance, which disables it
// and unmaps it when the thread exits.
class ThreadSignalStack {
public:
    // The usable size: room for the fatal-signal path of the crash client
    // (its report request, a socket pair and a wait), with a wide margin. A
    // system whose signal frames need more gets its own minimum instead.
    static constexpr size_t kSize = 64 * 1024;

    // Any thread, as often as it likes. The first call on a thread gives it
    // an alternate signal stack (one mapping, below it an inaccessible guard
    // page), unless the thread already has one, which is kept as it is; every
    // later call on that thread only tests a thread-local flag, so it is fit
    // for the top of a callback, a real-time one included.
    static void install();

    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    ThreadSignalStack() = default;

    // Maps the stack and installs it, unless the thread has one; a failure
    // logs a warning and leaves the thread without.
    void create();
    // Disables the stack when it is still the thread's and unmaps it; kept
    // mapped when a handler is running on it. Nothing when none was made.
    void destroy();

    // Set by the first install() on the thread, whatever its outcome.
    bool attempted = false;
    // Guard page and stack, null while this thread has none of ours.
    void* mapping = nullptr;
    size_t mappingSize = 0;
    // The stack's lowest address, just above the guard page.
    void* stack = nullptr;
};

}  // namespace vyn::infra

#endif  // SRC_INFRA_THREADSIGNALSTACK_H_
