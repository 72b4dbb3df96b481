// The server and log commands that answer at once or not at all: notify,
// dumpOSC, logLevel, version and logAppend, against an in-process dispatcher
// over real UDP and TCP sockets.

#include "infra/Logger.h"
#include "infra/Version.h"
#include "osc/DispatcherFixture.h"
#include "osc/commands/CommandTestHelpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vyn::osc::commands {
namespace {

using test::OscClient;
using test::OscMessage;

class ServerCommandsTest : public DispatcherFixture, public ::testing::WithParamInterface<OscClient::Transport> {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        start();
        client = connect(GetParam());
    }

    // Sends the message and waits until the server has handled it.
    void handle(const OscMessage& message) {
        ASSERT_TRUE(client->send(message));
        roundTrip(*client);
    }

    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
    size_t occurrences(const std::string& text) { return commands::occurrences(log(), text); }

    std::unique_ptr<OscClient> client;
};

INSTANTIATE_TEST_SUITE_P(Transports, ServerCommandsTest,
                         ::testing::Values(OscClient::Transport::kUdp, OscClient::Transport::kTcp), transportName);

// notify is a known command that does nothing: no reply, no error.
TEST_P(ServerCommandsTest, NotifyDoesNothing) {
    ASSERT_TRUE(client->send(OscMessage("/vyn_notify").addInt(1)));
    expectNoReply(*client);
    handle(OscMessage("/vyn_notify"));
    EXPECT_FALSE(logged("[error]"));
}

// The version reply carries the version record, the same that the version
// line of the command line prints.
TEST_P(ServerCommandsTest, VersionRepliesWithTheVersionRecord) {
    ASSERT_TRUE(client->send(OscMessage("/vyn_version").addString("ignored")));
    std::optional<OscMessage> reply = client->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->path, "/vyn_version.reply");
    ASSERT_EQ(reply->types(), "siiiss");
    EXPECT_EQ(reply->arguments[0].s, "ruzorodu");
    EXPECT_EQ(reply->arguments[1].i, 0);
    EXPECT_EQ(reply->arguments[2].i, 0);
    EXPECT_EQ(reply->arguments[3].i, 7);
    EXPECT_EQ(reply->arguments[4].s, "HEAD");
    const std::string& revision = reply->arguments[5].s;
    EXPECT_EQ(revision, infra::Version::kShortRevision);
    ASSERT_EQ(revision.size(), 7u);
    EXPECT_EQ(std::string(infra::Version::kRevision).substr(0, 7), revision);
    for (char c : revision) {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << revision;
    }
    expectNoReply(*client);
}

// dumpOSC 1 dumps every later message, including the dumpOSC 0 that ends it;
// bad arguments only log the error and leave the flag as it was.
TEST_P(ServerCommandsTest, DumpOSCTogglesDumping) {
    handle(OscMessage("/vyn_notify").addInt(11));
    EXPECT_FALSE(logged("OSC: ["));

    handle(OscMessage("/vyn_dumpOSC").addInt(1));
    EXPECT_TRUE(dispatcher->dumpOSC.load());
    EXPECT_FALSE(logged("OSC: [ /vyn_dumpOSC, 1 ]"));
    handle(OscMessage("/vyn_notify").addInt(12));
    EXPECT_TRUE(logged("[info] OSC: [ /vyn_notify, 12 ]\n"));

    // Bad arguments while on: dumped, refused, still on.
    handle(OscMessage("/vyn_dumpOSC").addFloat(0.0f));
    EXPECT_TRUE(logged("[error] DumpOSC got wrong argument types f\n"));
    handle(OscMessage("/vyn_dumpOSC"));
    EXPECT_TRUE(logged("[info] OSC: [ /vyn_dumpOSC ]\n"));
    EXPECT_TRUE(logged("[error] DumpOSC got wrong argument types \n"));
    EXPECT_TRUE(dispatcher->dumpOSC.load());

    handle(OscMessage("/vyn_dumpOSC").addInt(0));
    EXPECT_TRUE(logged("[info] OSC: [ /vyn_dumpOSC, 0 ]\n"));
    EXPECT_FALSE(dispatcher->dumpOSC.load());
    handle(OscMessage("/vyn_notify").addInt(13));
    EXPECT_FALSE(logged("OSC: [ /vyn_notify, 13"));

    // Any value but 0 turns it on; further arguments do not matter.
    handle(OscMessage("/vyn_dumpOSC").addInt(-5).addString("more"));
    EXPECT_TRUE(dispatcher->dumpOSC.load());
    expectNoReply(*client);
}

// logLevel sets what the console shows; the warning and error counts go on
// whatever it shows, also with the console off.
TEST_P(ServerCommandsTest, LogLevelChangesWhatTheConsoleShows) {
    handle(OscMessage("/vyn_logLevel").addInt(4));
    handle(OscMessage("/vyn_logAppend").addInt(3).addString("hidden warning"));
    handle(OscMessage("/vyn_logAppend").addInt(4).addString("shown error"));
    EXPECT_FALSE(logged("hidden warning"));
    EXPECT_TRUE(logged("[error] append: shown error\n"));

    size_t warnings = 0;
    size_t errors = 0;
    logger->getCounts(warnings, errors);
    handle(OscMessage("/vyn_logLevel").addInt(6));
    handle(OscMessage("/vyn_logAppend").addInt(5).addString("silenced critical"));
    handle(OscMessage("/vyn_logAppend").addInt(3).addString("silenced warning"));
    EXPECT_FALSE(logged("silenced"));
    size_t laterWarnings = 0;
    size_t laterErrors = 0;
    logger->getCounts(laterWarnings, laterErrors);
    EXPECT_EQ(laterWarnings, warnings + 1);
    EXPECT_EQ(laterErrors, errors + 1);

    handle(OscMessage("/vyn_logLevel").addInt(0));
    handle(OscMessage("/vyn_logAppend").addInt(0).addString("shown trace"));
    EXPECT_TRUE(logged("[trace] append: shown trace\n"));
    expectNoReply(*client);
}

// A level outside 0 to 6, or no integer level, is refused with an error and
// leaves the console level as it was.
TEST_P(ServerCommandsTest, LogLevelRefusesBadLevels) {
    struct Case {
        OscMessage message;
        std::string error;
    };
    const Case cases[] = {
        {OscMessage("/vyn_logLevel").addInt(7), "[error] OSC LogLevel got invalid log level 7\n"},
        {OscMessage("/vyn_logLevel").addInt(-1), "[error] OSC LogLevel got invalid log level -1\n"},
        {OscMessage("/vyn_logLevel").addFloat(5.0f),
         "[error] OSC LogLevel got invalid or absent level argument in message.\n"},
        {OscMessage("/vyn_logLevel").addString("5"),
         "[error] OSC LogLevel got invalid or absent level argument in message.\n"},
        {OscMessage("/vyn_logLevel"), "[error] OSC LogLevel got invalid or absent level argument in message.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        size_t before = occurrences(c.error);
        handle(c.message);
        EXPECT_EQ(occurrences(c.error), before + 1);
    }
    // Still at info (the fixture's level): info shows, debug does not.
    handle(OscMessage("/vyn_logAppend").addInt(2).addString("still info"));
    handle(OscMessage("/vyn_logAppend").addInt(1).addString("still no debug"));
    EXPECT_TRUE(logged("[info] append: still info\n"));
    EXPECT_FALSE(logged("still no debug"));
    expectNoReply(*client);
}

// logAppend writes the client's text at the level given, as an argument and
// never as a format; level 6 ("off") is accepted and writes nothing at all.
TEST_P(ServerCommandsTest, LogAppendWritesAtTheGivenLevel) {
    handle(OscMessage("/vyn_logLevel").addInt(0));
    const char* names[] = {"trace", "debug", "info", "warning", "error", "critical"};
    for (int level = 0; level <= 5; ++level) {
        std::string text = "level " + std::to_string(level) + " {} {:x}";
        handle(OscMessage("/vyn_logAppend").addInt(level).addString(text).addInt(99));
        EXPECT_TRUE(logged(std::string("[") + names[level] + "] append: " + text + "\n")) << level;
    }
    size_t warnings = 0;
    size_t errors = 0;
    logger->getCounts(warnings, errors);
    handle(OscMessage("/vyn_logAppend").addInt(6).addString("at off"));
    EXPECT_FALSE(logged("at off"));
    EXPECT_FALSE(logged("[off]"));
    EXPECT_FALSE(logged("OSC LogAppend got"));
    size_t laterWarnings = 0;
    size_t laterErrors = 0;
    logger->getCounts(laterWarnings, laterErrors);
    EXPECT_EQ(laterWarnings, warnings);
    EXPECT_EQ(laterErrors, errors);
    expectNoReply(*client);
}

TEST_P(ServerCommandsTest, LogAppendRefusesBadArguments) {
    const std::string invalid = "[error] OSC LogAppend got invalid or absent arguments in message.\n";
    struct Case {
        OscMessage message;
        std::string error;
    };
    const Case cases[] = {
        {OscMessage("/vyn_logAppend").addString("text").addInt(3), invalid},
        {OscMessage("/vyn_logAppend").addInt(3), invalid},
        {OscMessage("/vyn_logAppend"), invalid},
        {OscMessage("/vyn_logAppend").addFloat(3.0f).addString("text"), invalid},
        {OscMessage("/vyn_logAppend").addInt(7).addString("seven"), "[error] OSC LogAppend got invalid log level 7\n"},
        {OscMessage("/vyn_logAppend").addInt(-1).addString("minus"),
         "[error] OSC LogAppend got invalid log level -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        size_t before = occurrences(c.error);
        handle(c.message);
        EXPECT_EQ(occurrences(c.error), before + 1);
    }
    EXPECT_FALSE(logged("append: "));
    expectNoReply(*client);
}

}  // namespace
}  // namespace vyn::osc::commands
