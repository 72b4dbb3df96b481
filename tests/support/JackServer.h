#ifndef TESTS_SUPPORT_JACKSERVER_H_
#define TESTS_SUPPORT_JACKSERVER_H_

#include "support/Process.h"

#include <string>

namespace vyn::test {

// A JACK server of its own for one test: jackd with the dummy driver (no sound
// card; its capture ports deliver silence) under a name unique to this process
// and call, so tests running in parallel never share a server, and a /dev/shm
// private to the test process where the system allows it (see the .cpp: JACK
// client sockets are named by client name only). start() points
// the test process's JACK clients at it through JACK_DEFAULT_SERVER and keeps
// them from starting a server of their own (JACK_NO_START_SERVER=1). Stopped
// by PID; the destructor stops a server that still runs.
class JackServer {
public:
    struct Options {
        int sampleRate = 48000;
        int period = 512;
        int captureChannels = 2;
        int playbackChannels = 2;
    };

    JackServer() = default;
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Starts the server and waits up to 5 s until clients can reach it. False
    // when it does not come up (its output is in log()).
    bool start(const Options& options);
    bool start() { return start(Options{}); }

    // Ends the server with SIGTERM (SIGKILL after a timeout), or with SIGKILL
    // at once, as a crash would. Either waits for the process to be gone.
    void stop();
    void kill();
    // Stops the server's process in its tracks (SIGSTOP): it no longer
    // runs clients' callbacks but looks alive to them until killed.
    void freeze();

    bool running() { return process.running(); }
    const std::string& name() const { return serverName; }
    std::string log() const { return process.output() + process.errorOutput(); }

    // Points the test process's JACK clients at a server name that no server
    // uses, with autostart off, so they find no server at all.
    static void selectAbsentServer();

private:
    // Gives up the machine-wide lock when this server held it.
    void release();

    Process process;
    std::string serverName;
    bool holdsMachineLock = false;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_JACKSERVER_H_
