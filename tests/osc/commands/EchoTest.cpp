// echo sends back the message a client serialised into a blob, without
// running it, over the transport it came on.

#include "osc/DispatcherFixture.h"
#include "osc/commands/CommandTestHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vyn::osc::commands {
namespace {

using test::OscClient;
using test::OscMessage;

// Each test wraps a message in the blob of "/vyn_echo", sends it from one client and checks either
// the reply or the error line in the log. The transport is the test parameter, so request and
// reply share one connection, and the shared client lives until the test object is destroyed.
class EchoTest : public DispatcherFixture, public ::testing::WithParamInterface<OscClient::Transport> {
protected:
    // The order matters: the base fixture is set up first, then the server starts, and only then
    // can the client connect to it.
    void SetUp() override {
        DispatcherFixture::SetUp();
        start();
        client = connect(GetParam());
    }

    // Counts over the whole log so far, so callers that repeat an error compare against an earlier
    // count. The qualified call is needed because this member hides the free function of the same
    // name.
    size_t occurrences(const std::string& text) { return commands::occurrences(log(), text); }

    std::unique_ptr<OscClient> client;
};

INSTANTIATE_TEST_SUITE_P(Transports, EchoTest,
                         ::testing::Values(OscClient::Transport::kUdp, OscClient::Transport::kTcp), transportName);

TEST_P(EchoTest, RoundTripsEveryArgumentType) {
    // The values are picked for edges: -1.0e-300 would become zero if it passed through a float,
    // the braces would show text being used as a format string, a five-byte blob needs three bytes
    // of padding, and the empty string and blob have no content.
    OscMessage inner("/any/address");
    inner.addInt(-123456)
        .addFloat(2.5f)
        .addDouble(-1.0e-300)
        .addString("text with {} braces")
        .addString("")
        .addBlob(std::vector<uint8_t>{0, 1, 2, 255, 7})
        .addBlob(std::vector<uint8_t>{})
        .addBool(true)
        .addBool(false)
        .addInt(2147483647);
    ASSERT_TRUE(client->send(OscMessage("/vyn_echo").addBlob(inner).addString("ignored")));

    std::optional<OscMessage> reply = client->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->path, inner.path);
    // Must stop the test on a mismatch, because the loop below indexes the reply by the sent
    // message's argument count.
    ASSERT_EQ(reply->types(), inner.types());
    for (size_t i = 0; i < inner.arguments.size(); ++i) {
        SCOPED_TRACE(i);
        const test::OscArgument& sent = inner.arguments[i];
        const test::OscArgument& got = reply->arguments[i];
        EXPECT_EQ(got.i, sent.i);
        EXPECT_EQ(got.f, sent.f);
        EXPECT_EQ(got.d, sent.d);
        EXPECT_EQ(got.s, sent.s);
        EXPECT_EQ(got.b, sent.b);
    }
    // Byte for byte what the client built.
    EXPECT_EQ(reply->serialise(), inner.serialise());
    expectNoReply(*client);
}

// The echoed message is only sent back, whatever its address: a quit or a
// version request inside is not run.
TEST_P(EchoTest, EchoedCommandsAreNotRun) {
    ASSERT_TRUE(client->send(OscMessage("/vyn_echo").addBlob(OscMessage("/vyn_quit"))));
    std::optional<OscMessage> reply = client->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->path, "/vyn_quit");
    EXPECT_EQ(reply->types(), "");

    // A version request that ran would answer "/vyn_version.reply"; getting the request's own path
    // and its 3 back shows it was only echoed.
    ASSERT_TRUE(client->send(OscMessage("/vyn_echo").addBlob(OscMessage("/vyn_version").addInt(3))));
    reply = client->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->path, "/vyn_version");
    ASSERT_EQ(reply->types(), "i");
    EXPECT_EQ(reply->arguments[0].i, 3);
    expectNoReply(*client);
    EXPECT_EQ(quitCount(), 0);
}

// Only a blob that holds one whole OSC message is echoed; anything else is an
// error line and no reply.
TEST_P(EchoTest, RefusesWhatIsNoMessage) {
    const std::string missing = "[error] OSC Echo missing/incorrect blob message argument.\n";
    const std::string empty = "[error] OSC Echo got empty blob message argument.\n";
    const std::string unparsable = "[error] OSC Echo failed to deserialize blob message argument.\n";

    // Twenty bytes: the path padded to 12, the type tags 4, the integer 4. Adding four gives 24
    // with a leftover, and cutting four gives 16, where the tags promise an integer that is
    // absent.
    std::vector<uint8_t> whole = OscMessage("/echo/me").addInt(5).serialise();
    std::vector<uint8_t> trailing = whole;
    trailing.insert(trailing.end(), {0, 0, 0, 9});
    std::vector<uint8_t> cut(whole.begin(), whole.end() - 4);
    std::vector<uint8_t> noTags = {'/', 'a', 'b', 'c', 0, 0, 0, 0};
    std::vector<uint8_t> garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'};

    struct Case {
        std::string name;
        OscMessage message;
        std::string error;
    };
    const Case cases[] = {
        {"no argument", OscMessage("/vyn_echo"), missing},
        {"a string", OscMessage("/vyn_echo").addString("/vyn_status"), missing},
        {"blob second", OscMessage("/vyn_echo").addInt(1).addBlob(whole), missing},
        {"empty blob", OscMessage("/vyn_echo").addBlob(std::vector<uint8_t>{}), empty},
        {"trailing bytes", OscMessage("/vyn_echo").addBlob(trailing), unparsable},
        {"cut short", OscMessage("/vyn_echo").addBlob(cut), unparsable},
        {"no type tags", OscMessage("/vyn_echo").addBlob(noTags), unparsable},
        {"garbage", OscMessage("/vyn_echo").addBlob(garbage), unparsable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share error texts, so only the increase counts: the third "missing" case takes its
        // line from 2 to 3.
        size_t before = occurrences(c.error);
        ASSERT_TRUE(client->send(c.message));
        // The version reply comes first: the echo sent nothing before it.
        roundTrip(*client);
        EXPECT_EQ(occurrences(c.error), before + 1);
    }
    expectNoReply(*client);
}

}  // namespace
}  // namespace vyn::osc::commands
