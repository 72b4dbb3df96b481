// Process tests of the definition and node commands against the built server,
// headless in snapshot mode with Vulkan validation on: definitions loaded as
// text, from a file and from a directory, Vynths started, changed, paused and
// freed, and malformed requests, driven by OSC over UDP and TCP and checked
// by the replies, the server's log and the pixels of screenshots.

#include "av/ImageDecoder.h"
#include "support/Colours.h"
#include "support/OscClient.h"
#include "support/OscMessage.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vyn::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// A whole-canvas colour from parameters r, g, b and a, made of the bundled
// "Color" VGen.
std::string colourDef(const std::string& name) {
    return test::colourDef(name, "Color");
}

// A whole-canvas opaque colour (red, green, 0) whose green passes through a
// chain of vgens - 1 bundled "Add" VGens, so that its build takes longer
// the more VGens it has.
std::string chainDef(const std::string& name, int vgens, float red, float green) {
    auto constant = [](float value) { return "{type: constant, dimension: 1, value: " + std::to_string(value) + "}"; };
    std::string text = "name: " + name + "\nshape: {name: Quad, widthEdges: 1, heightEdges: 1}\nvgens:\n";
    std::string chained = constant(green);
    for (int i = 0; i + 1 < vgens; ++i) {
        text += "  - {className: Add, rate: pixel, inputs: [" + chained + ", " + constant(0.0f) +
                "], outputs: [{dimension: 1}]}\n";
        chained = "{type: vgen, vgenIndex: " + std::to_string(i) + ", outputIndex: 0, dimension: 1}";
    }
    text += "  - {className: Color, rate: pixel, inputs: [" + constant(red) + ", " + chained + ", " + constant(0.0f) +
            ", " + constant(1.0f) + "], outputs: [{dimension: 4}]}\n";
    return text;
}

// A definition whose shaders generate but which the server cannot build on
// lavapipe: 33 parameters, one float more than its 128 bytes of push
// constants hold.
std::string unbuildableDef(const std::string& name) {
    std::string text = chainDef(name, 1, 0.0f, 1.0f) + "parameters:\n";
    for (int i = 0; i < 33; ++i) {
        text += "  - {name: p" + std::to_string(i) + ", defaultValue: 0.0}\n";
    }
    return text;
}

OscMessage sNew(const std::string& def, int32_t nodeID) {
    return OscMessage("/vyn_s_new").addString(def).addInt(nodeID).addInt(0).addInt(0);
}

size_t occurrences(const std::string& all, const std::string& text) {
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++count;
    }
    return count;
}

class NodeDefProcessTest : public ::testing::TestWithParam<OscClient::Transport> {
protected:
    void SetUp() override {
        port = OscClient::freePort();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(server.start(VYN_SERVER_PATH,
                                 {"--quarkDir=" + std::string(VYN_SOURCE_DIR), "--createWindow=false",
                                  "--vulkanValidation=true", "--crashReporting=false", "--logLevel=2",
                                  "--portNumber=" + std::to_string(port), "--width=" + std::to_string(kWidth),
                                  "--height=" + std::to_string(kHeight)},
                                 dir.path().string(), {{"DISPLAY", ""}}));
        client = std::make_unique<OscClient>(GetParam());
        ASSERT_TRUE(client->connect(port, 20s));
        // Over UDP nothing tells when the listener is up: ask until it answers.
        std::optional<OscMessage> status;
        for (int attempt = 0; attempt < 100 && !status; ++attempt) {
            ASSERT_TRUE(client->send(OscMessage("/vyn_status")));
            status = client->receive(200ms);
        }
        ASSERT_TRUE(status.has_value()) << server.output();
        ASSERT_EQ(status->path, "/vyn_status.reply");
        // The bundled VGens (and then VynthDefs) load at start; a sync
        // answers once both loads have ended.
        ASSERT_TRUE(client->send(OscMessage("/vyn_sync").addInt(1)));
        std::optional<OscMessage> synced = client->receive(60s);
        ASSERT_TRUE(synced.has_value()) << server.output();
    }

    void TearDown() override {
        if (client && server.running()) {
            client->send(OscMessage("/vyn_quit"));
            std::optional<OscMessage> done = client->receive(20s);
            EXPECT_TRUE(done.has_value() && done->path == "/vyn_done");
            EXPECT_EQ(server.wait(20s), 0) << server.output();
        }
        client.reset();
        if (server.running()) {
            server.stop();
        }
        EXPECT_EQ(occurrences(server.output(), "[error] Vulkan:"), 0u) << server.output();
    }

    void send(const OscMessage& message) { ASSERT_TRUE(client->send(message)); }

    // Waits until the server has handled everything sent before: one listener
    // serves a transport's messages in order.
    void roundTrip() {
        send(OscMessage("/vyn_version"));
        std::optional<OscMessage> reply = client->receive(10s);
        ASSERT_TRUE(reply.has_value()) << "no version reply";
        ASSERT_EQ(reply->path, "/vyn_version.reply");
    }

    void handle(const OscMessage& message) {
        send(message);
        roundTrip();
    }

    void expectDone(std::chrono::milliseconds timeout = 30s) {
        std::optional<OscMessage> reply = client->receive(timeout);
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->path, "/vyn_done");
        EXPECT_EQ(reply->types(), "");
    }

    void expectNoReply(std::chrono::milliseconds wait = 300ms) {
        std::optional<OscMessage> reply = client->receive(wait);
        EXPECT_FALSE(reply.has_value()) << "unexpected reply " << reply->path;
    }

    // The "/vyn_status.reply" arguments; the reply to anything sent before.
    std::vector<OscArgument> status() {
        send(OscMessage("/vyn_status"));
        std::optional<OscMessage> reply = client->receive(10s);
        if (!reply.has_value() || reply->path != "/vyn_status.reply" || reply->arguments.size() < 3) {
            ADD_FAILURE() << "no status reply";
            return std::vector<OscArgument>(3);
        }
        return reply->arguments;
    }
    int32_t vynthDefsCounted() { return status()[2].i; }
    // Whether "/vyn_s_new" of the name starts a Vynth (freed again at once).
    bool startable(const std::string& def) {
        const int32_t before = status()[0].i;
        send(sNew(def, 900));
        const bool started = status()[0].i == before + 1;
        if (started) {
            send(OscMessage("/vyn_n_free").addInt(900));
        }
        return started;
    }
    void sync() {
        send(OscMessage("/vyn_sync").addInt(7));
        std::optional<OscMessage> synced = client->receive(30s);
        ASSERT_TRUE(synced.has_value() && synced->path == "/vyn_synced") << "no sync reply";
    }

    // How often the server's log holds a line of the level with the text.
    size_t logged(const std::string& level, const std::string& text) {
        return occurrences(server.output(), "[" + level + "] " + text);
    }

    // Writes the next frame to a PNG file, renders one snapshot frame and
    // returns the file's pixels.
    std::vector<Pixel> screenshot() {
        const std::string path = (dir.path() / ("shot" + std::to_string(shots++) + ".png")).string();
        send(OscMessage("/vyn_nrt_screenShot").addString(path));
        std::optional<OscMessage> ready = client->receive(10s);
        EXPECT_TRUE(ready.has_value() && ready->path == "/vyn_nrt_screenShot.ready" && ready->types() == "sT");
        send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30));
        bool advanced = false;
        bool encoded = false;
        for (int i = 0; i < 2; ++i) {
            std::optional<OscMessage> done = client->receive(30s);
            if (!done.has_value() || done->path != "/vyn_done" || done->arguments.empty()) {
                ADD_FAILURE() << "expected a snapshot /vyn_done";
                return {};
            }
            advanced = advanced || done->arguments[0].s == "/vyn_nrt_advanceFrame";
            encoded = encoded || (done->arguments[0].s == "/vyn_nrt_screenShot" && done->types() == "ssT");
        }
        EXPECT_TRUE(advanced && encoded);
        av::ImageDecoder decoder;
        std::vector<Pixel> pixels(kWidth * kHeight);
        if (!decoder.openFile(path) || !decoder.extractImageTo(pixels[0].data(), kWidth, kHeight)) {
            ADD_FAILURE() << "screenshot " << path << " unreadable";
            return {};
        }
        return pixels;
    }

    void expectFrame(const Pixel& expected) {
        std::vector<Pixel> frame = screenshot();
        ASSERT_EQ(frame.size(), static_cast<size_t>(kWidth * kHeight));
        for (const Pixel& p : frame) {
            for (int c = 0; c < 4; ++c) {
                if (std::abs(int(p[c]) - int(expected[c])) > 1) {
                    ADD_FAILURE() << "pixel " << describe(p) << ", expected " << describe(expected);
                    return;
                }
            }
        }
    }

    TempDir dir;
    int port = 0;
    Process server;
    std::unique_ptr<OscClient> client;
    int shots = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, NodeDefProcessTest,
                         ::testing::Values(OscClient::Transport::kUdp, OscClient::Transport::kTcp),
                         [](const auto& info) { return info.param == OscClient::Transport::kUdp ? "Udp" : "Tcp"; });

// A VynthDef as YAML text, from a file and from a directory: each answered
// with "/vyn_done" after its completion message has run (the Vynth it starts
// is in the next frame, the reply it asks for comes first).
TEST_P(NodeDefProcessTest, DefinitionsLoadFromTextFileAndDirectory) {
    expectFrame(kBlack);
    send(OscMessage("/vyn_d_recv").addString(colourDef("textDef")).addBlob(sNew("textDef", 1).addString("r")
                                                                               .addFloat(1.0f)));
    expectDone();
    expectFrame(kRed);

    dir.write("one/fileDef.yaml", colourDef("fileDef"));
    send(OscMessage("/vyn_d_load").addString((dir.path() / "one/fileDef.yaml").string())
             .addBlob(sNew("fileDef", 2).addString("g").addInt(1)));
    expectDone();
    expectFrame(kGreen);

    dir.write("many/a.yaml", colourDef("dirDefA"));
    dir.write("many/b.yaml", colourDef("dirDefB"));
    send(OscMessage("/vyn_d_loadDir").addString((dir.path() / "many").string()).addBlob(OscMessage("/vyn_version")));
    std::optional<OscMessage> first = client->receive(30s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, "/vyn_version.reply");
    expectDone();
    handle(sNew("dirDefA", 3).addInt(2).addInt(1));
    expectFrame(kBlue);
    handle(sNew("dirDefB", 4).addString("r").addInt(1).addString("g").addInt(1));
    expectFrame(kYellow);
    expectNoReply();
    EXPECT_EQ(logged("error", ""), 0u) << server.output();
}

// s_new with named and indexed parameters, n_set changing them, n_run
// pausing and resuming, n_free removing; negative IDs take server IDs and a
// re-used ID replaces its Vynth and moves it last. None of them replies.
TEST_P(NodeDefProcessTest, NodeCommandsStartSetPauseAndFreeVynths) {
    send(OscMessage("/vyn_d_recv").addString(colourDef("tone")));
    expectDone();

    handle(sNew("tone", 10).addString("r").addFloat(1.0f).addInt(2).addInt(1));
    expectFrame(kMagenta);
    handle(OscMessage("/vyn_n_set").addInt(10).addString("g").addInt(1).addInt(2).addFloat(0.0f));
    expectFrame(kYellow);

    handle(sNew("tone", -1).addString("b").addInt(1));
    EXPECT_EQ(logged("info", "Vynth id -2 from def tone cueued."), 1u);
    expectFrame(kBlue);
    handle(OscMessage("/vyn_n_run").addInt(-2).addInt(0));
    expectFrame(kYellow);
    handle(OscMessage("/vyn_n_run").addInt(-2).addInt(1));
    expectFrame(kBlue);

    // Re-used: 10 is replaced by a green Vynth that now draws over -2.
    handle(sNew("tone", 10).addString("g").addInt(1));
    EXPECT_EQ(logged("info", "clobbering existing Vynth 10"), 1u);
    expectFrame(kGreen);

    handle(OscMessage("/vyn_n_free").addInt(10));
    expectFrame(kBlue);
    handle(OscMessage("/vyn_n_free").addInt(-2));
    expectFrame(kBlack);
    expectNoReply();
    EXPECT_EQ(logged("warning", ""), 0u) << server.output();
    EXPECT_EQ(logged("error", ""), 0u) << server.output();
}

// d_free of loaded and unknown names: the loaded one is gone from the
// registry and the compositor (its running Vynth keeps drawing), each
// unknown one is reported by both, a non-name is skipped; no reply.
TEST_P(NodeDefProcessTest, DefFreeOfLoadedAndUnknownNames) {
    send(OscMessage("/vyn_d_recv").addString(colourDef("gone") + "---\n" + colourDef("kept")));
    expectDone();
    handle(sNew("gone", 1).addString("r").addInt(1));

    handle(OscMessage("/vyn_d_free").addString("gone").addFloat(1.0f).addString("neverLoaded"));
    EXPECT_EQ(logged("warning", "OSC DefFree skipping non-string argument at index 1"), 1u);
    EXPECT_EQ(logged("warning", "failed to free AbstractVynthDef neverLoaded, name not found"), 1u);
    EXPECT_EQ(logged("warning", "unable to free VynthDef neverLoaded, name not found."), 1u);
    EXPECT_EQ(occurrences(server.output(), "free AbstractVynthDef gone"), 0u);
    expectFrame(kRed);

    handle(sNew("gone", 2).addString("b").addInt(1));
    EXPECT_EQ(logged("error", "VynthDef gone not found when building Vynth 2."), 1u);
    handle(sNew("kept", 3).addString("g").addInt(1));
    expectFrame(kGreen);
    expectNoReply();
}

// A d_free sent right after a replacing load, without waiting for its
// "/vyn_done", frees the name whatever the load was doing when the free came
// (waiting in the queue, reading its text, building): once the load is done,
// the name is neither counted by "/vyn_status" nor startable.
TEST_P(NodeDefProcessTest, DefFreeSentWhileAReplacingLoadBuildsWins) {
    const std::string old = chainDef("x", 7, 1.0f, 0.0f);
    const std::string replacing = chainDef("x", 7, 0.0f, 1.0f);
    const int32_t without = vynthDefsCounted();
    for (int round = 0; round < 18; ++round) {
        send(OscMessage("/vyn_d_recv").addString(old));
        expectDone();
        ASSERT_EQ(vynthDefsCounted(), without + 1);

        send(OscMessage("/vyn_d_recv").addString(replacing));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 9));
        send(OscMessage("/vyn_d_free").addString("x"));
        expectDone();
        sync();
        EXPECT_EQ(vynthDefsCounted(), without) << "round " << round;
        EXPECT_FALSE(startable("x")) << "round " << round;
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
    EXPECT_EQ(logged("error", ""), logged("error", "VynthDef x not found when building Vynth 900.")) << server.output();
}

// Two loads of one name sent one right after the other, the first slow to
// build (150 VGens) and the second quick (one): once both are done, the name
// draws the second, as text, from a file or from a directory.
TEST_P(NodeDefProcessTest, OfTwoLoadsOfOneNameTheOneSentLastStays) {
    const std::string slow = chainDef("y", 150, 1.0f, 0.0f);
    const std::string quick = chainDef("y", 1, 0.0f, 1.0f);
    dir.write("slow/y.yaml", slow);
    dir.write("quick/y.yaml", quick);
    const std::vector<std::pair<OscMessage, OscMessage>> pairs = {
        {OscMessage("/vyn_d_recv").addString(slow), OscMessage("/vyn_d_recv").addString(quick)},
        {OscMessage("/vyn_d_load").addString((dir.path() / "slow/y.yaml").string()),
         OscMessage("/vyn_d_recv").addString(quick)},
        {OscMessage("/vyn_d_recv").addString(slow),
         OscMessage("/vyn_d_loadDir").addString((dir.path() / "quick").string())},
    };
    for (const auto& [first, second] : pairs) {
        send(first);
        send(second);
        expectDone();
        expectDone();
        handle(sNew("y", 1));
        expectFrame(kGreen);
        handle(OscMessage("/vyn_n_free").addInt(1));
        ASSERT_FALSE(HasFailure()) << first.path << " then " << second.path;
    }
    EXPECT_EQ(logged("error", ""), 0u) << server.output();
}

// A load that fails to build, as text or from a file, leaves its name as it
// was: a new name stays uncounted by "/vyn_status" and unstartable, a name
// that held a definition keeps it, counted and startable, and a d_free sent
// right before the failing load still frees the name. Each load is answered
// with "/vyn_done" as usual.
TEST_P(NodeDefProcessTest, ALoadThatFailsToBuildLeavesItsNameAsItWas) {
    dir.write("failing/z.yaml", unbuildableDef("z"));
    const std::vector<OscMessage> failingLoads = {
        OscMessage("/vyn_d_recv").addString(unbuildableDef("z")),
        OscMessage("/vyn_d_load").addString((dir.path() / "failing/z.yaml").string()),
    };
    const int32_t without = vynthDefsCounted();
    for (const OscMessage& failing : failingLoads) {
        send(failing);
        expectDone();
        EXPECT_EQ(vynthDefsCounted(), without) << failing.path << " of a new name";
        EXPECT_FALSE(startable("z")) << failing.path << " of a new name";

        send(OscMessage("/vyn_d_recv").addString(chainDef("z", 1, 1.0f, 0.0f)));
        expectDone();
        send(failing);
        expectDone();
        EXPECT_EQ(vynthDefsCounted(), without + 1) << failing.path << " replacing a definition";
        handle(sNew("z", 1));
        expectFrame(kRed);
        handle(OscMessage("/vyn_n_free").addInt(1));

        send(OscMessage("/vyn_d_free").addString("z"));
        send(failing);
        expectDone();
        EXPECT_EQ(vynthDefsCounted(), without) << failing.path << " right after a d_free";
        EXPECT_FALSE(startable("z")) << failing.path << " right after a d_free";
        ASSERT_FALSE(HasFailure()) << server.output();
    }
    EXPECT_EQ(logged("error", "VynthDef z has 33 parameters, more than the 32 floats"), 3 * failingLoads.size());
    EXPECT_EQ(logged("error", ""), logged("error", "VynthDef z has 33 parameters") +
                                       logged("error", "VynthDef z not found when building Vynth 900."))
        << server.output();
}

// Malformed messages: their warning and error lines, the immediate
// "/vyn_done" the loading commands promise and no other reply, and the
// server still answering afterwards.
TEST_P(NodeDefProcessTest, MalformedMessagesAreLoggedAndAnsweredOnlyAsPromised) {
    send(OscMessage("/vyn_d_recv").addString(colourDef("tone")));
    expectDone();
    handle(sNew("tone", 1).addString("r").addInt(1));

    // Loads without their text or with a completion blob that is no message.
    const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};
    send(OscMessage("/vyn_d_recv").addInt(1));
    expectDone(5s);
    send(OscMessage("/vyn_d_load"));
    expectDone(5s);
    send(OscMessage("/vyn_d_loadDir").addFloat(2.0f));
    expectDone(5s);
    send(OscMessage("/vyn_d_recv").addString(colourDef("never")).addBlob(garbage));
    expectDone(5s);
    send(OscMessage("/vyn_d_load").addString("never.yaml").addBlob(std::vector<uint8_t>{}));
    expectDone(5s);
    send(OscMessage("/vyn_d_loadDir").addString(dir.path().string()).addBlob(garbage));
    expectDone(5s);
    expectNoReply();
    EXPECT_EQ(logged("error", "OSC DefReceive missing/incorrect yaml string argument."), 1u);
    EXPECT_EQ(logged("error", "OSC DefLoad missing/incorrect file path string argument."), 1u);
    EXPECT_EQ(logged("error", "OSC DefLoadDir missing/incorrect directory path string argument."), 1u);
    EXPECT_EQ(logged("error", "OSC DefReceive failed to extract blob message argument."), 1u);
    EXPECT_EQ(logged("error", "OSC DefLoad failed to extract blob message."), 1u);
    EXPECT_EQ(logged("error", "OSC DefLoadDir failed to extract blob message."), 1u);

    // Node messages: wrong tags, missing arguments, odd pair counts. Each
    // skips only what it cannot use; none replies.
    send(OscMessage("/vyn_s_new").addString("tone").addFloat(2.0f));
    send(OscMessage("/vyn_s_new").addString("tone"));
    send(OscMessage("/vyn_n_set"));
    send(OscMessage("/vyn_n_set").addString("1").addString("g").addInt(1));
    send(OscMessage("/vyn_n_set").addInt(1).addString("g").addString("one").addString("b").addInt(1).addString("r"));
    send(OscMessage("/vyn_n_run").addInt(1).addFloat(0.0f).addInt(1));
    send(OscMessage("/vyn_n_free").addString("1").addDouble(1.0));
    send(sNew("tone", 2).addString("g"));
    roundTrip();
    expectNoReply();
    EXPECT_EQ(logged("error", "OSC VynthNew got incomplete or incorrect types"), 2u);
    EXPECT_EQ(logged("error", "OSC NodeSet expecting integer VynthID as first argument."), 2u);
    EXPECT_EQ(logged("warning", "OSC NodeSet got uneven pairs of control arguments, ignoring last pair"), 1u);
    EXPECT_EQ(logged("warning", "OSC NodeSet got non-numeric control value, ignoring pair at index 1"), 1u);
    EXPECT_EQ(logged("warning", "OSC NodeRun got odd number of arguments, ignoring last value."), 1u);
    EXPECT_EQ(logged("warning", "OSC NodeRun got non-integer argument, ignoring pair at index 0"), 1u);
    EXPECT_EQ(logged("warning", "OSC NodeFree skipping non-integer type at index 0"), 1u);
    EXPECT_EQ(logged("warning", "OSC NodeFree skipping non-integer type at index 1"), 1u);
    EXPECT_EQ(logged("warning", "OSC VynthNew got uneven pairs of control arguments, ignoring last pair."), 1u);
    // Vynth 1 got b from the one usable n_set pair; Vynth 2 (defaults, black)
    // was cued despite its dropped pair and draws over it.
    handle(OscMessage("/vyn_n_free").addInt(2));
    expectFrame(kMagenta);

    // Still answering, on the same transport.
    send(OscMessage("/vyn_status"));
    std::optional<OscMessage> status = client->receive(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->path, "/vyn_status.reply");
}

}  // namespace
}  // namespace vyn::test
