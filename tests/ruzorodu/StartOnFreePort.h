#ifndef TESTS_RUZORODU_STARTONFREEPORT_H_
#define TESTS_RUZORODU_STARTONFREEPORT_H_

#include "ruzorodu/ServerFixture.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vyn::test {

// Starts the server like ServerProcess::start and waits until it answers
// over UDP. The port is only known to be free when it is chosen: another
// process of a parallel test run (a client socket, another server) may take
// it before the server binds it, and the server then fails creating its
// dispatcher. That case alone starts it again on a new port, a few times.
// False when the server cannot be started or never answers.
inline bool startOnFreePort(ServerProcess& server, const std::vector<std::string>& extra,
                            const std::map<std::string, std::string>& environment = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            server.port = OscClient::freePort();
        }
        if (!server.start(extra, environment)) {
            return false;
        }
        OscClient probe(OscClient::Transport::kUdp);
        if (!probe.connect(server.port)) {
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.process.running() && std::chrono::steady_clock::now() < deadline) {
            probe.send(OscMessage("/vyn_status"));
            if (receiveReply(probe, "/vyn_status.reply", std::chrono::milliseconds(200))) {
                return true;
            }
        }
        bool portTaken = !server.process.running() &&
                         server.process.output().find("Failed creating OSC command dispatcher.") != std::string::npos;
        if (!portTaken) {
            return false;
        }
    }
    return false;
}

}  // namespace vyn::test

#endif  // TESTS_RUZORODU_STARTONFREEPORT_H_
