#include "osc/commands/LogAppend.h"

#include "osc/Arguments.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace vyn::osc::commands {

void LogAppend::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    if (argc < 2 || std::strncmp(types, "is", 2) != 0) {
        spdlog::error("OSC LogAppend got invalid or absent arguments in message.");
        return;
    }
    int32_t level = argumentInt(argv[0]);
    if (level < spdlog::level::trace || level > spdlog::level::off) {
        spdlog::error("OSC LogAppend got invalid log level {}", level);
        return;
    }
    // A line logged at "off" would still pass every sink (and print as
    // "[off]"), so that level is accepted and writes nothing.
    if (level == spdlog::level::off) {
        return;
    }
    spdlog::log(static_cast<spdlog::level::level_enum>(level), "append: {}", argumentString(argv[1]));
}

}  // namespace vyn::osc::commands
