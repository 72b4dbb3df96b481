#ifndef TESTS_SUPPORT_SIGNALSTACK_H_
#define TESTS_SUPPORT_SIGNALSTACK_H_

// Header only: the crash test clients, which link no test library, use it too.

#include <signal.h>

namespace vyn::test {

// True when the calling thread has an alternate signal stack enabled.
inline bool threadHasSignalStack() {
    stack_t current = {};
    return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

// Never cleared: it only keeps the compiler from proving that the recursion
// below never ends.
inline volatile bool keepRecursing = true;

// Recurses, a kibibyte of stack a call, until the calling thread's stack is
// exhausted and the thread takes a SIGSEGV on its guard page. Out of line,
// and with volatile work after each call, so that the compiler neither
// inlines it nor turns it into a loop.
__attribute__((noinline)) inline int overflowStack(int depth = 0) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!keepRecursing) {
        return frame[0];
    }
    int below = overflowStack(depth + 1);
    frame[1] = static_cast<char>(below);
    return frame[0] + frame[1];
}

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_SIGNALSTACK_H_
