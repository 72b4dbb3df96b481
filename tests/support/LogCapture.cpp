/*
 * Swaps spdlog's default logger for one that feeds a recording sink, so a test can ask what was
 * logged. Log calls append to the sink's vector under the sink's mutex, while the queries work on
 * a copy taken under that same mutex, so threads may keep logging during a search. The former
 * logger is held from construction on and put back at the end.
 */
#include "support/LogCapture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <thread>

namespace vyn::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        recorded.clear();
    }

protected:
    // base_sink calls this with mutex_ already held, so locking it here would deadlock. The
    // payload is a view that may not outlive the call, hence the copy.
    void sink_it_(const spdlog::details::log_msg& message) override {
        recorded.push_back(Line{message.level, std::string(message.payload.begin(), message.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<Line> recorded;
};

LogCapture::LogCapture() : sink(std::make_shared<Sink>()), previous(spdlog::default_logger()) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_level(spdlog::level::warn);
    sink->set_level(spdlog::level::trace);
    logger = std::make_shared<spdlog::logger>("vyn_test_capture", spdlog::sinks_init_list{sink, console});
    // A spdlog logger starts at info level, so without this debug and trace lines would be dropped
    // before reaching the sinks.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous); }

std::vector<LogCapture::Line> LogCapture::lines() const { return sink->lines(); }

size_t LogCapture::count(spdlog::level::level_enum level, const std::string& fragment) const {
    size_t n = 0;
    for (const Line& line : sink->lines()) {
        if (line.level == level && line.text.find(fragment) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::contains(const std::string& fragment) const {
    for (const Line& line : sink->lines()) {
        if (line.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool LogCapture::waitFor(const std::string& fragment, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!contains(fragment)) {
        // The search comes before this check, so a zero timeout still looks once.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> LogCapture::vulkanErrors() const {
    std::vector<std::string> errors;
    for (const Line& line : sink->lines()) {
        // Searching backwards from position 0 can match at the very start and nowhere else, which
        // makes this a prefix test.
        if (line.level == spdlog::level::err && line.text.rfind("Vulkan: ", 0) == 0) {
            errors.push_back(line.text);
        }
    }
    return errors;
}

void LogCapture::clear() { sink->clear(); }

}  // namespace vyn::test
