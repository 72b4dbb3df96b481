#include "infra/Logger.h"

#include "infra/ErrorSink.h"

#include <spdlog/sinks/ansicolor_sink.h>

extern "C" {
#include <libavutil/log.h>
}

#include <pthread.h>

#include <array>

namespace vyn::infra {

namespace {

constexpr const char* kLoggerName = "vyn_logger";
constexpr const char* kPattern = "[%E.%e] %t [%^%l%$] %v";

// Media library level per console level; console levels above info all map
// to the media libraries' warning level.
constexpr std::array<int, 4> kAvLevels = {AV_LOG_DEBUG, AV_LOG_VERBOSE, AV_LOG_INFO, AV_LOG_WARNING};

}  // namespace

Logger::~Logger() {
    // Release the logger before the sinks it points to.
    logger.reset();
    consoleSink.reset();
    errorSink.reset();
}

void Logger::initLogging(int level) {
    errorSink = std::make_shared<spdlog::sinks::ErrorSink>();
    errorSink->set_level(spdlog::level::warn);

    consoleSink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    consoleSink->set_level(spdlog::level::trace);

    spdlog::sinks_init_list sinks = {errorSink, consoleSink};
    logger = std::make_shared<spdlog::logger>(kLoggerName, sinks);
    // Every message reaches the sinks; each sink filters by its own level.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);

    spdlog::set_default_logger(logger);
    spdlog::set_pattern(kPattern, spdlog::pattern_time_type::local);

    av_log_set_callback(avLogCallback);

    setConsoleLogLevel(level);
}

void Logger::setConsoleLogLevel(int level) {
    if (level < spdlog::level::trace || level > spdlog::level::off || !consoleSink) {
        return;
    }
    av_log_set_level(kAvLevels[std::min<size_t>(level, kAvLevels.size() - 1)]);
    consoleSink->set_level(static_cast<spdlog::level::level_enum>(level));
}

void Logger::getCounts(size_t& warnings, size_t& errors) {
    if (!errorSink) {
        warnings = 0;
        errors = 0;
        return;
    }
    errorSink->getCounts(warnings, errors);
}

void Logger::logThreadName(const std::string& name) {
    spdlog::info("Thread name: {}, Vulkan thread ID: 0x{:x}", name, static_cast<unsigned long>(pthread_self()));
}

void avLogCallback(void* context, int level, const char* format, va_list arguments) {
    // With a callback installed the media libraries hand over lines of every
    // level; the level set from the console level only takes effect here.
    if (level > av_log_get_level()) {
        return;
    }
    // The formatter reads and updates the prefix flag across the lines of one
    // thread, so each thread keeps its own.
    thread_local int printPrefix = 1;
    char line[1024];
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line(context, level, format, copy, line, sizeof(line), &printPrefix);
    va_end(copy);

    spdlog::level::level_enum mapped = spdlog::level::info;
    if (level <= AV_LOG_ERROR) {
        mapped = spdlog::level::err;
    } else if (level <= AV_LOG_WARNING) {
        mapped = spdlog::level::warn;
    }
    spdlog::log(mapped, "libav: {}", line);
}

}  // namespace vyn::infra
