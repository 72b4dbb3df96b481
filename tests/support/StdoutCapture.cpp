/*
 * Points descriptor 1 at a temporary file and puts the saved duplicate back on destruction.
 */
#include "support/StdoutCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vyn::test {

StdoutCapture::StdoutCapture() {
    path = "/tmp/vyn_test_capture_XXXXXX";
    int fd = mkstemp(path.data());
    // Text buffered earlier must reach the old output before the switch, or it would land in the
    // capture.
    std::fflush(stdout);
    savedFd = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    dup2(savedFd, STDOUT_FILENO);
    close(savedFd);
    unlink(path.c_str());
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace vyn::test
