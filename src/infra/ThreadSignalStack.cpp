#include "infra/ThreadSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vyn::infra {

void ThreadSignalStack::install() {
    // Constructed on the thread's first call, destroyed when the thread exits.
    thread_local ThreadSignalStack owner;
    if (owner.attempted) {
        return;
    }
    owner.attempted = true;
    owner.create();
}

ThreadSignalStack::~ThreadSignalStack() { destroy(); }

void ThreadSignalStack::create() {
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        // Someone else's (a sanitizer gives every thread one): theirs to free.
        return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const long systemMinimum = sysconf(_SC_SIGSTKSZ);
    size_t size = std::max(kSize, systemMinimum > 0 ? static_cast<size_t>(systemMinimum) : size_t{0});
    size = (size + page - 1) / page * page;

    void* memory = mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        spdlog::warn("ThreadSignalStack failed to map an alternate signal stack of {} bytes: {}", page + size,
                     std::strerror(errno));
        return;
    }
    // Stacks grow down: a handler that overruns the spare stack faults on the
    // guard page instead of writing over whatever lies below it.
    if (mprotect(memory, page, PROT_NONE) != 0) {
        spdlog::warn("ThreadSignalStack failed to protect the guard page of its signal stack: {}",
                     std::strerror(errno));
        munmap(memory, page + size);
        return;
    }
    stack_t spare = {};
    spare.ss_sp = static_cast<char*>(memory) + page;
    spare.ss_size = size;
    if (sigaltstack(&spare, nullptr) != 0) {
        spdlog::warn("ThreadSignalStack failed to install an alternate signal stack of {} bytes: {}", size,
                     std::strerror(errno));
        munmap(memory, page + size);
        return;
    }
    mapping = memory;
    mappingSize = page + size;
    stack = spare.ss_sp;
}

void ThreadSignalStack::destroy() {
    if (mapping == nullptr) {
        return;
    }
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0) {
        return;
    }
    if (current.ss_sp == stack && !(current.ss_flags & SS_DISABLE)) {
        // The kernel must stop delivering signals onto the memory before it
        // goes. A handler still running on it (the thread exits from inside
        // one) keeps it: leaked rather than pulled from under the handler.
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        if ((current.ss_flags & SS_ONSTACK) || sigaltstack(&off, nullptr) != 0) {
            return;
        }
    }
    munmap(mapping, mappingSize);
    mapping = nullptr;
    mappingSize = 0;
    stack = nullptr;
}

}  // namespace vyn::infra
