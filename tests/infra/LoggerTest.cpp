/*
 * Checks the logger from the outside. A typical test starts a stdout capture, builds a Logger,
 * sets a console level with initLogging, writes through spdlog's global functions or libav's
 * av_log, and then reads back the captured text and the warning and error counts. The spdlog
 * default logger and the libav log level are process-wide, so a test has to call initLogging
 * before it logs and cannot rely on what an earlier test left behind. Levels run from 0 for trace
 * to 5 for critical, and 6 turns the console off.
 */
#include "infra/Logger.h"

#include "support/StdoutCapture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <regex>
#include <thread>
#include <vector>

namespace vyn::infra {
namespace {

using test::StdoutCapture;

void logAtEveryLevel() {
    spdlog::trace("line trace");
    spdlog::debug("line debug");
    spdlog::info("line info");
    spdlog::warn("line warn");
    spdlog::error("line error");
    spdlog::critical("line critical");
}

// The console shows the levels from the console level upward, and the
// counting sink counts warnings and errors whatever the console shows.
TEST(LoggerTest, ConsoleShowsLevelsFromTheConsoleLevelUpward) {
    const std::vector<std::string> names = {"trace", "debug", "info", "warn", "error", "critical"};
    // Level 6 lies one past critical, so there no line may appear. At level 3, for example,
    // indexes 0 to 2 must be absent and 3 to 5 present.
    for (int level = 0; level <= 6; ++level) {
        SCOPED_TRACE(level);
        // A new capture and Logger in each pass keep the text and counts of one level out of the
        // next.
        StdoutCapture capture;
        Logger logger;
        logger.initLogging(level);
        logAtEveryLevel();
        std::string text = capture.text();
        for (int shown = 0; shown < static_cast<int>(names.size()); ++shown) {
            bool present = text.find("line " + names[shown] + "\n") != std::string::npos;
            EXPECT_EQ(present, shown >= level) << names[shown];
        }
        // The odd starting value makes the checks fail if getCounts leaves its arguments
        // untouched.
        size_t warnings = 99;
        size_t errors = 99;
        logger.getCounts(warnings, errors);
        EXPECT_EQ(warnings, 1u);
        // The critical line counts as an error too, hence two.
        EXPECT_EQ(errors, 2u);
    }
}

TEST(LoggerTest, LinesFollowThePattern) {
    StdoutCapture capture;
    Logger logger;
    logger.initLogging(2);
    spdlog::warn("patterned {}", 42);
    std::string text = capture.text();
    // Epoch seconds and milliseconds, thread id, level, message.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[\d{10,}\.\d{3}\] \d+ \[warning\] patterned 42\n)")))
        << text;
}

TEST(LoggerTest, LevelsOutsideTheRangeChangeNothing) {
    StdoutCapture capture;
    Logger logger;
    logger.initLogging(4);
    // Quiet is a level that no console level maps to, so it would be overwritten if a refused call
    // still touched the media level. It is set after initLogging, which sets the media level
    // itself.
    av_log_set_level(AV_LOG_QUIET);
    // 7 and -1 are the nearest values outside 0 to 6. The console must stay at 4, which hides the
    // warning (3) and shows the error (4).
    logger.setConsoleLogLevel(7);
    logger.setConsoleLogLevel(-1);
    spdlog::warn("hidden warning");
    spdlog::error("shown error");
    EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
    std::string text = capture.text();
    EXPECT_EQ(text.find("hidden warning"), std::string::npos);
    EXPECT_NE(text.find("shown error"), std::string::npos);
}

TEST(LoggerTest, InitWithAnOutOfRangeLevelShowsEverything) {
    StdoutCapture capture;
    Logger logger;
    // Here the same value 7 that setConsoleLogLevel ignores must still give a working console,
    // open down to trace.
    logger.initLogging(7);
    spdlog::trace("trace shown");
    EXPECT_NE(capture.text().find("trace shown"), std::string::npos);
}

TEST(LoggerTest, MediaLevelFollowsTheConsoleLevel) {
    Logger logger;
    logger.initLogging(3);
    // From console level 3 upward the media level stays at warning, so libav still passes its
    // warnings and errors on when the console shows less.
    const std::vector<std::pair<int, int>> table = {{0, AV_LOG_DEBUG},   {1, AV_LOG_VERBOSE}, {2, AV_LOG_INFO},
                                                    {3, AV_LOG_WARNING}, {4, AV_LOG_WARNING}, {5, AV_LOG_WARNING},
                                                    {6, AV_LOG_WARNING}};
    for (auto [console, media] : table) {
        logger.setConsoleLogLevel(console);
        EXPECT_EQ(av_log_get_level(), media) << "console level " << console;
    }
}

TEST(LoggerTest, CountsWarningsAndErrorsFromManyThreadsWhenConsoleIsOff) {
    StdoutCapture capture;
    Logger logger;
    logger.initLogging(6);
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kLines; ++i) {
                spdlog::warn("w {}", i);
                spdlog::error("e {}", i);
                spdlog::info("i {}", i);
            }
        });
    }
    // Joining first makes the totals final: 8 threads times 500 lines give 4000 warnings and 4000
    // errors, and the info lines add to neither.
    for (auto& thread : threads) {
        thread.join();
    }
    size_t warnings = 0;
    size_t errors = 0;
    logger.getCounts(warnings, errors);
    EXPECT_EQ(warnings, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(errors, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(capture.text(), "");
}

// Media library lines arrive as "libav: ..." at the mapped level, unchanged,
// and their warnings and errors are counted.
TEST(LoggerTest, MediaLinesArriveAtTheMappedLevel) {
    StdoutCapture capture;
    Logger logger;
    logger.initLogging(0);
    // Console level 0 maps to libav's debug level, so all three lines pass. av_log formats
    // printf-style, which turns %d into 7 before the line is compared.
    av_log(nullptr, AV_LOG_WARNING, "careful %d\n", 7);
    av_log(nullptr, AV_LOG_ERROR, "broken\n");
    av_log(nullptr, AV_LOG_INFO, "fyi\n");
    std::string text = capture.text();
    EXPECT_NE(text.find("[warning] libav: careful 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[error] libav: broken\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[info] libav: fyi\n"), std::string::npos) << text;
    size_t warnings = 0;
    size_t errors = 0;
    logger.getCounts(warnings, errors);
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(errors, 1u);
}

// The media libraries' own level, set from the console level, keeps their
// chatter out: at console level 3 only their warnings and errors arrive.
TEST(LoggerTest, MediaLinesAboveTheMediaLevelAreDropped) {
    StdoutCapture capture;
    Logger logger;
    logger.initLogging(3);
    // In libav a larger number means more detail, so info and debug both lie above the warning
    // limit. The one search for "chatter" below covers both lines.
    av_log(nullptr, AV_LOG_INFO, "chatter\n");
    av_log(nullptr, AV_LOG_DEBUG, "more chatter\n");
    av_log(nullptr, AV_LOG_WARNING, "kept\n");
    std::string text = capture.text();
    EXPECT_EQ(text.find("chatter"), std::string::npos) << text;
    EXPECT_NE(text.find("[warning] libav: kept\n"), std::string::npos) << text;
}

// Outside text goes in as an argument: braces in a media line are not a format.
TEST(LoggerTest, MediaLinesWithBracesPrintVerbatim) {
    StdoutCapture capture;
    Logger logger;
    logger.initLogging(0);
    // printf formatting leaves braces alone, but spdlog would take them for placeholders if the
    // text were passed as its format string.
    av_log(nullptr, AV_LOG_WARNING, "odd {} text {0}\n");
    EXPECT_NE(capture.text().find("libav: odd {} text {0}\n"), std::string::npos) << capture.text();
}

TEST(LoggerTest, ThreadNameLineNamesTheThread) {
    StdoutCapture capture;
    Logger logger;
    logger.initLogging(2);
    // The name is logged on the new thread itself, and the join ensures the line is written before
    // the capture is read.
    std::thread([] { Logger::logThreadName("async_0"); }).join();
    EXPECT_TRUE(std::regex_search(capture.text(),
                                  std::regex(R"(\[info\] Thread name: async_0, Vulkan thread ID: 0x[0-9a-f]+\n)")))
        << capture.text();
}

}  // namespace
}  // namespace vyn::infra
