#ifndef TESTS_OSC_COMMANDS_COMMANDTESTHELPERS_H_
#define TESTS_OSC_COMMANDS_COMMANDTESTHELPERS_H_

#include "support/OscClient.h"
#include "support/OscMessage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vyn::osc::commands {

// Names the transport of a parameterised test ("Udp", "Tcp").
inline std::string transportName(const ::testing::TestParamInfo<test::OscClient::Transport>& info) {
    return info.param == test::OscClient::Transport::kUdp ? "Udp" : "Tcp";
}

// Waits until the server has handled everything this client sent before:
// one listener serves a transport's messages in order, so once the answer to
// a version request is back, the earlier messages have run.
inline void roundTrip(test::OscClient& client) {
    ASSERT_TRUE(client.send(test::OscMessage("/vyn_version")));
    std::optional<test::OscMessage> reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << "no version reply";
    ASSERT_EQ(reply->path, "/vyn_version.reply");
}

// How often text appears in all.
inline size_t occurrences(const std::string& all, const std::string& text) {
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Expects the next reply to be "/vyn_done" with the one string argument.
inline void expectDoneWith(test::OscClient& client, const std::string& address) {
    std::optional<test::OscMessage> reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_EQ(reply->path, "/vyn_done");
    ASSERT_EQ(reply->types(), "s");
    EXPECT_EQ(reply->arguments[0].s, address);
}

}  // namespace vyn::osc::commands

#endif  // TESTS_OSC_COMMANDS_COMMANDTESTHELPERS_H_
