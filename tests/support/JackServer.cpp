#include "support/JackServer.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vyn::test {

namespace {

std::string uniqueServerName() {
    static std::atomic<int> serial{0};
    return "vyn_test_" + std::to_string(getpid()) + "_" + std::to_string(serial.fetch_add(1));
}

// JACK clients bind their sockets under /dev/shm by client name alone, not by
// server name, so two clients called "VynaluxSynth" on two servers at once
// would take each other's sockets. Each test process therefore gets a
// /dev/shm of its own: a private mount namespace (propagation cut off first,
// so nothing reaches the machine's mounts) with a fresh tmpfs, which the
// calling thread, the threads it starts later and its children (jackd, the
// server under test) share; it vanishes with the process, leaving no stale
// JACK files behind. Needs CAP_SYS_ADMIN. Where that is missing, every JACK
// test on the machine takes one file lock instead and they run one at a time.
bool isolateSharedMemory() {
    static std::once_flag once;
    static bool isolated = false;
    std::call_once(once, [] {
        isolated = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
    });
    return isolated;
}

// The machine-wide lock of the fallback, shared by every JackServer of this
// process (flock would block a second descriptor of the same process).
std::mutex machineLockMutex;
int machineLockFd = -1;
int machineLockHolders = 0;

void acquireMachineLock() {
    std::lock_guard<std::mutex> guard(machineLockMutex);
    if (machineLockHolders++ == 0) {
        machineLockFd = open("/tmp/vyn_test_jack.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (machineLockFd >= 0) {
            flock(machineLockFd, LOCK_EX);
        }
    }
}

void releaseMachineLock() {
    std::lock_guard<std::mutex> guard(machineLockMutex);
    if (--machineLockHolders == 0 && machineLockFd >= 0) {
        close(machineLockFd);
        machineLockFd = -1;
    }
}

void selectServer(const std::string& name) {
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
}

}  // namespace

JackServer::~JackServer() { stop(); }

bool JackServer::start(const Options& options) {
    stop();
    if (!isolateSharedMemory()) {
        acquireMachineLock();
        holdsMachineLock = true;
    }
    serverName = uniqueServerName();
    // -r before the driver: no real-time scheduling, which tests need not have.
    if (!process.start("/usr/bin/jackd", {"-n", serverName, "-r", "-d", "dummy", "-r",
                                          std::to_string(options.sampleRate), "-p", std::to_string(options.period),
                                          "-C", std::to_string(options.captureChannels), "-P",
                                          std::to_string(options.playbackChannels)})) {
        stop();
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
        // A frozen server handles SIGTERM only once it runs again.
        process.signal(SIGCONT);
        process.stop(std::chrono::seconds(10));
    }
    release();
}

void JackServer::kill() {
    if (process.running()) {
        process.signal(SIGKILL);
        process.wait(std::chrono::seconds(10));
    }
    release();
}

void JackServer::freeze() { process.signal(SIGSTOP); }

void JackServer::release() {
    if (holdsMachineLock) {
        releaseMachineLock();
        holdsMachineLock = false;
    }
}

void JackServer::selectAbsentServer() { selectServer(uniqueServerName() + "_absent"); }

}  // namespace vyn::test
