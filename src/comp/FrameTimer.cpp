/*
 * Keeps a moving average of the time between frames as a ring of intervals with a running sum, so
 * that no frame has to add up the whole window. start sets the time base and must precede the
 * first markFrame; markFrame then appends an interval, drops it again if late, trims old ones and
 * periodically publishes the mean under a lock, where getStats reads it from other threads.
 */
#include "comp/FrameTimer.h"

#include <spdlog/spdlog.h>

namespace vyn::comp {

FrameTimer::FrameTimer(int frameRate, Clock clock)
    : clock(std::move(clock)), trackLateFrames(frameRate < 0), targetFrameRate(frameRate) {}

std::chrono::nanoseconds FrameTimer::monotonicClock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void FrameTimer::start() {
    startTime = clock();
    lastFrame = startTime;
    lastReport = startTime;
}

void FrameTimer::markFrame() {
    std::chrono::nanoseconds now = clock();
    double interval = static_cast<double>((now - lastFrame).count()) / 1e9;
    lastFrame = now;

    size_t n = count;
    // Taken before this interval joins the sum, so a slow frame is judged against its
    // predecessors: at a mean of 16 ms, 24 ms or more is late.
    double mean = n > 0 ? intervalSum / static_cast<double>(n) : interval;
    intervalSum += interval;
    pushBack(interval);

    // A late frame is counted and left out, so that it does not raise the mean.
    if (trackLateFrames && count >= kLateFrameMinimum && interval >= kLateFactor * mean) {
        ++lateFrames;
        intervalSum -= popBack();
    }
    while (count > kWindow) {
        intervalSum -= popFront();
    }
    if (now - lastReport >= kReportInterval) {
        updateStats(mean);
        lastReport = now;
    }
}

void FrameTimer::pushBack(double interval) {
    intervals[(head + count) % intervals.size()] = interval;
    ++count;
}

double FrameTimer::popBack() {
    --count;
    return intervals[(head + count) % intervals.size()];
}

double FrameTimer::popFront() {
    double front = intervals[head];
    head = (head + 1) % intervals.size();
    --count;
    return front;
}

double FrameTimer::elapsedTime() const { return static_cast<double>((lastFrame - startTime).count()) / 1e9; }

void FrameTimer::getStats(int& target, double& fps) {
    std::lock_guard<std::mutex> lock(statsMutex);
    target = targetFrameRate;
    fps = meanFPS;
}

void FrameTimer::updateStats(double meanInterval) {
    std::lock_guard<std::mutex> lock(statsMutex);
    // A mean of 0.02 s gives 50 fps; a zero mean, from a clock that did not advance, gives 0
    // instead of a division by zero.
    meanFPS = meanInterval > 0.0 ? 1.0 / meanInterval : 0.0;
    if (targetFrameRate < 0) {
        spdlog::info("mean fps: {:.1f}, late frames: {}", meanFPS, lateFrames);
    } else {
        spdlog::info("mean fps: {:.1f}", meanFPS);
    }
    lateFrames = 0;
}

}  // namespace vyn::comp
