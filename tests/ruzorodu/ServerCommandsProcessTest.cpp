// Process tests of the server and log commands and the crash-report commands
// against the built server, headless with Vulkan validation on, over real UDP
// and TCP sockets: status fields, version, sync, sleepFor, logLevel,
// logAppend, dumpOSC, echo, quit and the crash reports, checked by the
// replies and the server's log.

#include "ruzorodu/ServerFixture.h"
#include "ruzorodu/StartOnFreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {
namespace {

using Transport = OscClient::Transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A whole-canvas colour from parameters r, g, b and a, made of the bundled
// "Color" VGen.
std::string colourDef(const std::string& name) {
    return "name: " + name + R"(
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: r, defaultValue: 0.0}, {name: g, defaultValue: 0.0}, {name: b, defaultValue: 0.0},
             {name: a, defaultValue: 1.0}]
vgens:
  - {className: Color, rate: pixel, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: parameter, dimension: 1, index: 1}, {type: parameter, dimension: 1, index: 2},
     {type: parameter, dimension: 1, index: 3}], outputs: [{dimension: 4}]}
)";
}

OscMessage sNew(const std::string& def, int32_t nodeID) {
    return OscMessage("/vyn_s_new").addString(def).addInt(nodeID).addInt(0).addInt(0);
}

OscMessage logAppend(int32_t level, const std::string& text) {
    return OscMessage("/vyn_logAppend").addInt(level).addString(text);
}

// A binary PPM of width x height in one colour, which the image decoder reads.
void writePpm(const std::filesystem::path& file, int width, int height) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int i = 0; i < width * height; ++i) {
        out.put(static_cast<char>(200)).put(static_cast<char>(100)).put(static_cast<char>(50));
    }
}

// The figures of one status reply.
struct Status {
    int32_t vynths = 0;
    int32_t vynthDefs = 0;
    int32_t warnings = 0;
    int32_t errors = 0;
    int32_t targetFrameRate = 0;
    double meanFPS = 0.0;
};

std::string transportName(Transport transport) { return transport == Transport::kUdp ? "Udp" : "Tcp"; }

// One server and one client on the test's transport; the server quits at the
// end and must exit 0 without a Vulkan validation message.
class ServerCommandsTest : public ::testing::TestWithParam<Transport> {
protected:
    void TearDown() override {
        if (server && server->process.running() && client) {
            EXPECT_EQ(server->quit(*client), 0) << server->process.output();
        }
        if (server) {
            if (server->process.running()) {
                server->process.stop();
            }
            EXPECT_EQ(linesWith(server->process.output(), "Vulkan:"), std::vector<std::string>{})
                << server->process.output();
        }
    }

    // Starts the server and waits until it answers and its predefined
    // definitions have loaded.
    void startServer(const std::vector<std::string>& extra = {}) {
        server = std::make_unique<ServerProcess>();
        ASSERT_TRUE(startOnFreePort(*server, extra)) << server->process.output();
        client = std::make_unique<OscClient>(GetParam());
        ASSERT_TRUE(server->waitUntilAnswering(*client));
        ASSERT_TRUE(server->waitForDefinitions()) << server->process.output();
    }

    void send(const OscMessage& message) { ASSERT_TRUE(client->send(message)); }

    // The next message, which must have that path.
    OscMessage expect(const std::string& path, std::chrono::milliseconds timeout = 10s) {
        std::optional<OscMessage> reply = client->receive(timeout);
        if (!reply) {
            ADD_FAILURE() << "no reply, expected " << path;
            return OscMessage();
        }
        EXPECT_EQ(reply->path, path);
        return *reply;
    }

    void expectNothing(std::chrono::milliseconds wait = 300ms) {
        std::optional<OscMessage> reply = client->receive(wait);
        EXPECT_FALSE(reply.has_value()) << "unexpected reply " << reply->path;
    }

    Status status() {
        send(OscMessage("/vyn_status"));
        OscMessage reply = expect("/vyn_status.reply");
        Status figures;
        if (reply.types() != "iiiiiddidi") {
            ADD_FAILURE() << "status reply tags " << reply.types();
            return figures;
        }
        figures.vynths = reply.arguments[0].i;
        figures.vynthDefs = reply.arguments[2].i;
        figures.warnings = reply.arguments[3].i;
        figures.errors = reply.arguments[4].i;
        figures.targetFrameRate = reply.arguments[7].i;
        figures.meanFPS = reply.arguments[8].d;
        return figures;
    }

    // Everything sent before has been handled: one listener serves one
    // client's messages in order.
    void roundTrip() {
        send(OscMessage("/vyn_version"));
        expect("/vyn_version.reply");
    }

    size_t logged(const std::string& text) { return linesWith(server->process.output(), text).size(); }

    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<OscClient> client;
};

INSTANTIATE_TEST_SUITE_P(Transports, ServerCommandsTest, ::testing::Values(Transport::kUdp, Transport::kTcp),
                         [](const auto& info) { return transportName(info.param); });

// The Vynth and VynthDef counts follow loads, replacements, cues and frees;
// the warning and error counts follow the lines logged at those levels.
TEST_P(ServerCommandsTest, StatusCountsFollowDefinitionsNodesAndLogLines) {
    startServer();
    Status base = status();
    EXPECT_EQ(base.vynths, 0);
    EXPECT_GE(base.vynthDefs, 8);

    send(OscMessage("/vyn_d_recv").addString(colourDef("statusColourA")));
    expect("/vyn_done", 30s);
    send(OscMessage("/vyn_d_recv").addString(colourDef("statusColourB")));
    expect("/vyn_done", 30s);
    EXPECT_EQ(status().vynthDefs, base.vynthDefs + 2);
    // A definition under a registered name replaces it.
    send(OscMessage("/vyn_d_recv").addString(colourDef("statusColourA")));
    expect("/vyn_done", 30s);
    EXPECT_EQ(status().vynthDefs, base.vynthDefs + 2);

    send(sNew("statusColourA", 1000));
    send(sNew("statusColourB", 1001));
    send(sNew("statusColourA", -1));
    EXPECT_EQ(status().vynths, 3);
    // The same node ID replaces its Vynth.
    send(sNew("statusColourB", 1000));
    EXPECT_EQ(status().vynths, 3);
    send(OscMessage("/vyn_n_free").addInt(1000));
    EXPECT_EQ(status().vynths, 2);
    send(OscMessage("/vyn_n_free").addInt(1001));
    EXPECT_EQ(status().vynths, 1);
    // Freeing definitions leaves the running Vynth (it keeps its own).
    send(OscMessage("/vyn_d_free").addString("statusColourA").addString("statusColourB"));
    Status freed = status();
    EXPECT_EQ(freed.vynthDefs, base.vynthDefs);
    EXPECT_EQ(freed.vynths, 1);
    EXPECT_EQ(freed.warnings, base.warnings);
    EXPECT_EQ(freed.errors, base.errors) << server->process.output();

    send(logAppend(2, "an info line"));
    EXPECT_EQ(status().warnings, base.warnings);
    send(logAppend(3, "a warning line"));
    send(logAppend(3, "another warning line"));
    send(logAppend(4, "an error line"));
    send(logAppend(5, "a critical line"));
    // An unknown command logs one error.
    send(OscMessage("/vyn_noSuchCommand"));
    Status counted = status();
    EXPECT_EQ(counted.warnings, base.warnings + 2);
    EXPECT_EQ(counted.errors, base.errors + 3);
    EXPECT_EQ(logged("[warning] append: a warning line"), 1u);
    EXPECT_EQ(logged("[critical] append: a critical line"), 1u);
}

// Version reply: the same fields as the --printVersion line.
TEST_P(ServerCommandsTest, VersionReplyMatchesPrintVersion) {
    Process printer;
    ASSERT_EQ(runToEnd(printer, VYN_SERVER_PATH, {"--printVersion"}), 0);
    // "<name> version <major>.<minor>.<patch> from branch <branch> at revision <revision>"
    const std::string line = printer.output();
    char name[64] = {};
    char branch[64] = {};
    char revision[64] = {};
    int major = -1;
    int minor = -1;
    int patch = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%63s version %d.%d.%d from branch %63s at revision %63s", name, &major,
                          &minor, &patch, branch, revision),
              6)
        << line;
    EXPECT_EQ(line, std::string(name) + " version " + std::to_string(major) + "." + std::to_string(minor) + "." +
                        std::to_string(patch) + " from branch " + branch + " at revision " + revision);

    startServer();
    send(OscMessage("/vyn_version").addInt(1).addString("ignored"));
    OscMessage reply = expect("/vyn_version.reply");
    ASSERT_EQ(reply.types(), "siiiss");
    EXPECT_EQ(reply.arguments[0].s, name);
    EXPECT_EQ(reply.arguments[0].s, "ruzorodu");
    EXPECT_EQ(reply.arguments[1].i, major);
    EXPECT_EQ(reply.arguments[2].i, minor);
    EXPECT_EQ(reply.arguments[3].i, patch);
    EXPECT_EQ(reply.arguments[4].s, branch);
    EXPECT_EQ(reply.arguments[5].s, revision);
    EXPECT_EQ(std::to_string(reply.arguments[1].i) + "." + std::to_string(reply.arguments[2].i) + "." +
                  std::to_string(reply.arguments[3].i),
              "0.0.7");
    EXPECT_EQ(reply.arguments[4].s, "HEAD");
    EXPECT_FALSE(reply.arguments[5].s.empty());
}

// A sync sent behind a burst of definition loads and image reads answers
// after every one of their replies, and nothing follows it.
TEST_P(ServerCommandsTest, SyncAfterABurstOfLoadsAndReadsArrivesLast) {
    startServer();
    TempDir files;
    writePpm(files.path() / "tile.ppm", 8, 6);
    constexpr int kLoads = 8;
    constexpr int kReads = 4;
    for (int i = 0; i < kLoads; ++i) {
        send(OscMessage("/vyn_d_recv").addString(colourDef("syncColour" + std::to_string(i))));
        if (i < kReads) {
            send(OscMessage("/vyn_ib_allocRead")
                     .addInt(10 + i)
                     .addString((files.path() / "tile.ppm").string())
                     .addInt(-1)
                     .addInt(-1));
        }
    }
    send(OscMessage("/vyn_d_load").addString((files.path() / "missing.yaml").string()));
    send(OscMessage("/vyn_sync").addInt(77));

    int loads = 0;
    std::set<int32_t> reads;
    bool synced = false;
    while (!synced) {
        std::optional<OscMessage> reply = client->receive(30s);
        ASSERT_TRUE(reply.has_value()) << "missing replies: " << loads << " loads, " << reads.size() << " reads\n"
                                       << server->process.output();
        if (reply->path == "/vyn_synced") {
            ASSERT_EQ(reply->types(), "i");
            EXPECT_EQ(reply->arguments[0].i, 77);
            synced = true;
        } else if (reply->path == "/vyn_done" && reply->types().empty()) {
            ++loads;
        } else if (reply->path == "/vyn_done" && reply->types() == "si") {
            EXPECT_EQ(reply->arguments[0].s, "/vyn_ib_readImage");
            reads.insert(reply->arguments[1].i);
        } else {
            ADD_FAILURE() << "unexpected reply " << reply->path << " " << reply->types();
        }
    }
    EXPECT_EQ(loads, kLoads + 1);
    EXPECT_EQ(reads, (std::set<int32_t>{10, 11, 12, 13}));
    expectNothing(500ms);

    // The reads really filed their images, and the loads their definitions.
    send(OscMessage("/vyn_ib_query").addInt(10).addInt(13));
    OscMessage info = expect("/vyn_ib_info");
    ASSERT_EQ(info.types(), "iiiiiiii");
    EXPECT_EQ(info.arguments[2].i, 8);
    EXPECT_EQ(info.arguments[3].i, 6);
    EXPECT_EQ(info.arguments[6].i, 8);
    for (int i = 0; i < kLoads; ++i) {
        send(sNew("syncColour" + std::to_string(i), 2000 + i));
    }
    EXPECT_EQ(status().vynths, kLoads);
}

// sleepFor answers "/vyn_awake" about the time asked later, while other
// commands keep being served; a wrong or negative argument is answered at once.
TEST_P(ServerCommandsTest, SleepForAnswersAfterTheTimeAsked) {
    startServer();
    auto asked = Clock::now();
    send(OscMessage("/vyn_sleepFor").addInt(2));
    status();
    EXPECT_LT(Clock::now() - asked, 1s) << "status waited for the sleep";
    expect("/vyn_awake", 10s);
    auto slept = Clock::now() - asked;
    EXPECT_GE(slept, 1900ms);
    EXPECT_LT(slept, 3500ms);

    asked = Clock::now();
    send(OscMessage("/vyn_sleepFor").addString("2"));
    OscMessage awake = expect("/vyn_awake", 1s);
    EXPECT_EQ(awake.types(), "");
    send(OscMessage("/vyn_sleepFor").addInt(-3));
    expect("/vyn_awake", 1s);
    send(OscMessage("/vyn_sleepFor"));
    expect("/vyn_awake", 1s);
    EXPECT_LT(Clock::now() - asked, 1500ms);
    EXPECT_EQ(logged("[error] OSC SleepFor got absent or non-integer argument."), 2u);
    EXPECT_EQ(logged("[warning] OSC SleepFor refused a negative time of -3 seconds."), 1u);
}

// logLevel steers what the console shows; the counts go on underneath, and
// invalid levels change nothing.
TEST_P(ServerCommandsTest, LogLevelChangesWhatTheConsoleShows) {
    startServer({"--logLevel=2"});
    send(logAppend(2, "shown info"));
    send(OscMessage("/vyn_logLevel").addInt(7));
    send(OscMessage("/vyn_logLevel").addInt(-1));
    send(OscMessage("/vyn_logLevel").addFloat(3.0f));
    send(logAppend(2, "still shown info"));
    send(OscMessage("/vyn_logLevel").addInt(4));
    send(logAppend(3, "hidden warning"));
    send(logAppend(4, "shown error"));
    Status before = status();
    send(OscMessage("/vyn_logLevel").addInt(6));
    send(logAppend(5, "hidden critical"));
    send(logAppend(3, "hidden warning two"));
    send(OscMessage("/vyn_logAppend").addString("wrong").addInt(3));
    Status silent = status();
    EXPECT_EQ(silent.warnings, before.warnings + 1);
    EXPECT_EQ(silent.errors, before.errors + 2);
    send(OscMessage("/vyn_logLevel").addInt(2));
    // Level 6 ("off") is accepted and writes nothing.
    send(logAppend(6, "never shown"));
    send(logAppend(2, "shown again"));
    roundTrip();

    const std::string log = server->process.output();
    EXPECT_EQ(logged("[info] append: shown info"), 1u) << log;
    EXPECT_EQ(logged("[info] append: still shown info"), 1u) << log;
    EXPECT_EQ(logged("[error] OSC LogLevel got invalid log level 7"), 1u) << log;
    EXPECT_EQ(logged("[error] OSC LogLevel got invalid log level -1"), 1u) << log;
    EXPECT_EQ(logged("[error] OSC LogLevel got invalid or absent level argument in message."), 1u) << log;
    EXPECT_EQ(logged("append: hidden"), 0u) << log;
    EXPECT_EQ(logged("[error] append: shown error"), 1u) << log;
    EXPECT_EQ(logged("OSC LogAppend got invalid or absent arguments in message."), 0u) << log;
    EXPECT_EQ(logged("never shown"), 0u) << log;
    EXPECT_EQ(logged("[info] append: shown again"), 1u) << log;
    // Info lines of the server itself show again too.
    send(OscMessage("/vyn_d_recv").addString(colourDef("levelColour")));
    expect("/vyn_done", 30s);
    EXPECT_EQ(logged("VynthDef levelColour parsed, validated, and added to Archetypes."), 1u)
        << server->process.output();
}

// dumpOSC 1 dumps every following message, the dumpOSC 0 that ends it
// included; a wrong argument only logs its error.
TEST_P(ServerCommandsTest, DumpOSCTogglesDumping) {
    startServer();
    send(OscMessage("/vyn_notify").addInt(1));
    send(OscMessage("/vyn_dumpOSC").addInt(1));
    send(OscMessage("/vyn_notify").addInt(2).addString("two").addFloat(0.5f));
    send(OscMessage("/vyn_dumpOSC").addInt(0));
    send(OscMessage("/vyn_notify").addInt(3));
    send(OscMessage("/vyn_dumpOSC").addFloat(1.0f));
    send(OscMessage("/vyn_notify").addInt(4));
    send(OscMessage("/vyn_dumpOSC").addInt(-5));
    send(OscMessage("/vyn_notify").addInt(5).addBlob(std::vector<uint8_t>{1, 2, 3}));
    send(OscMessage("/vyn_dumpOSC").addInt(0));
    roundTrip();

    const std::string log = server->process.output();
    EXPECT_EQ(logged("OSC: [ /vyn_notify, 1 ]"), 0u) << log;
    EXPECT_EQ(logged("OSC: [ /vyn_dumpOSC, 1 ]"), 0u) << log;
    EXPECT_EQ(logged("[info] OSC: [ /vyn_notify, 2, two, 0.5 ]"), 1u) << log;
    EXPECT_EQ(logged("[info] OSC: [ /vyn_dumpOSC, 0 ]"), 2u) << log;
    EXPECT_EQ(logged("OSC: [ /vyn_notify, 3 ]"), 0u) << log;
    EXPECT_EQ(logged("[error] DumpOSC got wrong argument types f"), 1u) << log;
    EXPECT_EQ(logged("OSC: [ /vyn_notify, 4 ]"), 0u) << log;
    EXPECT_EQ(logged("[info] OSC: [ /vyn_notify, 5, <binary blob> ]"), 1u) << log;
    EXPECT_EQ(logged("OSC: [ /vyn_version"), 0u) << log;
}

// echo sends back the message in its blob with every argument type intact,
// without running it; a blob that is no message gets no reply.
TEST_P(ServerCommandsTest, EchoRoundTripsEveryArgumentType) {
    startServer();
    OscMessage inner("/any/path");
    inner.addInt(-42)
        .addFloat(0.25f)
        .addDouble(-1.5e100)
        .addString("text with spaces")
        .addBlob(std::vector<uint8_t>{0, 1, 2, 254, 255})
        .addBool(true)
        .addBool(false);
    send(OscMessage("/vyn_echo").addBlob(inner));
    OscMessage echoed = expect("/any/path");
    ASSERT_EQ(echoed.types(), "ifdsbTF");
    EXPECT_EQ(echoed.arguments[0].i, -42);
    EXPECT_EQ(echoed.arguments[1].f, 0.25f);
    EXPECT_EQ(echoed.arguments[2].d, -1.5e100);
    EXPECT_EQ(echoed.arguments[3].s, "text with spaces");
    EXPECT_EQ(echoed.arguments[4].b, (std::vector<uint8_t>{0, 1, 2, 254, 255}));
    EXPECT_EQ(echoed.serialise(), inner.serialise());

    // A status request in the blob comes back as it is instead of running.
    send(OscMessage("/vyn_echo").addBlob(OscMessage("/vyn_status")));
    OscMessage statusEcho = expect("/vyn_status");
    EXPECT_EQ(statusEcho.types(), "");

    send(OscMessage("/vyn_echo").addBlob(std::vector<uint8_t>{'n', 'o', 't', ' ', 'o', 's', 'c'}));
    send(OscMessage("/vyn_echo").addBlob(std::vector<uint8_t>{}));
    send(OscMessage("/vyn_echo").addString("/vyn_status"));
    send(OscMessage("/vyn_echo"));
    roundTrip();
    expectNothing();
    EXPECT_EQ(logged("[error] OSC Echo failed to deserialize blob message argument."), 1u);
    EXPECT_EQ(logged("[error] OSC Echo got empty blob message argument."), 1u);
    EXPECT_EQ(logged("[error] OSC Echo missing/incorrect blob message argument."), 2u);
}

// The crash-report commands with crash reporting off: the warning, and the
// replies of logCrashReports and a well-formed uploadCrashReport.
TEST_P(ServerCommandsTest, CrashReportCommandsWarnWhenReportingIsOff) {
    startServer({"--crashReporting=false"});
    Status before = status();
    send(OscMessage("/vyn_createCrashReport"));
    send(OscMessage("/vyn_logCrashReports"));
    OscMessage listed = expect("/vyn_done");
    ASSERT_EQ(listed.types(), "s");
    EXPECT_EQ(listed.arguments[0].s, "/vyn_logCrashReports");
    send(OscMessage("/vyn_uploadCrashReport").addString("all"));
    OscMessage uploaded = expect("/vyn_done");
    ASSERT_EQ(uploaded.types(), "s");
    EXPECT_EQ(uploaded.arguments[0].s, "/vyn_uploadCrashReport");
    send(OscMessage("/vyn_uploadCrashReport").addInt(1));
    send(OscMessage("/vyn_uploadCrashReport"));
    Status after = status();
    EXPECT_EQ(after.warnings, before.warnings + 3);
    EXPECT_EQ(after.errors, before.errors + 2);
    EXPECT_EQ(logged("[warning] Crash reporting disabled."), 3u);
    EXPECT_EQ(logged("[error] OSC UploadCrashReport absent or invalid argument in message."), 2u);
    expectNothing();
}

// With crash reporting on and the real handler, under a quark root of the
// test's own: a report written on request while the server goes on, listed,
// and its upload requested by UUID and by "all"; bad UUIDs are answered too.
TEST_P(ServerCommandsTest, CrashReportCommandsWithTheRealHandler) {
    TempDir root;
    root.write("Vynalux.quark", "");
    for (const char* directory : {"vgens", "vynthdefs"}) {
        std::filesystem::create_directory_symlink(std::filesystem::path(ServerProcess::repositoryRoot()) / directory,
                                                  root.path() / directory);
    }
    startServer({"--quarkDir=" + root.path().string(), "--crashReporting=true",
                 std::string("--crashpadHandlerPath=") + VYN_CRASH_HANDLER_PATH});
    ASSERT_EQ(logged("[info] Opened crash report database at " + (root.path() / ".crash_reports").string() + "."),
              1u)
        << server->process.output();

    // Start-up has listed the empty database once already.
    const std::string empty = "[info] Crash reports database contains no reports.";
    EXPECT_EQ(logged(empty), 1u) << server->process.output();
    send(OscMessage("/vyn_logCrashReports"));
    EXPECT_EQ(expect("/vyn_done").arguments.at(0).s, "/vyn_logCrashReports");
    EXPECT_EQ(logged(empty), 2u) << server->process.output();

    send(OscMessage("/vyn_createCrashReport").addInt(5));
    // No reply, and the server goes on serving.
    EXPECT_EQ(status().vynths, 0);
    EXPECT_EQ(logged("[info] generating linux minidump without crash."), 1u);

    send(OscMessage("/vyn_logCrashReports"));
    EXPECT_EQ(expect("/vyn_done").arguments.at(0).s, "/vyn_logCrashReports");
    const std::string log = server->process.output();
    ASSERT_EQ(linesWith(log, "[info] Crash report database contains 1 reports:").size(), 1u) << log;
    std::vector<std::string> reports = linesWith(log, "[info]     id: ");
    ASSERT_EQ(reports.size(), 1u) << log;
    const std::string& reportLine = reports[0];
    const size_t idAt = reportLine.find("id: ") + 4;
    const std::string uuid = reportLine.substr(idAt, 36);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << reportLine;
    EXPECT_EQ(reportLine.substr(idAt + 36, 6), ", on: ") << reportLine;
    EXPECT_NE(reportLine.find(", uploaded: no"), std::string::npos) << reportLine;

    send(OscMessage("/vyn_uploadCrashReport").addString(uuid));
    EXPECT_EQ(expect("/vyn_done").arguments.at(0).s, "/vyn_uploadCrashReport");
    EXPECT_EQ(logged("[info] Requesting upload for crash report UUID " + uuid + "."), 1u);
    send(OscMessage("/vyn_uploadCrashReport").addString("ALL"));
    EXPECT_EQ(expect("/vyn_done").arguments.at(0).s, "/vyn_uploadCrashReport");
    EXPECT_EQ(logged("[error] Failed to parse crash report UUID string ALL."), 1u);
    const std::string unknown = "00000000-1111-2222-3333-444444444444";
    send(OscMessage("/vyn_uploadCrashReport").addString(unknown));
    EXPECT_EQ(expect("/vyn_done").arguments.at(0).s, "/vyn_uploadCrashReport");
    EXPECT_EQ(logged("[error] Crash report UUID " + unknown + " not found."), 1u);
    send(OscMessage("/vyn_uploadCrashReport").addString("all"));
    EXPECT_EQ(expect("/vyn_done").arguments.at(0).s, "/vyn_uploadCrashReport");
    send(OscMessage("/vyn_uploadCrashReport").addFloat(1.0f));
    roundTrip();
    EXPECT_EQ(logged("[error] OSC UploadCrashReport absent or invalid argument in message."), 1u);
    EXPECT_EQ(logged("Crash reporting disabled."), 0u);

    // The report landed under the test's quark root, not the repository's.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path() / ".crash_reports")) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_GT(files, 0u);
}

// Two quit requests while the frame loop is still busy: the loop ends once
// and only the last sender gets "/vyn_done". Both come over UDP one after the
// other, so the one listener handles them in that order; the server renders
// heavy fixed-rate frames so that it cannot have stopped between them.
TEST(ServerQuit, AnswersOnlyTheLastQuitSender) {
    for (Transport lastTransport : {Transport::kUdp, Transport::kTcp}) {
        SCOPED_TRACE(transportName(lastTransport));
        ServerProcess server;
        ASSERT_TRUE(startOnFreePort(server, {"--frameRate=30", "--width=3072", "--height=3072"}));
        OscClient first(Transport::kUdp);
        OscClient last(lastTransport);
        ASSERT_TRUE(server.waitUntilAnswering(first));
        ASSERT_TRUE(server.waitUntilAnswering(last));
        ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
        for (int node = 0; node < 8; ++node) {
            first.send(sNew("noiseClouds", 100 + node));
        }
        first.send(OscMessage("/vyn_status"));
        ASSERT_TRUE(receiveReply(first, "/vyn_status.reply").has_value());
        std::this_thread::sleep_for(300ms);

        ASSERT_TRUE(first.send(OscMessage("/vyn_quit")));
        if (lastTransport == Transport::kTcp) {
            // The other listener: give the first request time to be handled.
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(last.send(OscMessage("/vyn_quit").addString("again")));
        std::optional<OscMessage> done = receiveReply(last, "/vyn_done", 20s);
        ASSERT_TRUE(done.has_value()) << server.process.output();
        EXPECT_EQ(done->types(), "");
        EXPECT_EQ(server.process.wait(20s), 0) << server.process.output();
        EXPECT_FALSE(first.receive(300ms).has_value()) << "the first quit sender was answered too";
        const std::string log = server.process.output();
        EXPECT_EQ(linesWith(log, "ruzorodu exited normally.").size(), 1u) << log;
        EXPECT_EQ(linesWith(log, "Offscreen render thread terminating.").size(), 1u) << log;
        EXPECT_EQ(linesWith(log, "Vulkan:"), std::vector<std::string>{}) << log;
    }
}

// The status reply's target frame rate and mean frames per second in each
// offscreen mode: the mean is 0 until the first statistics line, 10 s after
// the loop starts, and then the line's figure.
struct FrameModeCase {
    std::string name;
    int frameRate;
    Transport transport;
};

void PrintTo(const FrameModeCase& frameMode, std::ostream* out) { *out << frameMode.name; }

class FrameModeStatusTest : public ::testing::TestWithParam<FrameModeCase> {};

TEST_P(FrameModeStatusTest, ReportsTargetAndMeanFrameRate) {
    const FrameModeCase& mode = GetParam();
    ServerProcess server;
    ASSERT_TRUE(
        startOnFreePort(server, {"--frameRate=" + std::to_string(mode.frameRate), "--width=64", "--height=48"}));
    // The frame timer started before the server answered.
    auto started = Clock::now();
    OscClient client(mode.transport);
    ASSERT_TRUE(server.waitUntilAnswering(client));
    auto readStatus = [&client] {
        client.send(OscMessage("/vyn_status"));
        std::optional<OscMessage> reply = receiveReply(client, "/vyn_status.reply");
        EXPECT_TRUE(reply.has_value() && reply->types() == "iiiiiddidi");
        return reply && reply->types() == "iiiiiddidi" ? *reply : OscMessage();
    };
    OscMessage early = readStatus();
    ASSERT_EQ(early.arguments.size(), 10u);
    EXPECT_EQ(early.arguments[7].i, mode.frameRate);
    EXPECT_EQ(early.arguments[8].d, 0.0);

    bool snapshot = mode.frameRate <= 0;
    if (snapshot) {
        // Only a rendered frame can write the statistics line: one more frame
        // well after the 10 s.
        std::this_thread::sleep_until(started + 10500ms);
        client.send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30));
        std::optional<OscMessage> done = receiveReply(client, "/vyn_done", 10s);
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(done->types(), "s");
        EXPECT_EQ(done->arguments[0].s, "/vyn_nrt_advanceFrame");
    }
    ASSERT_TRUE(server.process.waitForOutput("mean fps: ", 20s)) << server.process.output();
    std::vector<std::string> lines = linesWith(server.process.output(), "[info] mean fps: ");
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.back();
    double logged = std::stod(line.substr(line.find("mean fps: ") + 10));
    // Late frames are counted whenever the target frame rate is negative.
    EXPECT_EQ(line.find(", late frames: ") != std::string::npos, mode.frameRate < 0) << line;

    OscMessage later = readStatus();
    ASSERT_EQ(later.arguments.size(), 10u);
    EXPECT_EQ(later.arguments[7].i, mode.frameRate);
    EXPECT_TRUE(std::isfinite(later.arguments[8].d));
    EXPECT_GT(later.arguments[8].d, 0.0);
    EXPECT_NEAR(later.arguments[8].d, logged, 0.051) << line;
    if (!snapshot) {
        // Fixed-rate frames run back to back: many frames in 10 s.
        EXPECT_GT(later.arguments[8].d, 5.0);
    }
    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    EXPECT_EQ(faultLines(server.process.output()), std::vector<std::string>{}) << server.process.output();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FrameModeStatusTest,
    ::testing::Values(FrameModeCase{"Snapshot", 0, Transport::kUdp}, FrameModeCase{"FixedRate", 25, Transport::kTcp},
                      FrameModeCase{"NegativeWithoutWindow", -1, Transport::kUdp}),
    [](const ::testing::TestParamInfo<FrameModeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vyn::test
