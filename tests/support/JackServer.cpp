#include "support/JackServer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace vyn::test {

namespace {

std::string uniqueServerName() {
    static std::atomic<int> serial{0};
    return "vyn_test_" + std::to_string(getpid()) + "_" + std::to_string(serial.fetch_add(1));
}

void selectServer(const std::string& name) {
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
}

}  // namespace

JackServer::~JackServer() { stop(); }

bool JackServer::start(const Options& options) {
    serverName = uniqueServerName();
    // -r before the driver: no real-time scheduling, which tests need not have.
    if (!process.start("/usr/bin/jackd", {"-n", serverName, "-r", "-d", "dummy", "-r",
                                          std::to_string(options.sampleRate), "-p", std::to_string(options.period),
                                          "-C", std::to_string(options.captureChannels), "-P",
                                          std::to_string(options.playbackChannels)})) {
        return false;
    }
    Process waiter;
    if (!waiter.start("/usr/bin/jack_wait", {"-s", serverName, "-w", "-t", "5"}, {},
                      {{"JACK_NO_START_SERVER", "1"}})) {
        stop();
        return false;
    }
    int status = waiter.wait(std::chrono::seconds(10));
    if (status != 0 || !process.running()) {
        if (status == -1) {
            waiter.stop();
        }
        stop();
        return false;
    }
    selectServer(serverName);
    return true;
}

void JackServer::stop() {
    if (process.running()) {
        process.stop(std::chrono::seconds(10));
    }
}

void JackServer::kill() {
    if (process.running()) {
        process.signal(SIGKILL);
        process.wait(std::chrono::seconds(10));
    }
}

void JackServer::selectAbsentServer() { selectServer(uniqueServerName() + "_absent"); }

}  // namespace vyn::test
