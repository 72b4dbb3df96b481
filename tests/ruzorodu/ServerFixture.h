#ifndef TESTS_RUZORODU_SERVERFIXTURE_H_
#define TESTS_RUZORODU_SERVERFIXTURE_H_

#include "support/OscClient.h"
#include "support/OscMessage.h"
#include "support/Process.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyn::test {

// One real server process on a free port of its own, started with Vulkan
// validation, info-level logging and no crash reporting unless the test says
// otherwise, headless (no DISPLAY) unless the test gives a display.
class ServerProcess {
public:
    ServerProcess();
    // Kills a server that is still running.
    ~ServerProcess() = default;

    // Starts the server with the standard options followed by extra ones
    // (a later option overrides an earlier one). False when it cannot start.
    bool start(const std::vector<std::string>& extra, const std::map<std::string, std::string>& environment = {});

    // Sends "/vyn_status" until a reply comes back to client: the listeners
    // are up. False (with a test failure) when none came within the timeout
    // or the server ended.
    bool waitUntilAnswering(OscClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the predefined definitions to have loaded.
    bool waitForDefinitions();

    // Sends "/vyn_quit" from client and expects "/vyn_done" without arguments
    // on it, then the server's exit; returns the exit status (-1 when the
    // server did not end within the timeout).
    int quit(OscClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The quark root used: the repository, whose definitions the server loads.
    static std::string repositoryRoot();

    Process process;
    int port;
};

// Every error or critical line of a server log, and every Vulkan validation
// message at warning level or above; empty for a clean run.
std::vector<std::string> faultLines(const std::string& log);

// The descriptors a process has open now, from /proc.
int openDescriptors(pid_t pid);
// A process's resident memory now in KiB, from /proc; -1 when unknown.
long residentKiB(pid_t pid);

// The server is built like the test, with or without AddressSanitizer, whose
// quarantine of freed memory makes resident memory figures meaningless.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// Lines of the log containing text, in order.
std::vector<std::string> linesWith(const std::string& log, const std::string& text);

// The reply with that path, skipping any other message; nullopt after the timeout.
std::optional<OscMessage> receiveReply(OscClient& client, const std::string& path,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vyn::test

#endif  // TESTS_RUZORODU_SERVERFIXTURE_H_
