#include "comp/Offscreen.h"

#include "FrameDriverFixture.h"
#include "av/FfmpegAllocationCap.h"
#include "av/ImageEncoder.h"
#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "vk/Allocator.h"
#include "vk/Buffer.h"
#include "vk/Device.h"

#include "support/GpuTest.h"
#include "support/SignalStack.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>

namespace vyn::comp {
namespace {

using test::blueAt;
using test::Pixel;
using test::RecordingEncoder;

// An offscreen renderer with a compositor holding the test definitions, its
// loop run on a thread of the test's own (the server runs it on the main
// thread); everything is stopped and released before the device goes.
class OffscreenTest : public vyn::test::GpuTest {
protected:
    void TearDown() override {
        finish();
        GpuTest::TearDown();
    }

    void start(int width, int height, int frameRate, size_t images = 3, bool forceCopy = false) {
        offscreen = std::make_shared<Offscreen>(device, width, height, frameRate);
        if (forceCopy) {
            offscreen->forceCopyReadback();
        }
        ASSERT_TRUE(offscreen->create(images));
        compositor = test::makeCompositor(device, offscreen->canvas(), archetypes);
        ASSERT_NE(compositor, nullptr);
    }

    void runLoop() {
        loop = std::thread([this] { loopResult = offscreen->runThreadMain(compositor); });
    }

    // Cues a node of the definition, adds an encoder of the renderer's size
    // that wants framesWanted frames, and runs the loop.
    std::shared_ptr<RecordingEncoder> runWithEncoder(const std::string& defName, size_t framesWanted) {
        EXPECT_TRUE(compositor->cue(defName, 1, {}, {}));
        auto encoder = std::make_shared<RecordingEncoder>(offscreen->width(), offscreen->height(), framesWanted);
        offscreen->addEncoder(encoder);
        runLoop();
        return encoder;
    }

    // Asks for one snapshot frame and waits for its callback; the frame number.
    size_t advance(double step) {
        std::promise<size_t> rendered;
        std::future<size_t> frame = rendered.get_future();
        EXPECT_TRUE(offscreen->advanceFrame(step, [&rendered](size_t number) { rendered.set_value(number); }));
        EXPECT_EQ(frame.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return frame.get();
    }

    void finish() {
        if (offscreen) {
            offscreen->stop();
        }
        if (loop.joinable()) {
            loop.join();
        }
        if (compositor) {
            compositor->destroy();
            compositor.reset();
        }
        if (offscreen) {
            offscreen->destroy();
            offscreen.reset();
        }
        archetypes.reset();
    }

    std::shared_ptr<Offscreen> offscreen;
    std::shared_ptr<Compositor> compositor;
    std::unique_ptr<base::Archetypes> archetypes;
    std::thread loop;
    bool loopResult = false;
};

// Creation: at least two slots, and a size below 1 fails with a line.
TEST_F(OffscreenTest, CreateSlotsAndSizes) {
    auto one = std::make_shared<Offscreen>(device, 16, 8, 0);
    ASSERT_TRUE(one->create(1));
    EXPECT_EQ(one->numberOfImages(), 2u);
    EXPECT_EQ(log->count(spdlog::level::info, "creating Offscreen renderer with 2 images."), 1u);
    EXPECT_TRUE(one->readbackByBlit());
    EXPECT_TRUE(one->isSnapShotMode());
    one->destroy();
    one->destroy();

    const std::pair<int, int> badSizes[] = {{0, 8}, {16, 0}, {-4, 8}};
    for (const auto& [width, height] : badSizes) {
        SCOPED_TRACE(width * 1000 + height);
        log->clear();
        Offscreen bad(device, width, height, 30);
        EXPECT_FALSE(bad.isSnapShotMode());
        EXPECT_FALSE(bad.create(3));
        EXPECT_EQ(log->count(spdlog::level::err, "Offscreen got invalid size"), 1u);
    }
}

// A size above what the device renders into fails with a line naming the
// size and the limit, before any image is made (the allocator is never
// asked); a size at the limit itself is created.
TEST_F(OffscreenTest, SizeAboveTheDeviceLimitRefused) {
    const VkExtent2D limit = device->maxRenderExtent();
    ASSERT_EQ(limit.width, 16384u) << "lavapipe's limit";
    const int wide = static_cast<int>(limit.width);
    const int high = static_cast<int>(limit.height);
    const std::pair<int, int> tooLarge[] = {{wide + 1, 8}, {8, high + 1}, {wide + 1, high + 1}};
    for (const auto& [width, height] : tooLarge) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        log->clear();
        Offscreen bad(device, width, height, 0);
        EXPECT_FALSE(bad.create(3));
        EXPECT_EQ(log->count(spdlog::level::err, "Offscreen size " + std::to_string(width) + "x" +
                                                     std::to_string(height) + " is above the device's limit of " +
                                                     std::to_string(wide) + "x" + std::to_string(high) + "."),
                  1u);
        EXPECT_FALSE(log->contains("Allocator"));
        EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
    }
    Offscreen widest(device, wide, 1, 0);
    EXPECT_TRUE(widest.create(2));
}

// Snapshot mode: frame 0 at time 0 at start, then one frame per request, each
// at the sum of the earlier steps; a negative step moves the clock back.
TEST_F(OffscreenTest, SnapshotFramesCarryTheSummedTime) {
    ASSERT_NO_FATAL_FAILURE(start(64, 48, 0));
    auto encoder = runWithEncoder("pattern", 100);
    ASSERT_TRUE(encoder->waitForFrames(1));

    EXPECT_EQ(advance(0.5), 1u);
    EXPECT_EQ(advance(0.25), 2u);
    EXPECT_EQ(advance(-0.25), 3u);
    EXPECT_EQ(advance(0.0), 4u);
    EXPECT_EQ(advance(1.0), 5u);
    // Frame k is read back and delivered before its snapshot callback.
    ASSERT_EQ(encoder->received().size(), 6u);

    const double expectedTimes[] = {0.0, 0.0, 0.5, 0.75, 0.5, 0.5};
    std::vector<RecordingEncoder::Offer> offers = encoder->offers();
    std::vector<RecordingEncoder::Received> frames = encoder->received();
    ASSERT_EQ(offers.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(offers[k].frameNumber, k);
        EXPECT_DOUBLE_EQ(offers[k].time, expectedTimes[k]);
        EXPECT_EQ(frames[k].frameNumber, k);
        // The pixels are those of the frame rendered at that time.
        EXPECT_EQ(frames[k].pixels[0], (Pixel{0, 0, blueAt(expectedTimes[k]), 255}));
    }
    offscreen->stop();
    loop.join();
    EXPECT_TRUE(loopResult);
    EXPECT_FALSE(offscreen->failed());
    EXPECT_EQ(log->count(spdlog::level::info, "Offscreen render thread terminating."), 1u);
}

// The render loop starts with an alternate signal stack, on the renderer's
// own thread as on a thread that runs the loop itself, so that a crash in a
// frame or a callback is reported even when it overflowed the stack.
TEST_F(OffscreenTest, RenderLoopRunsWithASignalStack) {
    for (bool ownThread : {true, false}) {
        SCOPED_TRACE(ownThread ? "run" : "runThreadMain");
        ASSERT_NO_FATAL_FAILURE(start(16, 16, 0));
        ASSERT_TRUE(compositor->cue("pattern", 1, {}, {}));
        auto encoder = std::make_shared<RecordingEncoder>(offscreen->width(), offscreen->height(), 100);
        offscreen->addEncoder(encoder);
        if (ownThread) {
            offscreen->run(compositor);
        } else {
            runLoop();
        }
        ASSERT_TRUE(encoder->waitForFrames(1));
        std::promise<bool> hasStack;
        std::future<bool> result = hasStack.get_future();
        auto record = [&hasStack](size_t) { hasStack.set_value(vyn::test::threadHasSignalStack()); };
        ASSERT_TRUE(offscreen->advanceFrame(0.5, record));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(result.get());
        finish();
    }
}

// A request while one is pending is dropped (its callback never runs), a step
// that is not finite is refused, and fixed-rate renderers refuse requests.
TEST_F(OffscreenTest, SnapshotRequestsRefused) {
    ASSERT_NO_FATAL_FAILURE(start(32, 32, 0));
    auto encoder = runWithEncoder("pattern", 100);
    ASSERT_TRUE(encoder->waitForFrames(1));

    for (double step : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(offscreen->advanceFrame(step, [](size_t) { ADD_FAILURE() << "refused request rendered"; }));
    }
    EXPECT_EQ(log->count(spdlog::level::err, "time step that is not finite"), 3u);

    // The first request's callback holds the loop, so the second is taken
    // only after the third has been refused as a duplicate.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<size_t> first;
    std::promise<size_t> second;
    ASSERT_TRUE(offscreen->advanceFrame(0.5, [&](size_t n) {
        first.set_value(n);
        released.wait();
    }));
    ASSERT_EQ(first.get_future().get(), 1u);
    ASSERT_TRUE(offscreen->advanceFrame(0.25, [&](size_t n) { second.set_value(n); }));
    EXPECT_FALSE(offscreen->advanceFrame(9.0, [](size_t) { ADD_FAILURE() << "duplicate request rendered"; }));
    EXPECT_EQ(log->count(spdlog::level::warn, "Offscreen detects snapshot render already requested, ignoring"), 1u);
    release.set_value();
    EXPECT_EQ(second.get_future().get(), 2u);
    // The clock never went infinite or took the dropped step.
    EXPECT_EQ(advance(0.0), 3u);
    ASSERT_TRUE(encoder->waitForFrames(4));
    EXPECT_DOUBLE_EQ(encoder->offers()[3].time, 0.75);
    finish();

    ASSERT_NO_FATAL_FAILURE(start(32, 32, 30));
    EXPECT_FALSE(offscreen->advanceFrame(0.1, [](size_t) {}));
    EXPECT_EQ(log->count(spdlog::level::err, "Offscreen got render request but not in snap shot mode."), 1u);
}

// Fixed-rate mode: frames back to back, frame k at k / frameRate however long
// it took; an encoder that says no more is offered no later frame, and its
// last frame is delivered when the slot is next used.
TEST_F(OffscreenTest, FixedRateFramesCarryKOverFrameRate) {
    ASSERT_NO_FATAL_FAILURE(start(64, 48, 30));
    auto encoder = runWithEncoder("pattern", 91);
    ASSERT_TRUE(encoder->waitForFrames(91, std::chrono::seconds(60)));
    offscreen->stop();
    loop.join();
    EXPECT_TRUE(loopResult);

    std::vector<RecordingEncoder::Offer> offers = encoder->offers();
    ASSERT_EQ(offers.size(), 91u);
    for (size_t k = 0; k < offers.size(); ++k) {
        EXPECT_EQ(offers[k].frameNumber, k);
        EXPECT_NEAR(offers[k].time, static_cast<double>(k) / 30.0, 1e-9);
    }
    EXPECT_NEAR(offers[90].time, 3.0, 1e-9);
    std::vector<RecordingEncoder::Received> frames = encoder->received();
    EXPECT_EQ(frames[90].frameNumber, 90u);
    EXPECT_EQ(frames[90].pixels[0], (Pixel{0, 0, blueAt(3.0), 255}));
    EXPECT_EQ(frames[45].pixels[0], (Pixel{0, 0, blueAt(1.5), 255}));
}

// Read-back is exact at every width, whatever the host image's row padding,
// through both the blit and the image-copy path.
TEST_F(OffscreenTest, ReadbackPixelsExact) {
    struct Case {
        int width;
        int height;
        bool forceCopy;
    };
    const Case cases[] = {{64, 48, false}, {100, 37, false}, {800, 300, false},
                          {64, 48, true},  {100, 37, true},  {800, 300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + (c.forceCopy ? " copy" : " blit"));
        ASSERT_NO_FATAL_FAILURE(start(c.width, c.height, 0, 2, c.forceCopy));
        EXPECT_EQ(offscreen->readbackByBlit(), !c.forceCopy);
        auto encoder = runWithEncoder("pattern", 1);
        ASSERT_TRUE(encoder->waitForFrames(1));
        RecordingEncoder::Received frame = encoder->received()[0];
        ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(c.width * c.height));
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const Pixel expected = {static_cast<uint8_t>(x % 256), static_cast<uint8_t>(y % 256), 0, 255};
                wrong += frame.pixels[static_cast<size_t>(y * c.width + x)] != expected;
            }
        }
        EXPECT_EQ(wrong, 0);
        finish();
    }
}

// An encoder added between frames receives exactly the next frame, and an
// image encoder writes it to a file.
TEST_F(OffscreenTest, EncoderAddedReceivesTheNextFrame) {
    ASSERT_NO_FATAL_FAILURE(start(64, 48, 0));
    auto first = runWithEncoder("pattern", 1);
    ASSERT_TRUE(first->waitForFrames(1));
    EXPECT_EQ(advance(0.5), 1u);

    auto next = std::make_shared<RecordingEncoder>(64, 48, 1);
    offscreen->addEncoder(next);
    vyn::test::TempDir dir;
    const std::filesystem::path file = dir.path() / "frame.png";
    std::promise<bool> written;
    auto image = std::make_shared<av::ImageEncoder>(64, 48, [&written](bool valid) { written.set_value(valid); });
    ASSERT_TRUE(image->createFile(file, ""));
    offscreen->addEncoder(image);
    EXPECT_EQ(advance(0.25), 2u);
    EXPECT_EQ(advance(0.25), 3u);

    ASSERT_EQ(first->offers().size(), 1u);
    EXPECT_EQ(first->offers()[0].frameNumber, 0u);
    ASSERT_EQ(next->offers().size(), 1u);
    EXPECT_EQ(next->offers()[0].frameNumber, 2u);
    EXPECT_DOUBLE_EQ(next->offers()[0].time, 0.5);
    ASSERT_EQ(next->received().size(), 1u);
    EXPECT_EQ(next->received()[0].pixels[0], (Pixel{0, 0, blueAt(0.5), 255}));
    EXPECT_TRUE(written.get_future().get());
    EXPECT_GT(std::filesystem::file_size(file), 0u);
}

// When FFmpeg's allocator gives no pixel buffer for a read-back, every
// encoder of the frame is still called, with no buffer: an image encoder ends
// as failed (its completion gets false, so a screenshot's client is
// answered) and an encoder that wants more frames gets the next frame's
// pixels once blocks can be allocated again.
TEST_F(OffscreenTest, ReadbackWithoutPixelBufferEndsEncodersAsFailed) {
    ASSERT_NO_FATAL_FAILURE(start(64, 48, 0));
    ASSERT_TRUE(compositor->cue("pattern", 1, {}, {}));
    vyn::test::TempDir dir;
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> completed = written->get_future();
    auto image = std::make_shared<av::ImageEncoder>(64, 48, [written](bool valid) { written->set_value(valid); });
    ASSERT_TRUE(image->createFile(dir.path() / "frame.png", ""));
    offscreen->addEncoder(image);
    image.reset();
    auto recording = std::make_shared<RecordingEncoder>(64, 48, 2);
    offscreen->addEncoder(recording);
    {
        // Frame 0, rendered at start, is read back while no block of
        // 64 x 48 x 4 = 12288 bytes can be allocated.
        vyn::test::FfmpegAllocationCap cap(4096);
        runLoop();
        ASSERT_EQ(completed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_TRUE(recording->waitForFrames(1));
    }
    EXPECT_FALSE(completed.get());
    EXPECT_EQ(log->count(spdlog::level::err, "BufferPool failed to create buffer."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err,
                         "Offscreen got no pixel buffer for the read-back of slot 0; telling its 2 encoder(s) "
                         "the frame failed."),
              1u);
    EXPECT_TRUE(recording->received()[0].pixels.empty());

    EXPECT_EQ(advance(0.5), 1u);
    ASSERT_TRUE(recording->waitForFrames(2));
    std::vector<RecordingEncoder::Received> frames = recording->received();
    ASSERT_EQ(frames[1].pixels.size(), 64u * 48u);
    EXPECT_EQ(frames[1].pixels[0], (Pixel{0, 0, blueAt(0.0), 255}));
}

// A compute-stage Vynth: the first frames of every slot complete (their
// compute work waits on nothing), later ones wait on the slot's last draw.
TEST_F(OffscreenTest, ComputeStageFramesComplete) {
    ASSERT_NO_FATAL_FAILURE(start(32, 16, 0, 3));
    auto encoder = runWithEncoder("frameShade", 100);
    ASSERT_TRUE(encoder->waitForFrames(1));
    for (size_t k = 1; k <= 7; ++k) {
        EXPECT_EQ(advance(0.5), k);
    }
    std::vector<RecordingEncoder::Received> frames = encoder->received();
    ASSERT_EQ(frames.size(), 8u);
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        const double time = k == 0 ? 0.0 : 0.5 * static_cast<double>(k - 1);
        EXPECT_EQ(frames[k].pixels[7], (Pixel{0, 128, blueAt(time), 255}));
    }
}

// Image uploads are submitted by the render loop: one staged before the loop
// started (when no wake-up was installed yet) and one staged while it waits
// for a snapshot request both complete and are filed.
TEST_F(OffscreenTest, StagedImagesAreSubmitted) {
    ASSERT_NO_FATAL_FAILURE(start(16, 16, 0));
    auto stage = [this](int32_t imageID) {
        auto pixels = std::make_shared<vk::HostBuffer>(device, vk::Buffer::Kind::kStaging, 8 * 4 * 4);
        EXPECT_TRUE(pixels->create());
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> staged = done->get_future();
        compositor->stageImage(imageID, 8, 4, pixels, [done] { done->set_value(); });
        return staged;
    };
    std::future<void> early = stage(5);
    runLoop();
    EXPECT_EQ(early.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::future<void> late = stage(6);
    EXPECT_EQ(late.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    int32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_TRUE(compositor->queryImage(5, size, width, height));
    EXPECT_TRUE(compositor->queryImage(6, size, width, height));
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 4);
}

}  // namespace
}  // namespace vyn::comp
