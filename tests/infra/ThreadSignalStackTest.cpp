// The per-thread alternate signal stack, on real threads with real signals.

#include "infra/ThreadSignalStack.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vyn::infra {
namespace {

stack_t currentSignalStack() {
    stack_t current = {};
    EXPECT_EQ(sigaltstack(nullptr, &current), 0);
    return current;
}

// Set by the handler below: whether it ran on the alternate stack.
std::atomic<int> handledOnAlternateStack{-1};

void recordStack(int) {
    stack_t current = {};
    sigaltstack(nullptr, &current);
    handledOnAlternateStack = (current.ss_flags & SS_ONSTACK) ? 1 : 0;
}

// Each thread gets a stack of its own, big enough, on its first call only;
// the kernel delivers the thread's signals onto it; and it is unmapped when
// the thread exits. Two threads hold theirs at once, so a stack shared
// between threads (which two crashing threads would both write on) fails.
TEST(ThreadSignalStackTest, EachThreadGetsItsOwnStackOnceAndLosesItAtExit) {
    struct sigaction action = {};
    action.sa_handler = recordStack;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::mutex mutex;
    std::condition_variable changed;
    int installed = 0;
    void* stacks[2] = {};
    auto body = [&](int index) {
        // A sanitizer gives every thread a stack of its own: start without.
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        ASSERT_EQ(sigaltstack(&off, nullptr), 0);

        ThreadSignalStack::install();
        stack_t first = currentSignalStack();
        EXPECT_FALSE(first.ss_flags & SS_DISABLE);
        EXPECT_GE(first.ss_size, ThreadSignalStack::kSize);
        ThreadSignalStack::install();
        stack_t second = currentSignalStack();
        EXPECT_EQ(second.ss_sp, first.ss_sp);
        EXPECT_EQ(second.ss_size, first.ss_size);

        handledOnAlternateStack = -1;
        ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
        EXPECT_EQ(handledOnAlternateStack.load(), 1);

        // Both threads hold their stacks until both have looked.
        std::unique_lock<std::mutex> lock(mutex);
        stacks[index] = first.ss_sp;
        ++installed;
        changed.notify_all();
        changed.wait(lock, [&] { return installed == 2; });
    };
    std::thread one(body, 0);
    std::thread two(body, 1);
    one.join();
    two.join();
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);

    ASSERT_NE(stacks[0], nullptr);
    ASSERT_NE(stacks[1], nullptr);
    EXPECT_NE(stacks[0], stacks[1]);
    const long page = sysconf(_SC_PAGESIZE);
    for (void* stack : stacks) {
        unsigned char resident = 0;
        EXPECT_EQ(mincore(stack, static_cast<size_t>(page), &resident), -1) << stack << " is still mapped";
        EXPECT_EQ(errno, ENOMEM);
    }
}

// A thread that already has a stack (a sanitizer's, a library's) keeps it:
// it is its owner's to free.
TEST(ThreadSignalStackTest, KeepsAStackTheThreadAlreadyHas) {
    std::thread thread([] {
        static char theirs[128 * 1024];
        stack_t own = {};
        own.ss_sp = theirs;
        own.ss_size = sizeof(theirs);
        ASSERT_EQ(sigaltstack(&own, nullptr), 0);
        ThreadSignalStack::install();
        stack_t current = currentSignalStack();
        EXPECT_EQ(current.ss_sp, static_cast<void*>(theirs));
        EXPECT_EQ(current.ss_size, sizeof(theirs));
        // Left disabled: a sanitizer unmaps whatever stack a thread has when
        // it exits, and this one is not a mapping.
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        EXPECT_EQ(sigaltstack(&off, nullptr), 0);
    });
    thread.join();
}

}  // namespace
}  // namespace vyn::infra
