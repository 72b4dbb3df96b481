#include "comp/Compositor.h"
#include "osc/commands/CommandTestHelpers.h"
#include "osc/commands/SnapshotServerFixture.h"
#include "av/TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vyn::osc {
namespace {

using test::OscMessage;

class SnapshotCommandsTest : public SnapshotServerTest {
protected:
    // The blue of a written frame of clockShade, checked to be uniform.
    int shotBlue(const std::filesystem::path& file) {
        int width = 0;
        int height = 0;
        std::vector<Pixel> pixels = decode(file, width, height);
        EXPECT_EQ(width, kWidth);
        EXPECT_EQ(height, kHeight);
        if (pixels.empty()) {
            return -1;
        }
        for (const Pixel& pixel : pixels) {
            EXPECT_EQ(pixel, pixels[0]);
        }
        EXPECT_EQ(pixels[0][0], 64);
        EXPECT_EQ(pixels[0][3], 255);
        return pixels[0][2];
    }

    // Screenshot of the frame the next advance by numerator / denominator
    // renders; its "/vyn_done" comes before the advance's.
    int shootAndAdvance(test::OscClient& client, const std::string& name, int32_t numerator, int32_t denominator) {
        std::filesystem::path shot = files.path() / name;
        requestScreenShot(client, shot);
        EXPECT_TRUE(client.send(OscMessage("/vyn_nrt_advanceFrame").addInt(numerator).addInt(denominator)));
        expectScreenShotDone(client, shot);
        commands::expectDoneWith(client, "/vyn_nrt_advanceFrame");
        return shotBlue(shot);
    }

    // The replies to the frame that an advance renders for the pending
    // screenshots: each shot's "/vyn_done" with its path and T, matched by
    // content since the encodes end in any order, then the advance's own
    // "/vyn_done" last, as the frame's callback runs after its read-backs.
    static void expectFrameReplies(test::OscClient& client, const std::vector<std::filesystem::path>& shots) {
        std::vector<std::string> answered;
        for (size_t i = 0; i <= shots.size(); ++i) {
            std::optional<OscMessage> reply = client.receive(std::chrono::seconds(20));
            ASSERT_TRUE(reply.has_value()) << "reply " << i;
            ASSERT_EQ(reply->path, "/vyn_done");
            ASSERT_EQ(reply->types().substr(0, 1), "s");
            if (reply->arguments[0].s == "/vyn_nrt_advanceFrame") {
                EXPECT_EQ(reply->types(), "s");
                EXPECT_EQ(i, shots.size()) << "the frame's callback runs after its read-backs";
            } else {
                EXPECT_EQ(reply->arguments[0].s, "/vyn_nrt_screenShot");
                ASSERT_EQ(reply->types(), "ssT") << "reply " << i;
                answered.push_back(reply->arguments[1].s);
            }
        }
        std::vector<std::string> expected;
        for (const std::filesystem::path& shot : shots) {
            expected.push_back(shot.string());
        }
        std::sort(answered.begin(), answered.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(answered, expected);
    }

    static void expectNoReply(test::OscClient& client) {
        std::optional<OscMessage> reply = client.receive(std::chrono::milliseconds(300));
        EXPECT_FALSE(reply.has_value()) << "unexpected reply " << reply->path;
    }

    void cueClock() { ASSERT_TRUE(compositor->cue("clockShade", 1000, {}, {})); }
};

class SnapshotTransportTest : public SnapshotCommandsTest,
                              public ::testing::WithParamInterface<test::OscClient::Transport> {};

// Each accepted request renders one frame at the sum of the steps before it,
// so a step shows in the frame of the following request; negative steps move
// the clock back.
TEST_P(SnapshotTransportTest, AdvanceStepsTheClock) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    cueClock();
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(GetParam());

    EXPECT_NEAR(shootAndAdvance(*client, "t0.png", 1, 1), clockBlue(0.0), 1);
    EXPECT_NEAR(shootAndAdvance(*client, "t1.png", -1, 2), clockBlue(1.0), 1);
    EXPECT_NEAR(shootAndAdvance(*client, "t05.png", 1, 30), clockBlue(0.5), 1);
    EXPECT_NEAR(shootAndAdvance(*client, "t0533.png", 1, 1), clockBlue(0.5 + 1.0 / 30.0), 1);
    EXPECT_EQ(log->count(spdlog::level::info, "got callback from advanceFrame"), 4u);
}

// Two screenshots back to back both get the next frame, each answered with
// its own path; the removal of one leaves the other pending.
TEST_P(SnapshotTransportTest, TwoScreenShotsBackToBack) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    cueClock();
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(GetParam());
    std::filesystem::path first = files.path() / "first.png";
    std::filesystem::path second = files.path() / "second.bmp";
    requestScreenShot(*client, first);
    requestScreenShot(*client, second);
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(1)));

    // Both encodes end on the render thread before the advance's callback.
    ASSERT_NO_FATAL_FAILURE(expectFrameReplies(*client, {first, second}));
    EXPECT_NEAR(shotBlue(first), clockBlue(0.0), 1);
    EXPECT_NEAR(shotBlue(second), clockBlue(0.0), 1);

    // Nothing is left pending: the next frame is written by nobody.
    advance(*client, 1, 1);
    expectNoReply(*client);
}

INSTANTIATE_TEST_SUITE_P(Transports, SnapshotTransportTest,
                         ::testing::Values(test::OscClient::Transport::kUdp, test::OscClient::Transport::kTcp),
                         commands::transportName);

// A request while another is pending is dropped by the renderer and never
// answered; the first is answered after its frame.
TEST_F(SnapshotCommandsTest, SecondRequestWhilePendingIsDropped) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    cueClock();
    auto client = connect(Transport::kTcp);
    // The loop does not run yet, so the first request stays pending.
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(1)));
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(5).addInt(1)));
    commands::roundTrip(*client);
    EXPECT_EQ(log->count(spdlog::level::warn, "Offscreen detects snapshot render already requested, ignoring"), 1u);

    ASSERT_NO_FATAL_FAILURE(runLoop());
    commands::expectDoneWith(*client, "/vyn_nrt_advanceFrame");
    expectNoReply(*client);
    // Only the first step was taken: the next frame is at 1, not 6.
    EXPECT_NEAR(shootAndAdvance(*client, "after.png", 1, 1), clockBlue(1.0), 1);
}

// Wrong types and a zero denominator are refused at once with the same line
// and "/vyn_done"; the clock is untouched, so later frames stay finite.
TEST_F(SnapshotCommandsTest, MalformedAdvanceRefusedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    cueClock();
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kUdp);
    const OscMessage refused[] = {
        OscMessage("/vyn_nrt_advanceFrame"),
        OscMessage("/vyn_nrt_advanceFrame").addInt(1),
        OscMessage("/vyn_nrt_advanceFrame").addInt(1).addFloat(30.0f),
        OscMessage("/vyn_nrt_advanceFrame").addString("1").addInt(30),
        OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(0),
        OscMessage("/vyn_nrt_advanceFrame").addInt(0).addInt(0),
    };
    for (const OscMessage& request : refused) {
        SCOPED_TRACE(request.types());
        ASSERT_TRUE(client->send(request));
        commands::expectDoneWith(*client, "/vyn_nrt_advanceFrame");
    }
    EXPECT_EQ(log->count(spdlog::level::err, "AdvanceFrame got wrong argument types"), 6u);
    EXPECT_EQ(log->count(spdlog::level::err, "AdvanceFrame got wrong argument types if"), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "AdvanceFrame got wrong argument types ii"), 2u);

    EXPECT_NEAR(shootAndAdvance(*client, "a.png", 1, 2), clockBlue(0.0), 1);
    EXPECT_NEAR(shootAndAdvance(*client, "b.png", 1, 2), clockBlue(0.5), 1);
    // Extra arguments after the two integers do not fail the check.
    std::filesystem::path shot = files.path() / "c.png";
    requestScreenShot(*client, shot);
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(2).addString("extra")));
    expectScreenShotDone(*client, shot);
    commands::expectDoneWith(*client, "/vyn_nrt_advanceFrame");
    EXPECT_NEAR(shotBlue(shot), clockBlue(1.0), 1);
}

// Screenshot failures: a path in a directory that does not exist (or under a
// file) gets ".ready" with F and nothing later; no path, or a path of another
// type, is answered "/vyn_done" at once.
TEST_F(SnapshotCommandsTest, ScreenShotFailures) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    cueClock();
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kTcp);
    const std::filesystem::path unwritable[] = {
        files.path() / "missing" / "shot.png",
        png / "shot.png",
    };
    for (const auto& path : unwritable) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_screenShot").addString(path.string())));
        std::optional<OscMessage> ready = client->receive();
        ASSERT_TRUE(ready.has_value());
        EXPECT_EQ(ready->path, "/vyn_nrt_screenShot.ready");
        ASSERT_EQ(ready->types(), "sF");
        EXPECT_EQ(ready->arguments[0].s, path.string());
        EXPECT_EQ(log->count(spdlog::level::err,
                             "OSC ScreenShot failed to create file '" + path.string() + "' with mime type ''"),
                  1u);
    }
    // The next frame answers only the advance.
    advance(*client, 1, 1);
    expectNoReply(*client);
    EXPECT_FALSE(std::filesystem::exists(files.path() / "missing"));

    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_screenShot")));
    commands::expectDoneWith(*client, "/vyn_nrt_screenShot");
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_screenShot").addInt(3)));
    commands::expectDoneWith(*client, "/vyn_nrt_screenShot");
    EXPECT_EQ(log->count(spdlog::level::err, "OSC ScreenShot got absent or wrong type path argument."), 2u);
}

// An explicit mime type chooses the format of a name without an extension;
// a second argument of another type is ignored.
TEST_F(SnapshotCommandsTest, MimeTypeHonoured) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    cueClock();
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kUdp);
    std::filesystem::path asPng = files.path() / "shot-png";
    std::filesystem::path asJpeg = files.path() / "shot-jpeg";
    std::filesystem::path ignored = files.path() / "shot.png";
    requestScreenShot(*client, asPng, "image/png");
    requestScreenShot(*client, asJpeg, "image/jpeg");
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_screenShot").addString(ignored.string()).addInt(5)));
    std::optional<OscMessage> ready = client->receive();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->path, "/vyn_nrt_screenShot.ready");
    ASSERT_EQ(ready->types(), "sT");
    EXPECT_EQ(ready->arguments[0].s, ignored.string());
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(1)));
    ASSERT_NO_FATAL_FAILURE(expectFrameReplies(*client, {asPng, asJpeg, ignored}));
    EXPECT_EQ(test::readFile(asPng).substr(0, 4), "\x89PNG");
    EXPECT_EQ(test::readFile(asJpeg).substr(0, 3), "\xff\xd8\xff");
    EXPECT_EQ(test::readFile(ignored).substr(0, 4), "\x89PNG");
    EXPECT_NEAR(shotBlue(asPng), clockBlue(0.0), 1);
    EXPECT_NEAR(shotBlue(ignored), clockBlue(0.0), 1);
    int width = 0;
    int height = 0;
    std::vector<Pixel> jpegPixels = decode(asJpeg, width, height);
    ASSERT_FALSE(jpegPixels.empty());
    EXPECT_TRUE(test::near(jpegPixels[0], Pixel{64, 0, clockBlue(0.0), 255}, 8));
}

// At a fixed frame rate a screenshot gets the next frame, and advance
// requests are refused at once.
TEST_F(SnapshotCommandsTest, FixedRate) {
    ASSERT_NO_FATAL_FAILURE(startServer(30));
    cueClock();
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kUdp);
    std::filesystem::path shot = files.path() / "fixed.png";
    requestScreenShot(*client, shot);
    expectScreenShotDone(*client, shot);
    int blue = shotBlue(shot);
    EXPECT_GE(blue, clockBlue(0.0));

    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30)));
    commands::expectDoneWith(*client, "/vyn_nrt_advanceFrame");
    EXPECT_EQ(log->count(spdlog::level::err, "Advance Frame requested but ruzorodu not in snap shot mode."), 1u);
}

// Rendering directly into a window (no offscreen renderer): both commands
// refuse at once with their address.
TEST_F(SnapshotCommandsTest, DirectRenderingRefusesBoth) {
    ASSERT_NO_FATAL_FAILURE(startServer(0, false));
    auto client = connect(Transport::kTcp);
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_screenShot").addString((files.path() / "x.png").string())));
    commands::expectDoneWith(*client, "/vyn_nrt_screenShot");
    ASSERT_TRUE(client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30)));
    commands::expectDoneWith(*client, "/vyn_nrt_advanceFrame");
    EXPECT_EQ(log->count(spdlog::level::err, "OSC Screenshot requested on realtime framerate."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "Advance Frame requested but ruzorodu not in snap shot mode."), 1u);
    EXPECT_FALSE(std::filesystem::exists(files.path() / "x.png"));
}

}  // namespace
}  // namespace vyn::osc
