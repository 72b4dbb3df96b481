// The screenshot command when its frame's pixels cannot be had: the offscreen
// renderer's pixel buffer pool allocates through FFmpeg, whose own allocator
// is made to refuse the frame's block.

#include "av/FfmpegAllocationCap.h"
#include "comp/Compositor.h"
#include "comp/Offscreen.h"
#include "osc/commands/CommandTestHelpers.h"
#include "osc/commands/SnapshotServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace vyn::osc {
namespace {

using ScreenShotReadbackTest = SnapshotServerTest;

// A screenshot whose frame gets no pixel buffer is still answered, with
// "/vyn_done" "/vyn_nrt_screenShot" and its path and F; the server carries on
// and the next screenshot is written.
TEST_F(ScreenShotReadbackTest, NoPixelBufferAnswersDoneWithF) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(compositor->cue("clockShade", 1000, {}, {}));
    auto client = connect(Transport::kTcp);
    // Asked before the loop runs, so that frame 0 is its frame and the pool
    // has no block of its own yet.
    const std::filesystem::path starved = files.path() / "starved.png";
    ASSERT_NO_FATAL_FAILURE(requestScreenShot(*client, starved));
    {
        // A frame's block is kWidth x kHeight x 4 = 3072 bytes.
        test::FfmpegAllocationCap cap(2048);
        loop = std::thread([this] { loopResult = offscreen->runThreadMain(compositor); });
        std::optional<test::OscMessage> done = client->receive(std::chrono::seconds(20));
        ASSERT_TRUE(done.has_value()) << "no screenshot completion";
        EXPECT_EQ(done->path, "/vyn_done");
        ASSERT_EQ(done->types(), "ssF");
        EXPECT_EQ(done->arguments[0].s, "/vyn_nrt_screenShot");
        EXPECT_EQ(done->arguments[1].s, starved.string());
    }
    EXPECT_EQ(log->count(spdlog::level::err, "BufferPool failed to create buffer."), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "Screenshot finished encode of '" + starved.string() + "', valid: false"),
              1u);

    const std::filesystem::path written = files.path() / "written.png";
    ASSERT_NO_FATAL_FAILURE(requestScreenShot(*client, written));
    ASSERT_TRUE(client->send(test::OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30)));
    expectScreenShotDone(*client, written);
    commands::expectDoneWith(*client, "/vyn_nrt_advanceFrame");
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels = decode(written, width, height);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(kWidth * kHeight));
    EXPECT_EQ(pixels[0], (Pixel{64, 0, clockBlue(0.0), 255}));
}

}  // namespace
}  // namespace vyn::osc
