/*
 * Swaps the process-wide default spdlog logger for one that writes to memory, and sends FFmpeg's
 * log through infra::avLogCallback, for as long as a recorder lives. The queries work on a copy of
 * the recorded lines, taken under the sink's lock, so lines logged meanwhile do not disturb them.
 * Because destruction puts back the logger found at construction, nested recorders must end in
 * reverse order.
 */
#include "av/LogRecorder.h"

#include "infra/Logger.h"

#include <spdlog/sinks/base_sink.h>

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace vyn::test {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecorder::Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        recorded.clear();
    }

protected:
    // base_sink already holds mutex_ when it calls this, and std::mutex is not recursive, so
    // taking the lock here would deadlock. The payload is only a view, hence the copy into a
    // string.
    void sink_it_(const spdlog::details::log_msg& message) override {
        recorded.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecorder::Line> recorded;
};

LogRecorder::LogRecorder() : sink(std::make_shared<RecordingSink>()), previous(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("av_test", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    av_log_set_callback(infra::avLogCallback);
    av_log_set_level(AV_LOG_WARNING);
}

LogRecorder::~LogRecorder() {
    av_log_set_callback(av_log_default_callback);
    spdlog::set_default_logger(previous);
}

std::vector<LogRecorder::Line> LogRecorder::lines() const { return sink->lines(); }

size_t LogRecorder::count(spdlog::level::level_enum level, const std::string& text) const {
    size_t found = 0;
    for (const Line& line : sink->lines()) {
        found += line.level == level && line.text == text;
    }
    return found;
}

size_t LogRecorder::countAtLeast(spdlog::level::level_enum level) const {
    size_t found = 0;
    for (const Line& line : sink->lines()) {
        // The address FFmpeg prints between these two pieces varies, so the line is matched by its
        // start and by the text after the bracket.
        bool probeWarning = line.text.find("libav: [mjpeg @ ") == 0 &&
                            line.text.find("] EOI missing, emulating") != std::string::npos;
        found += line.level >= level && !probeWarning;
    }
    return found;
}

std::string LogRecorder::dump() const {
    std::string text;
    for (const Line& line : sink->lines()) {
        text += "[" + std::string(spdlog::level::to_string_view(line.level).data()) + "] " + line.text + "\n";
    }
    return text;
}

void LogRecorder::clear() { sink->clear(); }

}  // namespace vyn::test
