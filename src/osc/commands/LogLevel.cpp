/*
 * Checks the level in the message and passes it to the dispatcher's logger; a refused request
 * returns before the logger is touched.
 */
#include "osc/commands/LogLevel.h"

#include "infra/Logger.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <cassert>

namespace vyn::osc::commands {

void LogLevel::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    if (argc < 1 || types[0] != 'i') {
        spdlog::error("OSC LogLevel got invalid or absent level argument in message.");
        return;
    }
    int32_t level = argumentInt(argv[0]);
    // Both ends are accepted: 0 and 6 pass, while -1 and 7 are refused.
    if (level < spdlog::level::trace || level > spdlog::level::off) {
        spdlog::error("OSC LogLevel got invalid log level {}", level);
        return;
    }
    assert(dispatcher->logger && "the dispatcher needs the logger for the log level command");
    dispatcher->logger->setConsoleLogLevel(level);
}

}  // namespace vyn::osc::commands
