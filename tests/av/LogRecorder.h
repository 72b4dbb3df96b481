#ifndef TESTS_AV_LOGRECORDER_H_
#define TESTS_AV_LOGRECORDER_H_

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace vyn::test {

class RecordingSink;

// While it lives, the default logger records every line at every level, and
// the media libraries' log reaches it through the server's own bridge, so a
// test can check which lines an operation wrote.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    std::vector<Line> lines() const;

    // Lines at exactly level whose text equals text.
    size_t count(spdlog::level::level_enum level, const std::string& text) const;
    // Lines at level or above, leaving out FFmpeg's own JPEG probing warning
    // "EOI missing, emulating": FFmpeg 5.1 logs it while it probes some
    // complete JPEG files, before this system decodes them.
    size_t countAtLeast(spdlog::level::level_enum level) const;
    // Every line, one a line with its level, for failure messages.
    std::string dump() const;
    void clear();

private:
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<spdlog::logger> previous;
};

}  // namespace vyn::test

#endif  // TESTS_AV_LOGRECORDER_H_
