#include "ruzorodu/ServerFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace vyn::test {

ServerProcess::ServerProcess() : port(OscClient::freePort()) {}

std::string ServerProcess::repositoryRoot() { return VYN_SOURCE_DIR; }

bool ServerProcess::start(const std::vector<std::string>& extra,
                          const std::map<std::string, std::string>& environment) {
    // The port is read here, so a test that wants another one must set it before calling start.
    std::vector<std::string> arguments = {
        "--quarkDir=" + repositoryRoot(), "--portNumber=" + std::to_string(port), "--createWindow=false",
        "--crashReporting=false",         "--vulkanValidation=true",              "--logLevel=2",
    };
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // An entry for DISPLAY in environment replaces this empty value, because the loop assigns by
    // name.
    std::map<std::string, std::string> variables = {{"DISPLAY", ""}};
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    return process.start(VYN_SERVER_PATH, arguments, {}, variables);
}

bool ServerProcess::waitUntilAnswering(OscClient& client, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (client.transport() != OscClient::Transport::kUdp) {
        if (!client.connect(port, timeout)) {
            return false;
        }
    } else if (!client.connect(port)) {
        return false;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process.running()) {
            ADD_FAILURE() << "the server ended before answering:\n" << process.output();
            return false;
        }
        client.send(OscMessage("/vyn_status"));
        if (receiveReply(client, "/vyn_status.reply", std::chrono::milliseconds(200))) {
            return true;
        }
    }
    ADD_FAILURE() << "the server did not answer on port " << port << ":\n" << process.output();
    return false;
}

bool ServerProcess::waitForDefinitions() {
    return process.waitForOutput("finished loading predefined VGens and VynthDefs.", std::chrono::seconds(30));
}

int ServerProcess::quit(OscClient& client, std::chrono::milliseconds timeout) {
    EXPECT_TRUE(client.send(OscMessage("/vyn_quit")));
    std::optional<OscMessage> done = receiveReply(client, "/vyn_done", timeout);
    EXPECT_TRUE(done.has_value()) << "no /vyn_done for the quit request";
    if (done) {
        EXPECT_TRUE(done->arguments.empty());
    }
    // The timeout applies afresh here, so with 20 s for the reply and 20 s for the exit a call can
    // take about 40 s.
    return process.wait(timeout);
}

std::vector<std::string> faultLines(const std::string& log) {
    std::vector<std::string> faults;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Other warnings do not count as faults; only those starting with the Vulkan tag do.
        bool fault = line.find("[error]") != std::string::npos || line.find("[critical]") != std::string::npos ||
                     (line.find("[warning] Vulkan:") != std::string::npos);
        if (fault) {
            faults.push_back(line);
        }
    }
    return faults;
}

int openDescriptors(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::optional<OscMessage> receiveReply(OscClient& client, const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Recomputed for each message, so unrelated traffic cannot extend the wait: with 500 ms, a
        // skipped message at 200 ms leaves about 300 ms. A rest below 1 ms truncates to 0 and ends
        // it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::optional<OscMessage> message = client.receive(left);
        if (!message) {
            return std::nullopt;
        }
        // A message with another path is dropped, so a later call cannot find it.
        if (message->path == path) {
            return message;
        }
    }
}

}  // namespace vyn::test
