// The definition commands (d_recv, d_load, d_loadDir, d_free) and the node
// commands (s_new, n_set, n_run, n_free) against an in-process dispatcher
// that drives a real compositor on lavapipe (validation on), a real registry
// and a real job runner, over real UDP and TCP sockets. Frames are rendered
// by the test into an offscreen framebuffer and read back.

#include "base/Archetypes.h"
#include "comp/Async.h"
#include "comp/Compositor.h"
#include "comp/CompositorFixture.h"
#include "infra/Logger.h"
#include "osc/Dispatcher.h"
#include "osc/commands/CommandTestHelpers.h"
#include "support/Colours.h"
#include "support/OscClient.h"
#include "support/OscMessage.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyn::osc::commands {
namespace {

using comp::test::Pixel;
using test::OscClient;
using test::OscMessage;

using test::kBlack;
using test::kBlue;
using test::kGreen;
using test::kMagenta;
using test::kRed;
using test::kYellow;

// A whole-canvas colour from parameters r, g, b and a of the fixture's "Rgba"
// VGen; the name is given so each test can load one the compositor lacks.
std::string colourDef(const std::string& name) {
    return test::colourDef(name, "Rgba");
}

class NodeDefCommandsTest : public comp::test::CompositorTest,
                            public ::testing::WithParamInterface<OscClient::Transport> {
protected:
    void SetUp() override {
        CompositorTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The dispatcher's own registry: the fixture's holds the definitions
        // it built into the compositor ("solid" among them).
        registry = std::make_shared<base::Archetypes>();
        ASSERT_EQ(registry->parseAbstractVGensFromString(comp::test::kCompositorVGens), 6);
        async = std::make_shared<comp::Async>(registry, compositor, device);
        async->run(2);
        dispatcher = std::make_unique<Dispatcher>(std::make_shared<infra::Logger>(), async, registry, compositor,
                                                  nullptr, nullptr, [] {}, nullptr);
        port = OscClient::freePort();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(dispatcher->create(std::to_string(port), false));
        ASSERT_TRUE(dispatcher->run());
        client = std::make_unique<OscClient>(GetParam());
        ASSERT_TRUE(client->connect(port));
    }

    void TearDown() override {
        client.reset();
        if (dispatcher) {
            dispatcher->stop();
            dispatcher->destroy();
        }
        // Jobs refer to the dispatcher: the runner ends before it goes.
        if (async) {
            async->stop();
        }
        dispatcher.reset();
        async.reset();
        registry.reset();
        CompositorTest::TearDown();
    }

    void send(const OscMessage& message) { ASSERT_TRUE(client->send(message)); }

    // Sends the message and waits until the server has handled it.
    void handle(const OscMessage& message) {
        send(message);
        roundTrip(*client);
    }

    void expectDone() {
        std::optional<OscMessage> reply = client->receive();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->path, "/vyn_done");
        EXPECT_EQ(reply->types(), "");
    }

    void expectNoReply(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        std::optional<OscMessage> reply = client->receive(wait);
        EXPECT_FALSE(reply.has_value()) << "unexpected reply " << reply->path;
    }

    size_t errors(const std::string& text) { return log->count(spdlog::level::err, text); }
    size_t warnings(const std::string& text) { return log->count(spdlog::level::warn, text); }

    std::shared_ptr<base::Archetypes> registry;
    std::shared_ptr<comp::Async> async;
    std::unique_ptr<Dispatcher> dispatcher;
    int port = 0;
    std::unique_ptr<OscClient> client;
};

INSTANTIATE_TEST_SUITE_P(Transports, NodeDefCommandsTest,
                         ::testing::Values(OscClient::Transport::kUdp, OscClient::Transport::kTcp), transportName);

// A VynthDef sent as YAML text is parsed, registered and built before
// "/vyn_done" comes; its completion message runs first and its replies go to
// the same sender.
TEST_P(NodeDefCommandsTest, DefReceiveLoadsTextAndRunsTheCompletionMessageFirst) {
    send(OscMessage("/vyn_d_recv").addString(colourDef("tint")).addBlob(OscMessage("/vyn_version")));
    std::optional<OscMessage> first = client->receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, "/vyn_version.reply");
    expectDone();
    expectNoReply();
    EXPECT_TRUE(registry->getAbstractVynthDefNamed("tint"));

    handle(OscMessage("/vyn_s_new").addString("tint").addInt(5).addInt(0).addInt(0).addString("g").addFloat(1.0f));
    EXPECT_FRAME(renderFrame(), kGreen);
}

// The completion message of a file load starts a Vynth of the definition the
// file held: by the time "/vyn_done" arrives the Vynth is already cued.
TEST_P(NodeDefCommandsTest, DefLoadBuildsTheFileThenRunsTheCompletionThenAnswers) {
    test::TempDir dir;
    std::string path = dir.write("tint.yaml", colourDef("tint")).string();
    OscMessage start = OscMessage("/vyn_s_new").addString("tint").addInt(9).addInt(0).addInt(0);
    start.addString("r").addFloat(1.0f).addString("b").addInt(1);
    send(OscMessage("/vyn_d_load").addString(path).addBlob(start));
    expectDone();
    EXPECT_EQ(compositor->numberOfVynths(), 1);
    EXPECT_FRAME(renderFrame(), kMagenta);
    expectNoReply();
    EXPECT_EQ(errors(""), 0u);
}

// Every ".yaml" file of a directory is loaded, and only those.
TEST_P(NodeDefCommandsTest, DefLoadDirLoadsEveryYamlFile) {
    test::TempDir dir;
    dir.write("defs/one.yaml", colourDef("one"));
    dir.write("defs/two.yaml", colourDef("two"));
    dir.write("defs/three.txt", colourDef("three"));
    send(OscMessage("/vyn_d_loadDir").addString((dir.path() / "defs").string()));
    expectDone();
    EXPECT_TRUE(registry->getAbstractVynthDefNamed("one"));
    EXPECT_TRUE(registry->getAbstractVynthDefNamed("two"));
    EXPECT_FALSE(registry->getAbstractVynthDefNamed("three"));

    handle(OscMessage("/vyn_s_new").addString("one").addInt(1).addInt(0).addInt(0).addString("r").addInt(1));
    handle(OscMessage("/vyn_s_new").addString("two").addInt(2).addInt(0).addInt(0).addInt(2).addFloat(1.0f));
    EXPECT_FRAME(renderFrame(), kBlue);
    EXPECT_EQ(compositor->numberOfVynths(), 2);
    EXPECT_EQ(errors(""), 0u);
}

// A load that finds nothing to load is answered like one that worked, after
// the job has run, and its completion message still runs.
TEST_P(NodeDefCommandsTest, FailedLoadsStillRunTheCompletionAndAnswer) {
    test::TempDir dir;
    const std::string missing = (dir.path() / "missing.yaml").string();
    send(OscMessage("/vyn_d_load").addString(missing).addBlob(OscMessage("/vyn_version")));
    std::optional<OscMessage> first = client->receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, "/vyn_version.reply");
    expectDone();
    EXPECT_EQ(errors("nonexistent or nonfile path"), 1u);

    send(OscMessage("/vyn_d_loadDir").addString((dir.path() / "missing").string()));
    expectDone();
    EXPECT_EQ(errors("nonexistent or not directory path"), 1u);

    send(OscMessage("/vyn_d_recv").addString("name: [unclosed"));
    expectDone();
    EXPECT_EQ(errors("error parsing yaml string"), 1u);
    expectNoReply();
}

// d_recv with an integer where the completion blob would go ignores it (and
// any further argument) and loads without a completion message.
TEST_P(NodeDefCommandsTest, DefReceiveIgnoresASecondArgumentThatIsNoBlob) {
    send(OscMessage("/vyn_d_recv").addString(colourDef("tint")).addInt(7).addBlob(OscMessage("/vyn_version")));
    expectDone();
    expectNoReply();
    EXPECT_TRUE(registry->getAbstractVynthDefNamed("tint"));
}

// A request without its text, or with a completion blob that is no message,
// gets its error line and one immediate "/vyn_done", and nothing is loaded.
// d_load answers at once like its siblings, so its client never waits in vain.
TEST_P(NodeDefCommandsTest, MalformedLoadsAreAnsweredAtOnceAndLoadNothing) {
    // Whatever each request names would register "never" if it were loaded:
    // the YAML itself, a file holding it, a directory holding that file.
    const std::string yaml = colourDef("never");
    test::TempDir dir;
    const std::string file = dir.write("defs/never.yaml", yaml).string();
    const std::string directory = (dir.path() / "defs").string();
    struct Case {
        OscMessage message;
        const char* error;
    };
    const std::vector<uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef};
    const std::vector<Case> cases = {
        {OscMessage("/vyn_d_recv"), "OSC DefReceive missing/incorrect yaml string argument."},
        {OscMessage("/vyn_d_recv").addInt(3), "OSC DefReceive missing/incorrect yaml string argument."},
        {OscMessage("/vyn_d_load"), "OSC DefLoad missing/incorrect file path string argument."},
        {OscMessage("/vyn_d_load").addFloat(1.0f), "OSC DefLoad missing/incorrect file path string argument."},
        {OscMessage("/vyn_d_loadDir"), "OSC DefLoadDir missing/incorrect directory path string argument."},
        {OscMessage("/vyn_d_loadDir").addBlob(garbage),
         "OSC DefLoadDir missing/incorrect directory path string argument."},
        {OscMessage("/vyn_d_recv").addString(yaml).addBlob(std::vector<uint8_t>{}),
         "OSC DefReceive failed to extract blob message argument."},
        {OscMessage("/vyn_d_recv").addString(yaml).addBlob(garbage),
         "OSC DefReceive failed to extract blob message argument."},
        {OscMessage("/vyn_d_load").addString(file).addBlob(std::vector<uint8_t>{}),
         "OSC DefLoad failed to extract blob message."},
        {OscMessage("/vyn_d_load").addString(file).addBlob(garbage),
         "OSC DefLoad failed to extract blob message."},
        {OscMessage("/vyn_d_loadDir").addString(directory).addBlob(std::vector<uint8_t>{}),
         "OSC DefLoadDir failed to extract blob message."},
        {OscMessage("/vyn_d_loadDir").addString(directory).addBlob(garbage),
         "OSC DefLoadDir failed to extract blob message."},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.message.path + " " + c.message.types());
        log->clear();
        send(c.message);
        expectDone();
        expectNoReply(std::chrono::milliseconds(100));
        EXPECT_EQ(errors(c.error), 1u);
        EXPECT_EQ(errors(""), 1u);
        // Nothing was queued: the runner's sync fires only after every job
        // queued before it has ended, and such a job would answer first and
        // register "never".
        const auto syncID = static_cast<int32_t>(i);
        send(OscMessage("/vyn_sync").addInt(syncID));
        std::optional<OscMessage> synced = client->receive();
        ASSERT_TRUE(synced.has_value()) << "no sync reply";
        EXPECT_EQ(synced->path, "/vyn_synced");
        ASSERT_EQ(synced->types(), "i");
        EXPECT_EQ(synced->arguments[0].i, syncID);
        EXPECT_FALSE(registry->getAbstractVynthDefNamed("never"));
        EXPECT_EQ(log->count(spdlog::level::debug, "Loading VynthDefs"), 0u);
        EXPECT_EQ(log->count(spdlog::level::debug, "Parsing yaml files in directory"), 0u);
    }
    roundTrip(*client);
}

// d_free forgets the named definitions in the registry and the compositor,
// warns about arguments that are no names, and leaves running Vynths of a
// freed definition running; unknown names are each reported by both.
TEST_P(NodeDefCommandsTest, DefFreeForgetsNamedDefinitionsAndSkipsTheRest) {
    send(OscMessage("/vyn_d_recv").addString(colourDef("tint") + "---\n" + colourDef("tone")));
    expectDone();
    handle(OscMessage("/vyn_s_new").addString("tint").addInt(3).addInt(0).addInt(0).addString("r").addInt(1));

    handle(OscMessage("/vyn_d_free").addString("tint").addInt(4).addString("unknown"));
    EXPECT_EQ(warnings("OSC DefFree skipping non-string argument at index 1"), 1u);
    EXPECT_EQ(warnings("failed to free AbstractVynthDef unknown, name not found"), 1u);
    EXPECT_EQ(warnings("unable to free VynthDef unknown, name not found."), 1u);
    EXPECT_EQ(warnings("tint"), 0u);
    EXPECT_FALSE(registry->getAbstractVynthDefNamed("tint"));
    EXPECT_TRUE(registry->getAbstractVynthDefNamed("tone"));
    EXPECT_FRAME(renderFrame(), kRed);

    handle(OscMessage("/vyn_s_new").addString("tint").addInt(4).addInt(0).addInt(0));
    EXPECT_EQ(errors("VynthDef tint not found when building Vynth 4."), 1u);
    EXPECT_EQ(compositor->numberOfVynths(), 1);

    // No names: both frees run with an empty list, which logs nothing.
    log->clear();
    handle(OscMessage("/vyn_d_free"));
    EXPECT_EQ(warnings(""), 0u);
    EXPECT_EQ(errors(""), 0u);
    handle(OscMessage("/vyn_s_new").addString("tone").addInt(5).addInt(0).addInt(0).addString("g").addInt(1));
    EXPECT_FRAME(renderFrame(), kGreen);
    expectNoReply();
}

// Parameters by name and by index (int values converted to float), changed by
// n_set; n_run pauses and resumes a Vynth in its place; n_free removes it.
// None of them replies.
TEST_P(NodeDefCommandsTest, NodeLifecycleByNamedAndIndexedParameters) {
    EXPECT_FRAME(renderFrame(), kBlack);
    handle(OscMessage("/vyn_s_new").addString("solid").addInt(100).addString("x").addBlob({1, 2}).addString("r")
               .addFloat(1.0f).addInt(2).addInt(1));
    EXPECT_FRAME(renderFrame(), kMagenta);

    // i, s, i, i, f: a named pair with an integer value, then an indexed one.
    handle(OscMessage("/vyn_n_set").addInt(100).addString("g").addInt(1).addInt(2).addFloat(0.0f));
    EXPECT_FRAME(renderFrame(), kYellow);

    handle(OscMessage("/vyn_s_new").addString("solid").addInt(200).addInt(0).addInt(0).addString("b").addFloat(1.0f)
               .addString("a").addFloat(1.0f));
    EXPECT_FRAME(renderFrame(), kBlue);
    handle(OscMessage("/vyn_n_run").addInt(200).addInt(0));
    EXPECT_FRAME(renderFrame(), kYellow);
    // Resumed, it is still drawn after 100: it kept its place.
    handle(OscMessage("/vyn_n_run").addInt(200).addInt(5));
    EXPECT_FRAME(renderFrame(), kBlue);

    handle(OscMessage("/vyn_n_free").addInt(200));
    EXPECT_FRAME(renderFrame(), kYellow);
    handle(OscMessage("/vyn_n_free").addInt(100));
    EXPECT_FRAME(renderFrame(), kBlack);
    EXPECT_EQ(compositor->numberOfVynths(), 0);
    expectNoReply();
    EXPECT_EQ(errors(""), 0u);
    EXPECT_EQ(warnings(""), 0u);
}

// Negative node IDs take server IDs counting down from -2; an ID used again
// replaces its Vynth, which then draws last.
TEST_P(NodeDefCommandsTest, NodeIdRules) {
    handle(OscMessage("/vyn_s_new").addString("solid").addInt(-1).addInt(0).addInt(0).addString("r").addInt(1));
    handle(OscMessage("/vyn_s_new").addString("solid").addInt(-7).addInt(0).addInt(0).addString("g").addInt(1));
    EXPECT_EQ(log->count(spdlog::level::info, "Vynth id -2 from def solid"), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "Vynth id -3 from def solid"), 1u);
    EXPECT_FRAME(renderFrame(), kGreen);
    handle(OscMessage("/vyn_n_free").addInt(-3));
    EXPECT_FRAME(renderFrame(), kRed);
    handle(OscMessage("/vyn_n_set").addInt(-2).addInt(0).addInt(0).addInt(2).addInt(1));
    EXPECT_FRAME(renderFrame(), kBlue);

    handle(OscMessage("/vyn_s_new").addString("solid").addInt(7).addInt(0).addInt(0).addString("r").addInt(1));
    handle(OscMessage("/vyn_s_new").addString("solid").addInt(8).addInt(0).addInt(0).addString("g").addInt(1));
    EXPECT_FRAME(renderFrame(), kGreen);
    // Re-used: 7 is replaced by a yellow Vynth that now draws over 8.
    handle(OscMessage("/vyn_s_new").addString("solid").addInt(7).addInt(0).addInt(0).addString("r").addInt(1)
               .addString("g").addInt(1));
    EXPECT_EQ(log->count(spdlog::level::info, "clobbering existing Vynth 7"), 1u);
    EXPECT_EQ(compositor->numberOfVynths(), 3);
    EXPECT_FRAME(renderFrame(), kYellow);
    expectNoReply();
}

// Malformed node messages: the two rejections give one error line and change
// nothing; every other fault skips only its item with one warning. No reply
// is ever sent and the server goes on answering.
TEST_P(NodeDefCommandsTest, MalformedNodeMessagesWarnSkipAndNeverReply) {
    handle(OscMessage("/vyn_s_new").addString("solid").addInt(1).addInt(0).addInt(0).addString("r").addInt(1));
    struct Case {
        OscMessage message;
        spdlog::level::level_enum level;
        const char* line;
    };
    const auto warn = spdlog::level::warn;
    const auto error = spdlog::level::err;
    const std::vector<Case> cases = {
        {OscMessage("/vyn_s_new"), error, "OSC VynthNew got incomplete or incorrect types"},
        {OscMessage("/vyn_s_new").addString("solid"), error, "OSC VynthNew got incomplete or incorrect types"},
        {OscMessage("/vyn_s_new").addString("solid").addFloat(2.0f), error,
         "OSC VynthNew got incomplete or incorrect types"},
        {OscMessage("/vyn_s_new").addInt(2).addString("solid"), error,
         "OSC VynthNew got incomplete or incorrect types"},
        {OscMessage("/vyn_s_new").addString("solid").addInt(1).addInt(0).addInt(0).addString("g"), warn,
         "OSC VynthNew got uneven pairs of control arguments, ignoring last pair."},
        {OscMessage("/vyn_s_new").addString("solid").addInt(1).addInt(0).addInt(0).addString("g").addString("1"),
         warn, "OSC VynthNew got non-numeric control value, ignoring pair at index 4"},
        {OscMessage("/vyn_s_new").addString("solid").addInt(1).addInt(0).addInt(0).addFloat(1.0f).addInt(1), warn,
         "OSC VynthNew got unsupported type for control ID, ignoring pair at index 4"},
        {OscMessage("/vyn_n_set"), error, "OSC NodeSet expecting integer VynthID as first argument."},
        {OscMessage("/vyn_n_set").addString("1").addString("g").addInt(1), error,
         "OSC NodeSet expecting integer VynthID as first argument."},
        {OscMessage("/vyn_n_set").addInt(1).addString("g"), warn,
         "OSC NodeSet got uneven pairs of control arguments, ignoring last pair"},
        {OscMessage("/vyn_n_set").addInt(1).addString("b").addInt(1).addString("g").addString("1"), warn,
         "OSC NodeSet got non-numeric control value, ignoring pair at index 3"},
        {OscMessage("/vyn_n_set").addInt(1).addDouble(1.0).addInt(1), warn,
         "OSC NodeSet got unsupported type for control ID, ignoring pair at index 1"},
        {OscMessage("/vyn_n_run").addInt(1).addInt(1).addInt(0), warn,
         "OSC NodeRun got odd number of arguments, ignoring last value."},
        {OscMessage("/vyn_n_run").addInt(1).addFloat(0.0f), warn,
         "OSC NodeRun got non-integer argument, ignoring pair at index 0"},
        {OscMessage("/vyn_n_free").addString("1"), warn, "OSC NodeFree skipping non-integer type at index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.path + " " + c.message.types());
        log->clear();
        handle(c.message);
        EXPECT_EQ(log->count(c.level, c.line), 1u);
        EXPECT_EQ(log->count(spdlog::level::warn, "OSC "), c.level == warn ? 1u : 0u);
        EXPECT_EQ(log->count(spdlog::level::err, ""), c.level == error ? 1u : 0u);
        expectNoReply(std::chrono::milliseconds(50));
    }
    // Still the one Vynth: the s_new cases that went on replaced it with
    // defaults (black), the n_set with a bad second pair set b from its
    // first pair, and the n_run pair that was used kept it running.
    EXPECT_EQ(compositor->numberOfVynths(), 1);
    EXPECT_FRAME(renderFrame(), kBlue);
}

// Items the command passes on but the definition lacks: a parameter index
// outside the definition and a name that is no parameter are skipped with a
// warning and never written; the rest of the message still applies.
TEST_P(NodeDefCommandsTest, ParametersTheDefinitionLacksAreSkipped) {
    handle(OscMessage("/vyn_s_new").addString("solid").addInt(1).addInt(0).addInt(0).addInt(4).addFloat(1.0f)
               .addInt(-1).addFloat(1.0f).addString("red").addFloat(1.0f).addString("b").addFloat(1.0f));
    EXPECT_EQ(warnings("Vynth 1 has no parameter at index 4"), 1u);
    EXPECT_EQ(warnings("Vynth 1 has no parameter at index -1"), 1u);
    EXPECT_EQ(warnings("Vynth 1 failed to find parameter named red"), 1u);
    EXPECT_FRAME(renderFrame(), kBlue);

    handle(OscMessage("/vyn_n_set").addInt(1).addInt(1000).addFloat(1.0f).addString("b").addFloat(0.0f)
               .addString("rr").addInt(1).addInt(0).addInt(1));
    EXPECT_EQ(warnings("Vynth 1 has no parameter at index 1000"), 1u);
    EXPECT_EQ(warnings("Vynth 1 failed to find parameter named rr"), 1u);
    EXPECT_FRAME(renderFrame(), kRed);

    // n_set, n_run and n_free of a node that does not exist are the
    // compositor's to report; nothing else happens.
    handle(OscMessage("/vyn_n_set").addInt(77).addString("r").addFloat(0.0f));
    handle(OscMessage("/vyn_n_run").addInt(77).addInt(0));
    handle(OscMessage("/vyn_n_free").addInt(77).addString("x").addInt(1));
    EXPECT_EQ(warnings("nonexistent nodeID 77"), 3u);
    EXPECT_EQ(warnings("OSC NodeFree skipping non-integer type at index 1"), 1u);
    EXPECT_EQ(compositor->numberOfVynths(), 0);
    expectNoReply();
}

// Loads from a UDP and a TCP client at once, each with a completion message
// that starts a Vynth, while frames render: every request is answered once,
// to its own sender over its own transport, and every Vynth is cued.
TEST_P(NodeDefCommandsTest, ConcurrentLoadsFromBothTransportsAnswerTheirOwnSenders) {
    const OscClient::Transport other =
        GetParam() == OscClient::Transport::kUdp ? OscClient::Transport::kTcp : OscClient::Transport::kUdp;
    auto second = std::make_unique<OscClient>(other);
    ASSERT_TRUE(second->connect(port));

    constexpr int kRequests = 8;
    std::atomic<int> running{2};
    auto load = [&](OscClient& peer, int32_t firstID) {
        for (int i = 0; i < kRequests; ++i) {
            OscMessage start = OscMessage("/vyn_s_new").addString("tint").addInt(firstID + i).addInt(0).addInt(0);
            start.addString("g").addInt(1);
            EXPECT_TRUE(peer.send(OscMessage("/vyn_d_recv").addString(colourDef("tint")).addBlob(start)));
        }
        for (int i = 0; i < kRequests; ++i) {
            std::optional<OscMessage> reply = peer.receive(std::chrono::seconds(30));
            EXPECT_TRUE(reply.has_value() && reply->path == "/vyn_done" && reply->types().empty());
        }
        EXPECT_FALSE(peer.receive(std::chrono::milliseconds(200)).has_value());
        --running;
    };
    std::thread first([&] { load(*client, 100); });
    std::thread last([&] { load(*second, 200); });
    while (running.load() > 0) {
        renderFrame();
    }
    first.join();
    last.join();
    EXPECT_EQ(compositor->numberOfVynths(), 2 * kRequests);
    EXPECT_FRAME(renderFrame(), kGreen);
    EXPECT_EQ(errors(""), 0u);
}

}  // namespace
}  // namespace vyn::osc::commands
