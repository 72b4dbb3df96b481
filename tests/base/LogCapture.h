/*
 * Collects spdlog output in memory by swapping the default logger for one that writes to a private
 * sink, and swapping back on destruction. Logging threads append under linesMutex, and readers get
 * copies taken under the same mutex. Nested captures must end in reverse order, or a wrong logger
 * is restored.
 */
#ifndef TESTS_BASE_LOGCAPTURE_H_
#define TESTS_BASE_LOGCAPTURE_H_

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vyn::base::test {

// Makes a logger that records every line the default logger while it lives,
// and restores the previous default logger afterwards.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    // The old logger is saved in the initializer list, before the body replaces it.
    LogCapture() : previous(spdlog::default_logger()), sink(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("vyn_logger", sink);
        // A new spdlog logger starts at info level and would drop trace and debug lines.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(sink->linesMutex);
        return sink->lines;
    }

    // The texts of the lines at exactly that level, in order.
    std::vector<std::string> at(spdlog::level::level_enum level) const {
        std::vector<std::string> texts;
        for (const Line& line : lines()) {
            if (line.level == level) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }

    std::vector<std::string> errors() const { return at(spdlog::level::err); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        // Separate from the mutex inside base_sink, which is protected and so out of lines()'s
        // reach.
        std::mutex linesMutex;
        std::vector<Line> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            std::lock_guard<std::mutex> lock(linesMutex);
            // The payload is a view valid only during this call, so its text must be copied.
            lines.push_back({message.level, std::string(message.payload.begin(), message.payload.end())});
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> previous;
    std::shared_ptr<Sink> sink;
};

}  // namespace vyn::base::test

#endif  // TESTS_BASE_LOGCAPTURE_H_
