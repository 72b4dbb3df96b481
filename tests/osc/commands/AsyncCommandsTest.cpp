// sync and sleepFor through a real job runner: replies come later, from the
// runner's threads, over the transport the request came on.

#include "comp/Async.h"
#include "osc/DispatcherFixture.h"
#include "osc/commands/CommandTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace vyn::osc::commands {
namespace {

using test::OscClient;
using test::OscMessage;
using Clock = std::chrono::steady_clock;

class AsyncCommandsTest : public DispatcherFixture, public ::testing::WithParamInterface<OscClient::Transport> {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        // Sleeps and syncs use none of the runner's registry, compositor or
        // device.
        async = std::make_shared<comp::Async>(nullptr, nullptr, nullptr);
        async->run(2);
        start(false, [&](Dispatcher& created) { created.async = async; });
        client = connect(GetParam());
    }

    void TearDown() override {
        // Listeners first, so that completions still running reply into
        // nothing, then the runner, before the fixture frees the dispatcher
        // its completions point to.
        DispatcherFixture::TearDown();
        async->stop();
    }

    size_t occurrences(const std::string& text) { return commands::occurrences(log(), text); }

    // The next reply, which must have the path and no arguments.
    void expectBare(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::optional<OscMessage> reply = client->receive(timeout);
        ASSERT_TRUE(reply.has_value()) << "no " << path;
        EXPECT_EQ(reply->path, path);
        EXPECT_EQ(reply->types(), "");
    }

    void expectSynced(int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::optional<OscMessage> reply = client->receive(timeout);
        ASSERT_TRUE(reply.has_value()) << "no /vyn_synced";
        EXPECT_EQ(reply->path, "/vyn_synced");
        ASSERT_EQ(reply->types(), "i");
        EXPECT_EQ(reply->arguments[0].i, id);
    }

    static double secondsSince(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    std::shared_ptr<comp::Async> async;
    std::unique_ptr<OscClient> client;
};

INSTANTIATE_TEST_SUITE_P(Transports, AsyncCommandsTest,
                         ::testing::Values(OscClient::Transport::kUdp, OscClient::Transport::kTcp), transportName);

TEST_P(AsyncCommandsTest, SyncOnAnIdleRunnerAnswersWithItsId) {
    for (int32_t id : {42, -7, 0, std::numeric_limits<int32_t>::max()}) {
        ASSERT_TRUE(client->send(OscMessage("/vyn_sync").addInt(id).addString("ignored")));
        expectSynced(id);
    }
    expectNoReply(*client);
}

// A sleep answers after about the time asked, from a worker, while the
// listener goes on serving; a sync sent during the sleep waits for it.
TEST_P(AsyncCommandsTest, SleepAnswersLaterAndSyncWaitsForIt) {
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(client->send(OscMessage("/vyn_sleepFor").addInt(2)));
    ASSERT_TRUE(client->send(OscMessage("/vyn_sync").addInt(5)));
    roundTrip(*client);
    EXPECT_LT(secondsSince(start), 1.0) << "the listener waited for the sleep";

    expectBare("/vyn_awake");
    double slept = secondsSince(start);
    EXPECT_GE(slept, 1.9);
    EXPECT_LT(slept, 4.0);
    expectSynced(5);
    EXPECT_EQ(occurrences("[info] worker thread sleeping for 2 seconds\n"), 1u);
    expectNoReply(*client);
}

TEST_P(AsyncCommandsTest, SleepOfZeroAnswersAtOnce) {
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(client->send(OscMessage("/vyn_sleepFor").addInt(0)));
    expectBare("/vyn_awake");
    EXPECT_LT(secondsSince(start), 1.0);
    expectNoReply(*client);
}

// A sleepFor without an integer, or with a negative time, is answered at
// once, so a client waiting for the wake-up is released; nothing is queued.
TEST_P(AsyncCommandsTest, BadSleepsAreAnsweredAtOnce) {
    const std::string absent = "[error] OSC SleepFor got absent or non-integer argument.\n";
    struct Case {
        OscMessage message;
        std::string line;
    };
    const Case cases[] = {
        {OscMessage("/vyn_sleepFor"), absent},
        {OscMessage("/vyn_sleepFor").addString("2"), absent},
        {OscMessage("/vyn_sleepFor").addFloat(2.0f), absent},
        {OscMessage("/vyn_sleepFor").addInt(-1), "[warning] OSC SleepFor refused a negative time of -1 seconds.\n"},
        {OscMessage("/vyn_sleepFor").addInt(std::numeric_limits<int32_t>::min()),
         "[warning] OSC SleepFor refused a negative time of -2147483648 seconds.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        size_t before = occurrences(c.line);
        Clock::time_point start = Clock::now();
        ASSERT_TRUE(client->send(c.message));
        expectBare("/vyn_awake");
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_EQ(occurrences(c.line), before + 1);
    }
    EXPECT_EQ(occurrences("worker thread sleeping"), 0u);
    expectNoReply(*client);
}

// An absurd sleep is bounded by the job runner with a warning; the listener
// goes on, and a stop of the runner ends the sleep at once without an answer.
TEST_P(AsyncCommandsTest, AbsurdSleepIsBoundedAndEndsAtStop) {
    ASSERT_TRUE(client->send(OscMessage("/vyn_sleepFor").addInt(std::numeric_limits<int32_t>::max())));
    EXPECT_TRUE(waitForLog("[warning] Async clamping sleep of 2147483647 seconds to " +
                           std::to_string(comp::Async::kMaxSleepSeconds) + " seconds.\n"));
    roundTrip(*client);
    Clock::time_point start = Clock::now();
    async->stop();
    EXPECT_LT(secondsSince(start), 2.0);
    expectNoReply(*client);
}

TEST_P(AsyncCommandsTest, SyncWithoutAnIntegerIsRefusedWithoutReply) {
    const std::string error = "[error] OSC Sync got missing or non-integer argument\n";
    for (const OscMessage& message : {OscMessage("/vyn_sync"), OscMessage("/vyn_sync").addFloat(1.0f),
                                      OscMessage("/vyn_sync").addString("1")}) {
        SCOPED_TRACE(message.types());
        size_t before = occurrences(error);
        ASSERT_TRUE(client->send(message));
        roundTrip(*client);
        EXPECT_EQ(occurrences(error), before + 1);
    }
    expectNoReply(*client);
}

}  // namespace
}  // namespace vyn::osc::commands
