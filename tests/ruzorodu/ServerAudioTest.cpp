// Process tests of the server's audio start: only direct rendering into a
// window opens audio input, and its ingress is then image 1.

#include "ruzorodu/ServerFixture.h"
#include "support/JackServer.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vyn::test {
namespace {

using Transport = OscClient::Transport;

// One server start-up setup and whether image 1 should then exist. The server counts as rendering
// directly only with a window and a negative frame rate, so audioImage is true just for window
// true with frameRate -1.
struct AudioCase {
    std::string name;
    bool window;
    int frameRate;
    bool audioImage;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes.
void PrintTo(const AudioCase& audioCase, std::ostream* out) { *out << audioCase.name; }

class ServerAudioTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(ServerAudioTest, AudioImageExistsOnlyInDirectRendering) {
    const AudioCase& audioCase = GetParam();
    // JACK runs in every case, even those expecting no image, so a missing image cannot be blamed
    // on a missing audio server. Declared before the server process, it is also destroyed after
    // it.
    JackServer jack;
    ASSERT_TRUE(jack.start()) << jack.log();
    Xvfb display;
    std::map<std::string, std::string> environment;
    if (audioCase.window) {
        ASSERT_TRUE(display.start());
        environment["DISPLAY"] = display.display();
    }
    ServerProcess server;
    // Two input channels are requested in every case, leaving the window and the frame rate as the
    // only differences.
    ASSERT_TRUE(server.start({"--createWindow=" + std::string(audioCase.window ? "true" : "false"),
                              "--frameRate=" + std::to_string(audioCase.frameRate), "--audioInputChannels=2"},
                             environment));
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(server.waitUntilAnswering(client));

    client.send(OscMessage("/vyn_ib_query").addInt(1));
    std::optional<OscMessage> info = receiveReply(client, "/vyn_ib_info");
    ASSERT_TRUE(info.has_value());
    // Fatal on mismatch, because the checks below index four integers: image ID, size, width and
    // height.
    ASSERT_EQ(info->types(), "iiii");
    EXPECT_EQ(info->arguments[0].i, 1);
    if (audioCase.audioImage) {
        EXPECT_GT(info->arguments[1].i, 0) << "size";
        EXPECT_GT(info->arguments[2].i, 0) << "width";
        EXPECT_GT(info->arguments[3].i, 0) << "height";
    } else {
        // An image that does not exist is still answered, with size 0 and -1 for both dimensions.
        EXPECT_EQ(info->arguments[1].i, 0);
        EXPECT_EQ(info->arguments[2].i, -1);
        EXPECT_EQ(info->arguments[3].i, -1);
    }

    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    std::vector<std::string> faults = faultLines(server.process.output());
    EXPECT_TRUE(faults.empty()) << server.process.output();
    EXPECT_EQ(linesWith(server.process.output(), "ruzorodu exited normally.").size(), 1u);
}

// The two negative cases each drop one condition: a window at 30 frames per second, then -1
// without a window. Names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Server, ServerAudioTest,
                         ::testing::Values(AudioCase{"DirectRendering", true, -1, true},
                                           AudioCase{"WindowAtFixedRate", true, 30, false},
                                           AudioCase{"Headless", false, -1, false}),
                         [](const ::testing::TestParamInfo<AudioCase>& info) { return info.param.name; });

// Direct rendering with audio input and no JACK server to capture from: the
// audio start fails start-up.
TEST(ServerAudioStart, NoJackServerFailsDirectRendering) {
    JackServer::selectAbsentServer();
    Xvfb display;
    ASSERT_TRUE(display.start());
    ServerProcess server;
    // With no frame rate given, this relies on the default selecting direct rendering.
    ASSERT_TRUE(server.start({"--createWindow=true", "--audioInputChannels=2"}, {{"DISPLAY", display.display()}}));
    // No quit is sent: the process has to end by itself within 20 seconds.
    int status = server.process.wait(std::chrono::seconds(20));
    EXPECT_EQ(status, 1) << server.process.output();
    std::vector<std::string> failures = linesWith(server.process.output(), "[error] ");
    // Must be fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(failures.empty()) << server.process.output();
    // Only the last error line is compared, so earlier ones may precede it.
    EXPECT_NE(failures.back().find("[error] Failed creating PortAudio subsystem."), std::string::npos)
        << server.process.output();
    EXPECT_TRUE(linesWith(server.process.output(), "ruzorodu exited normally.").empty());
}

}  // namespace
}  // namespace vyn::test
