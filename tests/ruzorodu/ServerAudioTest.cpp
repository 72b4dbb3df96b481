// Process tests of the server's audio start: only direct rendering into a
// window opens audio input, and its ingress is then image 1.

#include "ruzorodu/ServerFixture.h"
#include "support/JackServer.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
    JackServer jack;
    ASSERT_TRUE(jack.start()) << jack.log();
    Xvfb display;
    std::map<std::string, std::string> environment;
    if (audioCase.window) {
        ASSERT_TRUE(display.start()) << "Xvfb did not start";
        environment["DISPLAY"] = display.display();
    }
    ServerProcess server;
    ASSERT_TRUE(server.start({"--createWindow=" + std::string(audioCase.window ? "true" : "false"),
                              "--frameRate=" + std::to_string(audioCase.frameRate), "--audioInputChannels=2"},
                             environment));
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(server.waitUntilAnswering(client));

    // The listeners answer before start-up files the audio image, so the
    // query is repeated until image 1 is there. The other modes never open
    // audio, as their logs show, so theirs is final at once.
    std::optional<OscMessage> info;
    std::string reply;
    int queries = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        ++queries;
        client.send(OscMessage("/vyn_ib_query").addInt(1));
        info = receiveReply(client, "/vyn_ib_info");
        ASSERT_TRUE(info.has_value()) << "no /vyn_ib_info for query " << queries << "\n" << server.process.output();
        reply = info->types();
        for (const OscArgument& argument : info->arguments) {
            reply += " " + (argument.tag == 'i' ? std::to_string(argument.i) : std::string(1, argument.tag));
        }
        ASSERT_EQ(info->types(), "iiii") << reply << "\n" << server.process.output();
        bool filed = info->arguments[1].i != 0;
        if (filed || !audioCase.audioImage || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<OscArgument>& image = info->arguments;
    if (audioCase.audioImage) {
        EXPECT_TRUE(image[0].i == 1 && image[1].i > 0 && image[2].i > 0 && image[3].i > 0)
            << "reply " << reply << " (image, size, width, height) to query " << queries << "\n"
            << server.process.output();
    } else {
        EXPECT_EQ(reply, "iiii 1 0 -1 -1") << server.process.output();
        EXPECT_TRUE(linesWith(server.process.output(), "PortAudio").empty()) << server.process.output();
    }

    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    std::vector<std::string> faults = faultLines(server.process.output());
    EXPECT_TRUE(faults.empty()) << server.process.output();
    EXPECT_EQ(linesWith(server.process.output(), "ruzorodu exited normally.").size(), 1u) << server.process.output();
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
