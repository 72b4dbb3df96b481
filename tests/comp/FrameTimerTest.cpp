#include "comp/FrameTimer.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vyn::comp {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock the test moves by hand.
struct ScriptedClock {
    nanoseconds now{1'000'000'000};
    FrameTimer::Clock clock() {
        return [this] { return now; };
    }
};

std::vector<double> repeat(double seconds, int count) { return std::vector<double>(count, seconds); }

std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Late frames are counted only with a negative target, only once the window
// holds 30 intervals, and only at 1.5 times the mean of the intervals before;
// a late frame leaves the window again. The window keeps the last 60.
TEST(FrameTimerTest, LateFramesAndWindow) {
    struct Case {
        const char* name;
        int frameRate;
        std::vector<double> intervals;
        uint64_t late;
        size_t window;
    };
    const Case cases[] = {
        {"the 30th interval can be late", -1, repeat(0.01, 29) + repeat(0.1, 1), 1, 29},
        {"the 29th interval cannot", -1, repeat(0.01, 28) + repeat(0.1, 1), 0, 29},
        {"long intervals before the 30th all count", -1, repeat(0.01, 1) + repeat(1.0, 28), 0, 29},
        {"just under 1.5 times the mean is on time", -1, repeat(0.01, 30) + repeat(0.0149, 1), 0, 31},
        {"above 1.5 times the mean is late", -1, repeat(0.01, 30) + repeat(0.016, 1), 1, 30},
        {"each late frame counts", -1, repeat(0.01, 40) + repeat(0.5, 3) + repeat(0.01, 2), 3, 42},
        {"a positive target never has late frames", 30, repeat(0.01, 40) + repeat(1.0, 1), 0, 41},
        {"nor does snapshot mode", 0, repeat(0.01, 40) + repeat(1.0, 1), 0, 41},
        {"the window holds 60", -1, repeat(0.01, 100), 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClock time;
        FrameTimer timer(c.frameRate, time.clock());
        timer.start();
        for (double interval : c.intervals) {
            time.now += nanoseconds(static_cast<int64_t>(interval * 1e9 + 0.5));
            timer.markFrame();
        }
        EXPECT_EQ(timer.lateFrameCount(), c.late);
        EXPECT_EQ(timer.windowSize(), c.window);
    }
}

// The first line comes with the first frame at least 10 s after start; the
// mean is that of the intervals before the frame; the late count restarts.
TEST(FrameTimerTest, StatisticsLineEveryTenSeconds) {
    struct Case {
        int frameRate;
        const char* line;
    };
    const Case cases[] = {
        {-1, "mean fps: 100.0, late frames: 1"},
        {60, "mean fps: 100.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameRate);
        test::LogCapture log;
        ScriptedClock time;
        FrameTimer timer(c.frameRate, time.clock());
        int target = 99;
        double fps = 99;
        timer.getStats(target, fps);
        EXPECT_EQ(target, c.frameRate);
        EXPECT_EQ(fps, 0.0);

        timer.start();
        // 40 frames at 10 ms, one of 600 ms (late with a negative target),
        // then 10 ms frames up to 9.99 s.
        for (int i = 0; i < 40; ++i) {
            time.now += milliseconds(10);
            timer.markFrame();
        }
        time.now += milliseconds(600);
        timer.markFrame();
        while (time.now < nanoseconds(1'000'000'000) + milliseconds(9990)) {
            time.now += milliseconds(10);
            timer.markFrame();
        }
        EXPECT_TRUE(log.lines().empty());
        EXPECT_NEAR(timer.elapsedTime(), 9.99, 1e-9);

        time.now += milliseconds(10);
        timer.markFrame();
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, c.line);
        EXPECT_EQ(log.lines()[0].level, spdlog::level::info);
        timer.getStats(target, fps);
        EXPECT_NEAR(fps, 100.0, 1e-6);
        EXPECT_EQ(timer.lateFrameCount(), 0u);
        EXPECT_NEAR(timer.elapsedTime(), 10.0, 1e-9);

        // The next line only 10 s later.
        time.now += milliseconds(9990);
        timer.markFrame();
        EXPECT_EQ(log.lines().size(), 1u);
        time.now += milliseconds(10);
        timer.markFrame();
        EXPECT_EQ(log.lines().size(), 2u);
    }
}

TEST(FrameTimerTest, MonotonicClockAdvances) {
    FrameTimer timer(-1);
    timer.start();
    EXPECT_EQ(timer.elapsedTime(), 0.0);
    nanoseconds before = FrameTimer::monotonicClock();
    while (FrameTimer::monotonicClock() == before) {
    }
    timer.markFrame();
    EXPECT_GT(timer.elapsedTime(), 0.0);
}

}  // namespace
}  // namespace vyn::comp
