#ifndef TESTS_SUPPORT_XVFB_H_
#define TESTS_SUPPORT_XVFB_H_

#include "support/Process.h"

#include <string>

namespace vyn::test {

// A virtual X server of the test's own. It picks a free display number
// itself (-displayfd), since other sessions may run theirs, and is stopped by
// its PID on destruction.
class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Starts the server and waits until it names its display; false when it
    // could not start within the timeout.
    bool start();
    void stop();

    // ":N", empty before start.
    const std::string& display() const { return displayName; }

private:
    Process process;
    std::string displayName;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_XVFB_H_
