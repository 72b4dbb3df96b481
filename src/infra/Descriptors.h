#ifndef SRC_INFRA_DESCRIPTORS_H_
#define SRC_INFRA_DESCRIPTORS_H_

#include <cstdint>

namespace vyn::infra {

// The process's file descriptors as one budget. Clients can make the server
// open descriptors (connections, screenshot files, definition and image
// files); once none is left, the libraries the server calls fail in ways they
// do not survive. So the soft limit is raised as far as the hard limit lets
// it at start-up, and work that a client asks for and that opens a
// descriptor is refused while no more than kReserve remain: the reserve is
// kept for the server's own needs (the window system, the device, logging,
// crash reports).
class Descriptors {
public:
    static constexpr int64_t kReserve = 64;

    // Raises the soft limit of open files to the hard limit and logs the
    // figure in effect at info level. Main thread, at start-up.
    static void raiseLimit();

    // How many more descriptors the process may open now (the soft limit less
    // those open); 0 when they cannot be counted. Any thread; reads
    // /proc/self/fd, so it costs a little per open descriptor: call it per
    // request, not per message.
    static int64_t remaining();

    // Whether a request may open a descriptor: more than kReserve remain.
    // Otherwise logs an error line naming what was refused and why. Any
    // thread.
    static bool allow(const char* what);
};

}  // namespace vyn::infra

#endif  // SRC_INFRA_DESCRIPTORS_H_
