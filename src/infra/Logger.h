#ifndef SRC_INFRA_LOGGER_H_
#define SRC_INFRA_LOGGER_H_

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>

namespace spdlog::sinks {
class ErrorSink;
}  // namespace spdlog::sinks

namespace vyn::infra {

// Builds the process's one default logger "vyn_logger": a counting sink that
// feeds the status reply and a colour console sink on standard output whose
// level follows --logLevel and the OSC log-level command. Also routes the log
// of the media libraries into the same logger.
class Logger {
public:
    Logger() = default;
    ~Logger();

    // Builds the sinks and the default logger; called once by main before
    // anything is logged. A level outside 0 to 6 leaves the console at trace.
    void initLogging(int level);

    // For a level from 0 to 6 sets the console level and the media libraries'
    // level; any other value changes nothing. Any thread.
    void setConsoleLogLevel(int level);

    // Warnings and errors counted since start-up, as one consistent pair.
    // Any thread.
    void getCounts(size_t& warnings, size_t& errors);

    // Logs "Thread name: {}, Vulkan thread ID: 0x{:x}" at info for the calling
    // thread, so its thread id in later lines can be tied to a name.
    static void logThreadName(const std::string& name);

private:
    std::shared_ptr<spdlog::sinks::ErrorSink> errorSink;
    std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> consoleSink;
    std::shared_ptr<spdlog::logger> logger;
};

// The media libraries' log callback: formats each line and logs it as
// "libav: {}" at the mapped level through the default logger. Runs on
// whichever thread calls into the media libraries.
void avLogCallback(void* context, int level, const char* format, va_list arguments);

}  // namespace vyn::infra

#endif  // SRC_INFRA_LOGGER_H_
