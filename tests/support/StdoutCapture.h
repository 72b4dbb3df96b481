#ifndef TESTS_SUPPORT_STDOUTCAPTURE_H_
#define TESTS_SUPPORT_STDOUTCAPTURE_H_

#include <string>

namespace vyn::test {

// Sends the process's standard output (file descriptor 1) to a temporary file
// while it lives, so a test can read what the console sink printed.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written to standard output since construction.
    std::string text();

private:
    int savedFd = -1;
    std::string path;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_STDOUTCAPTURE_H_
