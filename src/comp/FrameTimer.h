#ifndef SRC_COMP_FRAMETIMER_H_
#define SRC_COMP_FRAMETIMER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vyn::comp {

// Frame-interval statistics: a running mean over the last 60 intervals, late
// frames counted when the target frame rate is negative (direct rendering,
// or offscreen without a window at a negative rate), a statistics line every
// 10 seconds and, for the status command, the target frame rate and the mean
// frames per second. start, markFrame and elapsedTime run on the frame thread
// only; getStats on any thread.
class FrameTimer {
public:
    // The time since some fixed point, read once per markFrame.
    using Clock = std::function<std::chrono::nanoseconds()>;

    // The server passes no clock and gets the monotonic clock; tests script one.
    explicit FrameTimer(int frameRate, Clock clock = monotonicClock);

    // Starts the frame and statistics intervals now; once, before the first frame.
    void start();
    // Records one frame, before it is prepared.
    void markFrame();
    // Seconds from start to the last markFrame.
    double elapsedTime() const;
    // The target frame rate and the mean frames per second of the last
    // statistics line (0 before the first). Any thread.
    void getStats(int& targetFrameRate, double& meanFPS);

    // Late frames since the last statistics line and intervals in the
    // window; frame thread.
    uint64_t lateFrameCount() const { return lateFrames; }
    size_t windowSize() const { return count; }

    static std::chrono::nanoseconds monotonicClock();

private:
    static constexpr size_t kWindow = 60;
    static constexpr size_t kLateFrameMinimum = 30;
    static constexpr double kLateFactor = 1.5;
    static constexpr std::chrono::seconds kReportInterval{10};

    // Computes meanFPS and logs the statistics line.
    void updateStats(double meanInterval);

    // The window as a fixed ring (oldest at head), so that frames never
    // allocate: it holds at most kWindow + 1 intervals between the append and
    // the trim of one markFrame.
    void pushBack(double interval);
    double popBack();
    double popFront();

    Clock clock;
    std::array<double, kWindow + 1> intervals = {};
    size_t head = 0;
    size_t count = 0;
    bool trackLateFrames;
    double intervalSum = 0.0;
    std::chrono::nanoseconds startTime{0};
    std::chrono::nanoseconds lastFrame{0};
    uint64_t lateFrames = 0;
    std::chrono::nanoseconds lastReport{0};
    // Guards targetFrameRate and meanFPS, and lateFrames while the line is written.
    std::mutex statsMutex;
    int targetFrameRate;
    double meanFPS = 0.0;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_FRAMETIMER_H_
