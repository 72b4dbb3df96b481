#ifndef TESTS_SUPPORT_SOCKETTIMEOUT_H_
#define TESTS_SUPPORT_SOCKETTIMEOUT_H_

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

namespace vyn::test {

// Sets a socket's receive or send timeout (option SO_RCVTIMEO or
// SO_SNDTIMEO). The kernel takes the time split into whole seconds and the
// microseconds below one second, and refuses a tv_usec of a second or more
// (EDOM), leaving the socket to block for ever: callers check the result so
// that a test fails instead of hanging. False, errno set, when refused.
inline bool setSocketTimeout(int fd, int option, std::chrono::microseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>((timeout - seconds).count());
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_SOCKETTIMEOUT_H_
