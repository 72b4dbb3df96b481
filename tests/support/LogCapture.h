#ifndef TESTS_SUPPORT_LOGCAPTURE_H_
#define TESTS_SUPPORT_LOGCAPTURE_H_

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vyn::test {

// Makes a fresh default logger for its lifetime that records every line of
// every level (from any thread) and prints warnings and above to the console,
// so that test output shows what went wrong; restores the previous default
// logger on destruction.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Lines of the level whose text contains the fragment.
    size_t count(spdlog::level::level_enum level, const std::string& fragment) const;
    // Whether any line of any level contains the fragment.
    bool contains(const std::string& fragment) const;
    // Waits until a line of any level contains the fragment, polling every
    // millisecond; false when none did within the timeout.
    bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout) const;
    // The error-level lines that begin with "Vulkan: " (the validation layer's).
    std::vector<std::string> vulkanErrors() const;
    // Forgets every line recorded so far.
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> sink;
    std::shared_ptr<spdlog::logger> previous;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_LOGCAPTURE_H_
