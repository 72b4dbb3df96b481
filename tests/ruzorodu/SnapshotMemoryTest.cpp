// The built server in snapshot mode (frame rate 0: a frame only when a client
// asks), where no frame comes between requests: definitions replaced by a
// load of the same name, or loaded and then freed, give their memory back at
// once, so that a client loading in a loop cannot grow the server without
// bound. The load times are printed, not checked: they follow whatever else
// the machine is doing more than the server's memory.

#include "ruzorodu/ServerFixture.h"
#include "ruzorodu/StartOnFreePort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vyn::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class SnapshotMemoryTest : public ::testing::Test {
protected:
    // A definition kept in memory costs about 700 KiB here: 1,500 of them
    // would take about 1 GiB.
    static constexpr long kGrowthToleranceKiB = 32 * 1024;

    void SetUp() override {
        ASSERT_TRUE(startOnFreePort(server, {"--frameRate=0", "--width=64", "--height=48"})) << server.process.output();
        ASSERT_TRUE(server.waitUntilAnswering(tcp));
        // The bundled definitions load at start: a sync answers once they have.
        tcp.send(OscMessage("/vyn_sync").addInt(1));
        ASSERT_TRUE(receiveReply(tcp, "/vyn_synced", 60s).has_value()) << server.process.output();
        std::ifstream file(ServerProcess::repositoryRoot() + "/vynthdefs/colorField.yaml");
        definition.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        ASSERT_NE(definition.find("name: colorField"), std::string::npos);
    }

    void TearDown() override {
        if (server.process.running()) {
            EXPECT_EQ(server.quit(tcp), 0) << server.process.output();
        }
        EXPECT_EQ(faultLines(server.process.output()), std::vector<std::string>{});
    }

    // colorField (a compute and a draw pipeline) under the name given.
    std::string named(const std::string& name) const {
        std::string text = definition;
        text.replace(text.find("name: colorField"), 16, "name: " + name);
        return text;
    }

    // Sends the definition and waits for its "/vyn_done"; the time it took.
    Clock::duration load(const std::string& text) {
        auto start = Clock::now();
        EXPECT_TRUE(tcp.send(OscMessage("/vyn_d_recv").addString(text)));
        EXPECT_TRUE(receiveReply(tcp, "/vyn_done", 30s).has_value()) << "no /vyn_done for a load";
        return Clock::now() - start;
    }

    static Clock::duration median(std::vector<Clock::duration> times) {
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        return times[times.size() / 2];
    }

    ServerProcess server;
    OscClient tcp{OscClient::Transport::kTcp};
    std::string definition;
};

// 1,500 replacements of one definition, then 300 loads each followed by its
// free, with no frame at all: resident memory stays flat through both.
TEST_F(SnapshotMemoryTest, DefinitionsLetGoGiveTheirMemoryBackWithoutAFrame) {
    const std::string churn = named("churn");
    // The allocator's arenas of the listener and the workers settle first.
    for (int i = 0; i < 50; ++i) {
        load(churn);
    }
    const pid_t pid = server.process.pid();
    const long before = residentKiB(pid);
    std::vector<Clock::duration> times;
    for (int i = 0; i < 1500; ++i) {
        times.push_back(load(churn));
        ASSERT_FALSE(HasFailure()) << "after " << i << " replacements";
    }
    const long replaced = residentKiB(pid);
    for (int i = 0; i < 300; ++i) {
        const std::string name = "once" + std::to_string(i);
        load(named(name));
        ASSERT_TRUE(tcp.send(OscMessage("/vyn_d_free").addString(name)));
        ASSERT_FALSE(HasFailure()) << "after " << i << " loads and frees";
    }
    // Every free has been handled once a later request is answered.
    load(churn);
    const long freed = residentKiB(pid);

    const Clock::duration first = median({times.begin(), times.begin() + 100});
    const Clock::duration last = median({times.end() - 100, times.end()});
    std::printf(
        "snapshot memory: %ld KiB, after 1,500 replacements %ld KiB, after 300 loads and frees %ld KiB; "
        "median load %.2f ms first, %.2f ms last\n",
        before, replaced, freed, std::chrono::duration<double, std::milli>(first).count(),
        std::chrono::duration<double, std::milli>(last).count());
    if (!kSanitizedBuild) {
        // AddressSanitizer holds freed memory in quarantine: its leak check
        // at exit stands in for these.
        EXPECT_LT(replaced - before, kGrowthToleranceKiB)
            << "replacements grew the server by " << replaced - before << " KiB";
        EXPECT_LT(freed - replaced, kGrowthToleranceKiB)
            << "loads and frees grew the server by " << freed - replaced << " KiB";
    }

    // A frame still comes when asked for.
    tcp.send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30));
    ASSERT_TRUE(receiveReply(tcp, "/vyn_done", 30s).has_value());
}

}  // namespace
}  // namespace vyn::test
