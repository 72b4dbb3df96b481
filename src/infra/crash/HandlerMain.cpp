// The crash handler executable: started by crash::Client with its settings on
// the command line, it writes reports for one client process and exits when
// that process is gone.

#include "infra/crash/Handler.h"

#include <signal.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

namespace {

bool startsWith(const std::string& text, const std::string& prefix, std::string& rest) {
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    rest = text.substr(prefix.size());
    return true;
}

bool parseInt(const std::string& text, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed <= 0 || parsed > 0x7fffffff) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The handler's log goes to standard error, which it shares with its
    // client, marked so that its lines can be told apart.
    auto logger = spdlog::stderr_logger_mt("crash_handler");
    spdlog::set_default_logger(logger);
    spdlog::set_pattern("[%E.%e] %t [crash handler] [%l] %v", spdlog::pattern_time_type::local);
    // Uploads write to sockets that the endpoint may close.
    signal(SIGPIPE, SIG_IGN);

    vyn::infra::crash::Handler::Options options;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        std::string value;
        int number = 0;
        if (startsWith(argument, "--database=", value)) {
            options.database = value;
        } else if (startsWith(argument, "--metrics=", value)) {
            options.metrics = value;
        } else if (startsWith(argument, "--url=", value)) {
            options.url = value;
        } else if (startsWith(argument, "--client-pid=", value) && parseInt(value, number)) {
            options.clientPid = number;
        } else if (startsWith(argument, "--channel-fd=", value) && parseInt(value, number)) {
            options.channelFd = number;
        } else if (startsWith(argument, "--annotation=", value) && value.find('=') != std::string::npos) {
            size_t equals = value.find('=');
            options.annotations.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            spdlog::error("Crash handler does not understand the argument {}.", argument);
            return 2;
        }
    }
    if (options.database.empty() || options.metrics.empty() || options.clientPid <= 0 || options.channelFd < 0) {
        spdlog::error("Crash handler needs --database, --metrics, --client-pid and --channel-fd.");
        return 2;
    }

    vyn::infra::crash::Handler handler(options);
    if (!handler.create()) {
        return 1;
    }
    handler.run();
    return 0;
}
