// The image buffer and snapshot commands against the built server: headless
// in snapshot mode (and at a fixed rate, and rendering directly into a window
// under Xvfb) with Vulkan validation on, driven over UDP and TCP, checked by
// the replies, the server's log and the pixels of the files it writes.

#include "av/TestImages.h"
#include "osc/commands/CommandTestHelpers.h"
#include "ruzorodu/ServerFixture.h"
#include "support/OscClient.h"
#include "support/OscMessage.h"
#include "support/Quadrants.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyn::test {
namespace {

using namespace std::chrono_literals;
using Transport = OscClient::Transport;

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// Red 0.25, green 0, blue 0.5 + time / 4, opaque, from the bundled VGens.
const char* const kClockShade = R"(
name: clockShade
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: Time, rate: pixel, outputs: [{dimension: 1}]}
  - {className: MulAdd, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 1},
     {type: constant, dimension: 1, value: 0.25}, {type: constant, dimension: 1, value: 0.5}],
     outputs: [{dimension: 1}]}
  - {className: Color, rate: pixel, inputs: [{type: constant, dimension: 1, value: 0.25},
     {type: constant, dimension: 1, value: 0.0}, {type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 1},
     {type: constant, dimension: 1, value: 1.0}], outputs: [{dimension: 4}]}
)";

uint8_t clockBlue(double time) {
    return static_cast<uint8_t>(std::lround(std::clamp(0.5 + time * 0.25, 0.0, 1.0) * 255.0));
}

// The file's pixels at its own size, which must be the canvas's.
std::vector<Pixel> decodeFrame(const std::filesystem::path& file) {
    DecodeResult result = decodeImage(file);
    EXPECT_TRUE(result.extracted) << file.string();
    EXPECT_EQ(result.imageWidth, kWidth);
    EXPECT_EQ(result.imageHeight, kHeight);
    std::vector<Pixel> pixels(result.pixels.size() / 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        std::copy_n(result.pixels.begin() + i * 4, 4, pixels[i].begin());
    }
    return pixels;
}

// An OSC bundle to be handled at once, holding the messages in order: the
// listener handles them one right after the other.
std::vector<uint8_t> bundle(const std::vector<OscMessage>& messages) {
    std::vector<uint8_t> packet = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const OscMessage& message : messages) {
        std::vector<uint8_t> bytes = message.serialise();
        uint32_t size = htonl(static_cast<uint32_t>(bytes.size()));
        const auto* sizeBytes = reinterpret_cast<const uint8_t*>(&size);
        packet.insert(packet.end(), sizeBytes, sizeBytes + 4);
        packet.insert(packet.end(), bytes.begin(), bytes.end());
    }
    return packet;
}

class SnapshotProcessTest : public ::testing::TestWithParam<Transport> {
protected:
    // Starts the server with the canvas size and extra options, waits until
    // it answers and has loaded the bundled definitions, then forgets the
    // status replies of the wait.
    void startServer(const std::vector<std::string>& extra, const std::map<std::string, std::string>& environment = {},
                     Transport transport = Transport::kUdp) {
        std::vector<std::string> options = {"--width=" + std::to_string(kWidth),
                                            "--height=" + std::to_string(kHeight)};
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(options, environment));
        client = std::make_unique<OscClient>(transport);
        ASSERT_TRUE(server.waitUntilAnswering(*client));
        ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
        while (client->receive(300ms)) {
        }
    }

    // Quits the server, expects a clean exit and no error lines but those
    // the test provoked.
    void quitCleanly(const std::vector<std::string>& expectedErrors = {}) {
        EXPECT_EQ(server.quit(*client), 0) << server.process.output();
        std::string log = server.process.output();
        for (const std::string& line : faultLines(log)) {
            bool expected = std::any_of(expectedErrors.begin(), expectedErrors.end(),
                                        [&](const std::string& text) { return line.find(text) != std::string::npos; });
            EXPECT_TRUE(expected) << "unexpected fault line: " << line;
        }
        EXPECT_EQ(linesWith(log, "ruzorodu exited normally.").size(), 1u);
    }

    void send(const OscMessage& message) { ASSERT_TRUE(client->send(message)); }

    // The next reply, which must have the path and tags.
    OscMessage expectReply(const std::string& path, const std::string& types,
                           std::chrono::milliseconds timeout = 20s) {
        std::optional<OscMessage> reply = client->receive(timeout);
        if (!reply) {
            ADD_FAILURE() << "no reply, expected " << path << " " << types;
            return OscMessage();
        }
        EXPECT_EQ(reply->path, path);
        EXPECT_EQ(reply->types(), types) << reply->path;
        return *reply;
    }
    void expectDoneWith(const std::string& address) {
        OscMessage done = expectReply("/vyn_done", "s");
        if (!done.arguments.empty()) {
            EXPECT_EQ(done.arguments[0].s, address);
        }
    }
    void expectNoReply(std::chrono::milliseconds wait = 500ms) {
        std::optional<OscMessage> reply = client->receive(wait);
        EXPECT_FALSE(reply.has_value()) << "unexpected reply " << reply->path;
    }

    void readImage(int32_t imageID, const std::filesystem::path& file, int32_t width, int32_t height) {
        send(OscMessage("/vyn_ib_allocRead").addInt(imageID).addString(file.string()).addInt(width).addInt(height));
        OscMessage done = expectReply("/vyn_done", "si");
        if (done.arguments.size() == 2) {
            EXPECT_EQ(done.arguments[0].s, "/vyn_ib_readImage");
            EXPECT_EQ(done.arguments[1].i, imageID);
        }
    }

    void defineClock() {
        send(OscMessage("/vyn_d_recv").addString(kClockShade));
        expectReply("/vyn_done", "");
        send(OscMessage("/vyn_s_new").addString("clockShade").addInt(1001).addInt(0).addInt(0));
    }

    // A screenshot of the frame that the next advance by numerator /
    // denominator renders: ".ready" at once, then its "/vyn_done" before the
    // advance's, since the frame is read back before its callback runs.
    std::vector<Pixel> shootAndAdvance(const std::string& name, int32_t numerator, int32_t denominator) {
        std::filesystem::path shot = files.path() / name;
        send(OscMessage("/vyn_nrt_screenShot").addString(shot.string()));
        OscMessage ready = expectReply("/vyn_nrt_screenShot.ready", "sT");
        send(OscMessage("/vyn_nrt_advanceFrame").addInt(numerator).addInt(denominator));
        OscMessage done = expectReply("/vyn_done", "ssT");
        if (done.arguments.size() == 3) {
            EXPECT_EQ(done.arguments[0].s, "/vyn_nrt_screenShot");
            EXPECT_EQ(done.arguments[1].s, shot.string());
        }
        expectDoneWith("/vyn_nrt_advanceFrame");
        return decodeFrame(shot);
    }

    // The blue of a uniform clockShade frame.
    static int uniformBlue(const std::vector<Pixel>& frame) {
        if (frame.empty()) {
            return -1;
        }
        for (const Pixel& pixel : frame) {
            EXPECT_TRUE(near(pixel, frame[0], 0));
        }
        EXPECT_EQ(frame[0][0], 64);
        EXPECT_EQ(frame[0][3], 255);
        return frame[0][2];
    }

    static void expectQuadrants(const std::vector<Pixel>& frame, int tolerance) {
        test::expectQuadrants(frame, kWidth, kHeight, tolerance);
    }

    TempDir files;
    ServerProcess server;
    std::unique_ptr<OscClient> client;
};

// Images are read at their own size and scaled (with a derived side), the
// completion message runs before the read's "/vyn_done", ib_query reports
// them and 0, -1, -1 for an unknown ID, and the bundled image viewer shows
// them.
TEST_P(SnapshotProcessTest, ImageBuffersReadQueriedAndViewed) {
    std::filesystem::path png = files.path() / "quadrants.png";
    writePng(png, kWidth, kHeight, 6, quadrantPixels(kWidth, kHeight));
    std::filesystem::path jpeg = files.path() / "quadrants.jpg";
    ASSERT_TRUE(encodeImage(jpeg, "", kWidth, kHeight, quadrantPixels(kWidth, kHeight)).valid);
    ASSERT_NO_FATAL_FAILURE(startServer({"--frameRate=0"}, {}, GetParam()));

    send(OscMessage("/vyn_ib_allocRead")
             .addInt(10)
             .addString(png.string())
             .addInt(-1)
             .addInt(-1)
             .addBlob(OscMessage("/vyn_ib_query").addInt(10)));
    OscMessage first = expectReply("/vyn_ib_info", "iiii");
    if (first.arguments.size() == 4) {
        EXPECT_EQ(first.arguments[0].i, 10);
        EXPECT_EQ(first.arguments[2].i, kWidth);
        EXPECT_EQ(first.arguments[3].i, kHeight);
    }
    OscMessage done = expectReply("/vyn_done", "si");
    if (done.arguments.size() == 2) {
        EXPECT_EQ(done.arguments[0].s, "/vyn_ib_readImage");
        EXPECT_EQ(done.arguments[1].i, 10);
    }
    readImage(11, jpeg, 16, -1);
    readImage(12, jpeg, -1, 6);
    readImage(13, png, 20, 10);
    readImage(14, jpeg, -1, -1);

    send(OscMessage("/vyn_ib_query").addInt(10).addInt(11).addInt(12).addInt(13).addInt(14).addInt(99));
    OscMessage info = expectReply("/vyn_ib_info", std::string(24, 'i'));
    ASSERT_EQ(info.arguments.size(), 24u);
    const int32_t extents[5][3] = {
        {10, kWidth, kHeight}, {11, 16, 12}, {12, 8, 6}, {13, 20, 10}, {14, kWidth, kHeight},
    };
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(extents[k][0]);
        EXPECT_EQ(info.arguments[k * 4].i, extents[k][0]);
        EXPECT_GE(info.arguments[k * 4 + 1].i, extents[k][1] * extents[k][2] * 4);
        EXPECT_EQ(info.arguments[k * 4 + 2].i, extents[k][1]);
        EXPECT_EQ(info.arguments[k * 4 + 3].i, extents[k][2]);
    }
    EXPECT_EQ(info.arguments[20].i, 99);
    EXPECT_EQ(info.arguments[21].i, 0);
    EXPECT_EQ(info.arguments[22].i, -1);
    EXPECT_EQ(info.arguments[23].i, -1);

    // The viewer samples image 10 (the PNG at its own size), then, after an
    // n_set, image 11 (the JPEG at half size, stretched back).
    send(OscMessage("/vyn_s_new").addString("imageViewer").addInt(1000).addInt(0).addInt(0).addString("image").addFloat(
        10.0f));
    std::vector<Pixel> frame = shootAndAdvance("png-view.png", 1, 30);
    expectQuadrants(frame, 0);
    EXPECT_EQ(test::wrongAwayFromBorders(frame, kWidth, kHeight, 1), 0u);
    send(OscMessage("/vyn_n_set").addInt(1000).addString("image").addFloat(11.0f));
    expectQuadrants(shootAndAdvance("jpeg-view.png", 1, 30), 24);

    quitCleanly();
}

// advanceFrame steps the clock forwards and back, each step showing in the
// frame of the following request; requests while one is pending are dropped
// with a warning and no reply; wrong types and a zero denominator are
// refused at once, leaving the clock alone.
TEST_P(SnapshotProcessTest, AdvanceFrameStepsTheClock) {
    ASSERT_NO_FATAL_FAILURE(startServer({"--frameRate=0"}, {}, GetParam()));
    defineClock();

    EXPECT_NEAR(uniformBlue(shootAndAdvance("t0.png", 1, 1)), clockBlue(0.0), 1);
    EXPECT_NEAR(uniformBlue(shootAndAdvance("t1.png", -1, 2)), clockBlue(1.0), 1);
    EXPECT_NEAR(uniformBlue(shootAndAdvance("t05.png", 1, 30)), clockBlue(0.5), 1);
    EXPECT_NEAR(uniformBlue(shootAndAdvance("t0533.png", -1, 3)), clockBlue(0.5 + 1.0 / 30.0), 1);

    // Requests handled back to back, in one bundle: while one is pending
    // (the loop has not yet taken it) each further one is dropped with a
    // warning and never answered. Which ones the loop takes in between is
    // its timing; every taken one is answered and moves the clock. A burst
    // this long has its drops even when the loop takes a request between
    // every two on a loaded machine.
    constexpr int kBurst = 32;
    std::vector<OscMessage> burst(kBurst, OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(kBurst));
    ASSERT_TRUE(client->sendPacket(bundle(burst)));
    int taken = 0;
    while (std::optional<OscMessage> reply = client->receive(1s)) {
        EXPECT_EQ(reply->path, "/vyn_done");
        ASSERT_EQ(reply->types(), "s");
        EXPECT_EQ(reply->arguments[0].s, "/vyn_nrt_advanceFrame");
        ++taken;
    }
    size_t dropped =
        linesWith(server.process.output(), "Offscreen detects snapshot render already requested, ignoring").size();
    EXPECT_GE(taken, 1);
    EXPECT_GE(dropped, 1u);
    EXPECT_EQ(taken + dropped, size_t(kBurst));

    // Refused at once; none moves the clock.
    send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addFloat(30.0f));
    expectDoneWith("/vyn_nrt_advanceFrame");
    send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(0));
    expectDoneWith("/vyn_nrt_advanceFrame");
    send(OscMessage("/vyn_nrt_advanceFrame").addInt(0).addInt(0));
    expectDoneWith("/vyn_nrt_advanceFrame");

    // The clock stands at 0.5 + 1/30 - 1/3 plus the steps taken, none of the
    // dropped ones.
    EXPECT_NEAR(uniformBlue(shootAndAdvance("after.png", 1, 1)),
                clockBlue(0.5 + 1.0 / 30.0 - 1.0 / 3.0 + taken / double(kBurst)), 1);
    std::string log = server.process.output();
    EXPECT_EQ(linesWith(log, "AdvanceFrame got wrong argument types if").size(), 1u);
    EXPECT_EQ(linesWith(log, "AdvanceFrame got wrong argument types ii").size(), 2u);
    quitCleanly({"AdvanceFrame got wrong argument types"});
}

// screenShot writes the next frame: two back to back each get their own
// answer; a path in a missing directory gets ".ready" with F and nothing
// more; an explicit mime type chooses the format of a name without an
// extension.
TEST_P(SnapshotProcessTest, ScreenShotsWriteTheNextFrame) {
    ASSERT_NO_FATAL_FAILURE(startServer({"--frameRate=0"}, {}, GetParam()));
    defineClock();

    std::filesystem::path first = files.path() / "first.png";
    std::filesystem::path second = files.path() / "second";
    std::filesystem::path missing = files.path() / "missing" / "shot.png";
    send(OscMessage("/vyn_nrt_screenShot").addString(first.string()));
    expectReply("/vyn_nrt_screenShot.ready", "sT");
    send(OscMessage("/vyn_nrt_screenShot").addString(second.string()).addString("image/png"));
    expectReply("/vyn_nrt_screenShot.ready", "sT");
    send(OscMessage("/vyn_nrt_screenShot").addString(missing.string()));
    OscMessage refused = expectReply("/vyn_nrt_screenShot.ready", "sF");
    if (!refused.arguments.empty()) {
        EXPECT_EQ(refused.arguments[0].s, missing.string());
    }

    send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(1));
    std::vector<std::string> written;
    for (int i = 0; i < 2; ++i) {
        OscMessage done = expectReply("/vyn_done", "ssT");
        if (done.arguments.size() == 3) {
            EXPECT_EQ(done.arguments[0].s, "/vyn_nrt_screenShot");
            written.push_back(done.arguments[1].s);
        }
    }
    expectDoneWith("/vyn_nrt_advanceFrame");
    expectNoReply();
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{first.string(), second.string()}));
    EXPECT_EQ(readFile(second).substr(0, 4), "\x89PNG");
    EXPECT_NEAR(uniformBlue(decodeFrame(first)), clockBlue(0.0), 1);
    EXPECT_NEAR(uniformBlue(decodeFrame(second)), clockBlue(0.0), 1);
    EXPECT_FALSE(std::filesystem::exists(files.path() / "missing"));
    quitCleanly({"OSC ScreenShot failed to create file", "Encoder failed to open file"});
}

INSTANTIATE_TEST_SUITE_P(Transports, SnapshotProcessTest, ::testing::Values(Transport::kUdp, Transport::kTcp),
                         osc::commands::transportName);

class FrameModeProcessTest : public SnapshotProcessTest {};

// At a fixed frame rate a screenshot gets the next frame and advanceFrame is
// refused at once.
TEST_F(FrameModeProcessTest, FixedRateRefusesAdvance) {
    ASSERT_NO_FATAL_FAILURE(startServer({"--frameRate=30"}));
    defineClock();
    std::filesystem::path shot = files.path() / "fixed.png";
    send(OscMessage("/vyn_nrt_screenShot").addString(shot.string()));
    expectReply("/vyn_nrt_screenShot.ready", "sT");
    expectReply("/vyn_done", "ssT");
    EXPECT_EQ(decodeFrame(shot).size(), size_t(kWidth * kHeight));
    send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30));
    expectDoneWith("/vyn_nrt_advanceFrame");
    EXPECT_EQ(linesWith(server.process.output(), "Advance Frame requested but ruzorodu not in snap shot mode.").size(),
              1u);
    quitCleanly({"Advance Frame requested but ruzorodu not in snap shot mode."});
}

// Rendering directly into a window (under Xvfb) there is no offscreen
// renderer: both commands refuse at once with their address.
TEST_F(FrameModeProcessTest, DirectRenderingRefusesBoth) {
    Xvfb display;
    ASSERT_TRUE(display.start());
    ASSERT_NO_FATAL_FAILURE(
        startServer({"--createWindow=true", "--frameRate=-1"}, {{"DISPLAY", display.display()}}, Transport::kTcp));
    std::filesystem::path shot = files.path() / "direct.png";
    send(OscMessage("/vyn_nrt_screenShot").addString(shot.string()));
    expectDoneWith("/vyn_nrt_screenShot");
    send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30));
    expectDoneWith("/vyn_nrt_advanceFrame");
    expectNoReply();
    std::string log = server.process.output();
    EXPECT_EQ(linesWith(log, "OSC Screenshot requested on realtime framerate.").size(), 1u);
    EXPECT_EQ(linesWith(log, "Advance Frame requested but ruzorodu not in snap shot mode.").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(shot));
    quitCleanly({"OSC Screenshot requested on realtime framerate.",
                 "Advance Frame requested but ruzorodu not in snap shot mode."});
}

}  // namespace
}  // namespace vyn::test
