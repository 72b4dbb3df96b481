#include "infra/Descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace vyn::infra {
namespace {

int64_t softLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(limit.rlim_cur);
}

// The descriptors open now, not counting the one that lists them. -1 when
// they cannot be listed.
int64_t openCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int64_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(directory);
    return count - 1;
}

}  // namespace

void Descriptors::raiseLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        spdlog::warn("Descriptors could not read the open file limit: {}", std::strerror(errno));
        return;
    }
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            spdlog::warn("Descriptors could not raise the open file limit from {} to {}: {}", before,
                         limit.rlim_max, std::strerror(errno));
            return;
        }
    }
    if (limit.rlim_cur != before) {
        spdlog::info("Open file limit raised from {} to {}, {} kept in reserve.", before, limit.rlim_cur, kReserve);
    } else {
        spdlog::info("Open file limit {}, {} kept in reserve.", limit.rlim_cur, kReserve);
    }
}

int64_t Descriptors::remaining() {
    int64_t open = openCount();
    if (open < 0) {
        // Listing takes a descriptor itself: it fails when none is left
        // (EMFILE), which is when the answer matters most.
        return 0;
    }
    return softLimit() - open;
}

bool Descriptors::allow(const char* what) {
    int64_t left = remaining();
    if (left > kReserve) {
        return true;
    }
    spdlog::error("{} refused: only {} file descriptors left, {} are kept in reserve.", what, left, kReserve);
    return false;
}

}  // namespace vyn::infra
