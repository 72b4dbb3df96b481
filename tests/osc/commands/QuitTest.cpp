#include "osc/commands/Quit.h"

#include "osc/DispatcherFixture.h"

#include <gtest/gtest.h>

namespace vyn::osc::commands {
namespace {

using test::OscClient;
using test::OscMessage;

class QuitTest : public DispatcherFixture, public ::testing::WithParamInterface<OscClient::Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, QuitTest, ::testing::Values(OscClient::Transport::kUdp,
                                                                  OscClient::Transport::kTcp),
                         [](const auto& info) {
                             return info.param == OscClient::Transport::kUdp ? std::string("Udp") : std::string("Tcp");
                         });

// Quit ends the frame loop at once (the handler runs) but is answered only
// when the dispatcher stops, on the transport it came on; its arguments are
// ignored.
TEST_P(QuitTest, AnsweredAtStopOnItsOwnTransport) {
    start();
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_quit").addInt(1).addString("ignored")));
    ASSERT_TRUE(waitForQuits(1));
    expectNoReply(*client);
    dispatcher->stop();
    expectDone(*client);
    expectNoReply(*client);
    EXPECT_EQ(quitCount(), 1);
}

// Of two quit senders only the last is answered.
TEST_F(QuitTest, OnlyTheLastSenderIsAnswered) {
    start();
    auto first = connect(Transport::kUdp);
    auto second = connect(Transport::kTcp);
    ASSERT_TRUE(first->send(OscMessage("/vyn_quit")));
    ASSERT_TRUE(waitForQuits(1));
    ASSERT_TRUE(second->send(OscMessage("/vyn_quit")));
    ASSERT_TRUE(waitForQuits(2));
    dispatcher->stop();
    expectDone(*second);
    expectNoReply(*first);
}

// A TCP client that ended its sending half still gets the answer: the
// server ends its own side of the connection on end-of-stream, but the quit
// origin holds the connection open.
TEST_F(QuitTest, AnsweredAfterTheClientStoppedSending) {
    start();
    auto client = connect(Transport::kTcp);
    ASSERT_TRUE(client->send(OscMessage("/vyn_quit")));
    ASSERT_TRUE(waitForQuits(1));
    client->shutdownSending();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dispatcher->stop();
    expectDone(*client);
}

// A second stop does not answer the quit again.
TEST_F(QuitTest, AnsweredOnce) {
    start();
    auto client = connect(Transport::kTcp);
    ASSERT_TRUE(client->send(OscMessage("/vyn_quit")));
    ASSERT_TRUE(waitForQuits(1));
    dispatcher->stop();
    dispatcher->stop();
    expectDone(*client);
    expectNoReply(*client);
}

}  // namespace
}  // namespace vyn::osc::commands
