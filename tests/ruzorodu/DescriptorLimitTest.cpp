// The server under a low limit of open files (soft = hard = 256, set in the
// child before exec), against clients that would make it open descriptors
// until none is left: hundreds of pending replies on one TCP connection,
// hundreds of screenshots waiting for a frame that snapshot mode never
// renders, hundreds of idle TCP connections. It keeps a reserve, refuses
// what would eat into it, and afterwards answers new clients on both
// transports and quits with status 0.

#include "ruzorodu/ServerFixture.h"
#include "ruzorodu/StartOnFreePort.h"
#include "support/SocketTimeout.h"
#include "support/TempDir.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {
namespace {

using Transport = OscClient::Transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kLimit = 256;
// What the server keeps for itself (infra::Descriptors::kReserve).
constexpr int kReserve = 64;
// Screenshots that may wait for a frame (ScreenShot::kMaxPending).
constexpr int kMaxPendingScreenShots = 64;

// Whether the server closed the connection (end of stream or reset) within
// the time.
bool closedByServer(int fd, std::chrono::milliseconds within) {
    if (!setSocketTimeout(fd, SO_RCVTIMEO, within)) {
        ADD_FAILURE() << "SO_RCVTIMEO: " << std::strerror(errno);
        return false;
    }
    char byte = 0;
    ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class DescriptorLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.process.openFileLimit = kLimit;
        // Snapshot mode without a window: no frame after the first unless a
        // client asks, so screenshots wait with their files open.
        ASSERT_TRUE(startOnFreePort(server, {"--frameRate=0", "--width=64", "--height=48"}))
            << server.process.output();
        ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
        EXPECT_EQ(linesWith(server.process.output(), "[info] Open file limit " + std::to_string(kLimit) + ",").size(),
                  1u)
            << server.process.output();
    }

    int descriptors() { return openDescriptors(server.process.pid()); }

    std::string tail() const {
        std::string log = server.process.output();
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }

    ServerProcess server;
};

TEST_F(DescriptorLimitTest, ClientsCannotExhaustTheServersDescriptors) {
    const int before = descriptors();
    TempDir directory;
    auto shotPath = [&directory](const std::string& name) {
        return (directory.path() / (name + ".png")).string();
    };

    // Hundreds of replies pending on one TCP connection share its socket:
    // the server's descriptors do not grow with them.
    OscClient sleeper(Transport::kTcp);
    ASSERT_TRUE(server.waitUntilAnswering(sleeper));
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(sleeper.send(OscMessage("/vyn_sleepFor").addInt(3600)));
    }
    ASSERT_TRUE(sleeper.send(OscMessage("/vyn_status")));
    EXPECT_TRUE(receiveReply(sleeper, "/vyn_status.reply", 10s).has_value()) << tail();
    EXPECT_LE(descriptors(), before + 4) << "pending replies hold descriptors";

    // Hundreds of idle connections: those that would leave no more than the
    // reserve are closed at once, and the server stays below the limit.
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = connectTcp(server.port);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        idle.push_back(fd);
    }
    EXPECT_TRUE(closedByServer(idle.back(), 5s)) << "the last connection was kept";
    const int whileFull = descriptors();
    EXPECT_LE(whileFull, kLimit - kReserve);
    std::printf("descriptors: %d at start, %d with the idle connections\n", before, whileFull);
    EXPECT_FALSE(linesWith(server.process.output(), "file descriptors left, 64 are kept in reserve.").empty());

    // Meanwhile requests that would open a file are refused (at most one
    // still fits above the reserve) and get their usual failure replies.
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(client.connect(server.port));
    int openedWhileFull = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(OscMessage("/vyn_nrt_screenShot").addString(shotPath("full" + std::to_string(i)))));
        std::optional<OscMessage> ready = receiveReply(client, "/vyn_nrt_screenShot.ready", 5s);
        ASSERT_TRUE(ready.has_value()) << tail();
        openedWhileFull += ready->types() == "sT" ? 1 : 0;
    }
    EXPECT_LE(openedWhileFull, 1);
    ASSERT_TRUE(client.send(OscMessage("/vyn_d_load").addString(directory.path().string() + "/none.yaml")));
    EXPECT_TRUE(receiveReply(client, "/vyn_done", 5s).has_value());
    ASSERT_TRUE(client.send(OscMessage("/vyn_ib_allocRead").addInt(5).addString("/none.png").addInt(4).addInt(4)));
    std::optional<OscMessage> read = receiveReply(client, "/vyn_done", 5s);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->types(), "si");
    const std::string log = server.process.output();
    EXPECT_FALSE(linesWith(log, "[error] OSC ScreenShot refused: only ").empty()) << tail();
    EXPECT_FALSE(linesWith(log, "[error] OSC DefLoad refused: only ").empty()) << tail();
    EXPECT_FALSE(linesWith(log, "[error] OSC ImageBufferAllocRead refused: only ").empty()) << tail();
    // UDP keeps answering.
    OscClient udp(Transport::kUdp);
    EXPECT_TRUE(server.waitUntilAnswering(udp, 10s)) << tail();

    for (int fd : idle) {
        ::close(fd);
    }
    for (auto deadline = Clock::now() + 10s; descriptors() > before + 8 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
    }

    // Hundreds of screenshots before any frame: they wait with their files
    // open up to the bound, and the rest are refused with ".ready" F.
    int opened = openedWhileFull;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(client.send(OscMessage("/vyn_nrt_screenShot").addString(shotPath("shot" + std::to_string(i)))));
        std::optional<OscMessage> ready = receiveReply(client, "/vyn_nrt_screenShot.ready", 5s);
        ASSERT_TRUE(ready.has_value()) << "no .ready for screenshot " << i << "\n" << tail();
        ASSERT_EQ(ready->types(), opened < kMaxPendingScreenShots ? "sT" : "sF") << "screenshot " << i;
        opened += ready->types() == "sT" ? 1 : 0;
    }
    EXPECT_EQ(linesWith(server.process.output(), "screenshots already wait for the next frame.").size(),
              static_cast<size_t>(300 - (kMaxPendingScreenShots - openedWhileFull)));

    // New clients on both transports are answered, and quit ends the run.
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        OscClient fresh(transport);
        EXPECT_TRUE(server.waitUntilAnswering(fresh, 10s)) << tail();
    }
    OscClient quitter(Transport::kTcp);
    ASSERT_TRUE(server.waitUntilAnswering(quitter));
    EXPECT_EQ(server.quit(quitter), 0) << tail();
    const std::string end = server.process.output();
    EXPECT_EQ(linesWith(end, "[critical]"), std::vector<std::string>{});
    EXPECT_EQ(linesWith(end, "Vulkan:"), std::vector<std::string>{});
    EXPECT_EQ(linesWith(end, "ruzorodu exited normally.").size(), 1u) << tail();
}

}  // namespace
}  // namespace vyn::test
