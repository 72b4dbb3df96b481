#include "support/Xvfb.h"

#include <chrono>
#include <string>

namespace vyn::test {

Xvfb::~Xvfb() { stop(); }

bool Xvfb::start() {
    // -displayfd 1: the server writes its display number and a newline to
    // its standard output once it accepts connections.
    if (!process.start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"})) {
        return false;
    }
    if (!process.waitForOutput("\n", std::chrono::seconds(20))) {
        process.stop();
        return false;
    }
    std::string output = process.output();
    displayName = ":" + output.substr(0, output.find('\n'));
    return true;
}

void Xvfb::stop() {
    if (process.running()) {
        process.stop();
    }
    displayName.clear();
}

}  // namespace vyn::test
