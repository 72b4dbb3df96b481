// Process tests of the whole server: start-up on the repository's quark root,
// requests over real sockets, and the orderly shutdown.

#include "ruzorodu/ServerFixture.h"
#include "ruzorodu/StartOnFreePort.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {
namespace {

using Transport = OscClient::Transport;
using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The names of the VynthDefs the log says were registered.
std::set<std::string> registeredVynthDefs(const std::string& log) {
    std::set<std::string> names;
    const std::string prefix = "[info] VynthDef ";
    const std::string suffix = " parsed, validated, and added to Archetypes.";
    for (const std::string& line : linesWith(log, suffix)) {
        size_t begin = line.find(prefix);
        size_t end = line.find(suffix);
        if (begin != std::string::npos && end > begin) {
            names.insert(line.substr(begin + prefix.size(), end - begin - prefix.size()));
        }
    }
    return names;
}

// A clean run: the definitions loaded, no error or validation lines, and the
// last line says the server ended normally.
void expectCleanRun(const ServerProcess& server) {
    std::string log = server.process.output();
    EXPECT_EQ(faultLines(log), std::vector<std::string>{}) << log;
    std::vector<std::string> ends = linesWith(log, "ruzorodu exited normally.");
    ASSERT_EQ(ends.size(), 1u) << log;
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), ends[0].size() + 1)), ends[0] + "\n");
}

// Quit: the requesting client gets "/vyn_done" on its own transport (also
// while the predefined definitions are still loading), and the server ends
// with status 0 after its orderly shutdown.
struct QuitCase {
    std::string name;
    Transport transport;
    bool waitForDefinitions;
};

void PrintTo(const QuitCase& quitCase, std::ostream* out) { *out << quitCase.name; }

class HeadlessQuitTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(HeadlessQuitTest, AnswersQuitOnItsTransportAndExitsNormally) {
    const QuitCase& quitCase = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.start({}));
    OscClient client(quitCase.transport);
    ASSERT_TRUE(server.waitUntilAnswering(client));
    if (quitCase.waitForDefinitions) {
        ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
        // Every file of the repository's vynthdefs directory holds at least
        // one definition, and every one of them builds.
        EXPECT_GE(registeredVynthDefs(server.process.output()).size(), 8u) << server.process.output();
    }
    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    expectCleanRun(server);
}

INSTANTIATE_TEST_SUITE_P(Server, HeadlessQuitTest,
                         ::testing::Values(QuitCase{"Udp", Transport::kUdp, true},
                                           QuitCase{"Tcp", Transport::kTcp, true},
                                           QuitCase{"Slip", Transport::kSlip, true},
                                           QuitCase{"TcpWhileDefinitionsLoad", Transport::kTcp, false}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return info.param.name; });

// Shutdown does not wait for work still held by the job runner: a long sleep
// is cut short without its reply, and the quit is answered at once.
TEST(ServerShutdown, QuitCutsALongSleepShort) {
    ServerProcess server;
    ASSERT_TRUE(server.start({}));
    OscClient sleeper(Transport::kTcp);
    ASSERT_TRUE(server.waitUntilAnswering(sleeper));
    ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
    sleeper.send(OscMessage("/vyn_sleepFor").addInt(600));
    OscClient quitter(Transport::kUdp);
    ASSERT_TRUE(server.waitUntilAnswering(quitter));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server.quit(quitter), 0) << server.process.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(receiveReply(sleeper, "/vyn_awake", 200ms).has_value());
    expectCleanRun(server);
}

// The status reply's ten fields on a headless server in snapshot mode with one
// warning (crash reporting on without a handler path), one error (an unknown
// command) and one Vynth.
TEST(ServerStatus, ReportsCountsMemoryAndFrameRates) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--crashReporting=true", "--frameRate=0"}));
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(server.waitUntilAnswering(client));
    ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
    size_t definitions = registeredVynthDefs(server.process.output()).size();

    client.send(OscMessage("/vyn_noSuchCommand"));
    client.send(OscMessage("/vyn_s_new").addString("plasma").addInt(-1).addInt(0).addInt(0));
    ASSERT_TRUE(client.send(OscMessage("/vyn_status").addInt(42)));
    std::optional<OscMessage> reply = receiveReply(client, "/vyn_status.reply");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->types(), "iiiiiddidi");
    const std::vector<OscArgument>& fields = reply->arguments;
    EXPECT_EQ(fields[0].i, 1) << "Vynths";
    EXPECT_EQ(fields[1].i, 1);
    EXPECT_EQ(fields[2].i, static_cast<int32_t>(definitions)) << "VynthDefs";
    EXPECT_EQ(fields[3].i, 1) << "warnings\n" << server.process.output();
    EXPECT_EQ(fields[4].i, 1) << "errors\n" << server.process.output();
    // At least the empty image, the offscreen targets and the definitions'
    // buffers are allocated; lavapipe offers no memory-budget extension, so
    // the budget is 0.
    EXPECT_GT(fields[5].d, 640.0 * 480.0 * 4.0) << "memory in use";
    EXPECT_EQ(fields[6].d, 0.0) << "memory budget";
    EXPECT_EQ(fields[7].i, 0) << "target frame rate";
    // The mean is 0 until the first statistics line, 10 seconds in.
    EXPECT_TRUE(std::isfinite(fields[8].d) && fields[8].d >= 0.0) << fields[8].d;
    EXPECT_EQ(fields[9].i, 0);

    EXPECT_EQ(linesWith(server.process.output(), "[warning] Invalid path '' to Crashpad handler executable, "
                                                 "disabling crash reporting.")
                  .size(),
              1u);
    EXPECT_EQ(server.quit(client), 0) << server.process.output();
}

// The target frame rate field follows --frameRate in every offscreen mode.
TEST(ServerStatus, TargetFrameRateFollowsTheOption) {
    for (int frameRate : {-1, 30}) {
        SCOPED_TRACE(frameRate);
        ServerProcess server;
        ASSERT_TRUE(server.start({"--frameRate=" + std::to_string(frameRate)}));
        OscClient client(Transport::kTcp);
        ASSERT_TRUE(server.waitUntilAnswering(client));
        client.send(OscMessage("/vyn_status"));
        std::optional<OscMessage> reply = receiveReply(client, "/vyn_status.reply");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->arguments.at(7).i, frameRate);
        EXPECT_EQ(server.quit(client), 0) << server.process.output();
        expectCleanRun(server);
    }
}

// OSC dumping logs every message before any check; an address without the
// prefix and an unknown name give their error lines and no reply.
TEST(ServerDispatch, DumpsBeforeCheckingAndRejectsUnknownAddresses) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--dumpOSC=true"}));
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(server.waitUntilAnswering(client));

    client.send(OscMessage("/notVynalux").addInt(7));
    EXPECT_FALSE(client.receive(500ms).has_value());
    client.send(OscMessage("/vyn_frobnicate").addString("x").addFloat(0.5f));
    EXPECT_FALSE(client.receive(500ms).has_value());
    ASSERT_TRUE(server.process.waitForOutput("Received unsupported OSC command /vyn_frobnicate, number: 0", 5s));

    std::string log = server.process.output();
    size_t dumpPrefix = log.find("[info] OSC: [ /notVynalux, 7 ]\n");
    size_t errorPrefix =
        log.find("[error] OSC command /notVynalux does not have /vyn_ prefix, is not a ruzorodu command.\n");
    size_t dumpName = log.find("[info] OSC: [ /vyn_frobnicate, x, 0.5 ]\n");
    size_t errorName = log.find("[error] Received unsupported OSC command /vyn_frobnicate, number: 0\n");
    ASSERT_NE(dumpPrefix, std::string::npos) << log;
    ASSERT_NE(errorPrefix, std::string::npos) << log;
    ASSERT_NE(dumpName, std::string::npos) << log;
    ASSERT_NE(errorName, std::string::npos) << log;
    EXPECT_LT(dumpPrefix, errorPrefix);
    EXPECT_LT(errorPrefix, dumpName);
    EXPECT_LT(dumpName, errorName);
    EXPECT_EQ(server.quit(client), 0) << log;
}

// A client that frames TCP with SLIP is served like any other: version, an
// echo of a message holding both bytes that SLIP escapes, a bundle of two
// echoes and a deferred sync, every reply SLIP-framed (the client fails on
// any that is not) and in order. A length-framed client beside it is
// answered in lengths, unaffected.
TEST(ServerDispatch, SlipClientsAreAnsweredInSlip) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--frameRate=0"}));
    OscClient slip(Transport::kSlip);
    OscClient lengths(Transport::kTcp);
    ASSERT_TRUE(server.waitUntilAnswering(slip));
    ASSERT_TRUE(server.waitUntilAnswering(lengths));

    const std::vector<uint8_t> awkward = {0xc0, 0xdb, 0xdb, 0xc0, 0xdc, 0xdd, 0xc0};
    std::vector<uint8_t> bundle = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const char* path : {"/first", "/second"}) {
        std::vector<uint8_t> element = OscMessage("/vyn_echo").addBlob(OscMessage(path)).serialise();
        for (int shift = 24; shift >= 0; shift -= 8) {
            bundle.push_back(static_cast<uint8_t>(element.size() >> shift));
        }
        bundle.insert(bundle.end(), element.begin(), element.end());
    }
    ASSERT_TRUE(slip.send(OscMessage("/vyn_version")));
    ASSERT_TRUE(slip.send(OscMessage("/vyn_echo").addBlob(OscMessage("/awkward").addBlob(awkward).addInt(0xc0db))));
    ASSERT_TRUE(lengths.send(OscMessage("/vyn_status")));
    ASSERT_TRUE(slip.sendPacket(bundle));
    ASSERT_TRUE(slip.send(OscMessage("/vyn_sync").addInt(42)));

    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        std::optional<OscMessage> reply = slip.receive();
        ASSERT_TRUE(reply.has_value()) << "reply " << i << "\n" << server.process.output();
        paths.push_back(reply->path);
        if (reply->path == "/awkward") {
            ASSERT_EQ(reply->types(), "bi");
            EXPECT_EQ(reply->arguments[0].b, awkward);
            EXPECT_EQ(reply->arguments[1].i, 0xc0db);
        } else if (reply->path == "/vyn_synced") {
            EXPECT_EQ(reply->arguments.at(0).i, 42);
        }
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/vyn_version.reply", "/awkward", "/first", "/second", "/vyn_synced"}));
    std::optional<OscMessage> status = lengths.receive();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->path, "/vyn_status.reply");
    EXPECT_EQ(server.quit(slip), 0) << server.process.output();
    expectCleanRun(server);
}

// A second server on a port in use fails at once, with its job runner already
// loading definitions, and the first keeps answering.
TEST(ServerPort, PortInUseFailsTheSecondServerEveryTime) {
    ServerProcess first;
    ASSERT_TRUE(first.start({}));
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(first.waitUntilAnswering(client));

    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        ServerProcess second;
        second.port = first.port;
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(second.start({}));
        int status = second.process.wait(10s);
        if (status == -1) {
            second.process.stop();
        }
        EXPECT_EQ(status, 1) << second.process.output();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(linesWith(second.process.output(), "[error] Failed creating OSC command dispatcher.").size(), 1u)
            << second.process.output();
        EXPECT_TRUE(linesWith(second.process.output(), "ruzorodu exited normally.").empty());
        // Only the listener's failure: no validation error or crash while
        // the job runner and the compositor are taken down.
        for (const std::string& line : faultLines(second.process.output())) {
            bool expected = line.find("[error] lo error number: ") != std::string::npos ||
                            line.find("[error] Unable to create OSC listener on TCP port ") != std::string::npos ||
                            line.find("[error] Failed creating OSC command dispatcher.") != std::string::npos;
            EXPECT_TRUE(expected) << line;
        }

        client.send(OscMessage("/vyn_status"));
        EXPECT_TRUE(receiveReply(client, "/vyn_status.reply", 2s).has_value());
    }
    EXPECT_EQ(first.quit(client), 0) << first.process.output();
    expectCleanRun(first);
}

// A socket of a process and the local port it holds; table names the list
// in /proc/net it was found in ("tcp", "tcp6", "udp", "udp6").
struct HeldPort {
    std::string table;
    int port;
};

// The ports held by the sockets the process has open now, from /proc.
std::vector<HeldPort> heldPorts(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0 && target.back() == ']') {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::vector<HeldPort> ports;
    for (const std::string table : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream list("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(list, line);  // the column names
        while (std::getline(list, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (inodes.count(inode) != 0) {
                ports.push_back({table, std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16)});
            }
        }
    }
    return ports;
}

// A user may choose any port for another program or another server: the
// running server holds none but its own, also after reading a TCP client's
// packets. Its inet sockets are its TCP listener, its UDP socket and the
// connections accepted on its port; the TCP packet reader holds only an
// unnamed local socket.
TEST(ServerPort, HoldsNoPortBesideItsOwn) {
    ServerProcess server;
    ASSERT_TRUE(startOnFreePort(server, {}));
    OscClient client(Transport::kTcp);
    ASSERT_TRUE(server.waitUntilAnswering(client));

    std::set<std::string> ownPort;
    for (const HeldPort& held : heldPorts(server.process.pid())) {
        EXPECT_EQ(held.port, server.port) << held.table;
        if (held.port == server.port) {
            ownPort.insert(held.table.substr(0, 3));
        }
    }
    EXPECT_EQ(ownPort, (std::set<std::string>{"tcp", "udp"})) << "the listeners were not found";
    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    expectCleanRun(server);
}

// The device list on standard output, exactly: what the Vulkan loader itself
// reports of the devices that can draw and compute.
std::string expectedDeviceList() {
    VkApplicationInfo application = {};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.apiVersion = VK_MAKE_VERSION(1, 0, 0);
    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        ADD_FAILURE() << "no Vulkan instance";
        return {};
    }
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    std::string lines;
    uint32_t usable = 0;
    for (VkPhysicalDevice device : devices) {
        uint32_t familyCount = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, nullptr);
        std::vector<VkQueueFamilyProperties> families(familyCount);
        vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, families.data());
        bool graphics = false;
        bool compute = false;
        for (const auto& family : families) {
            graphics = graphics || (family.queueFlags & VK_QUEUE_GRAPHICS_BIT);
            compute = compute || (family.queueFlags & VK_QUEUE_COMPUTE_BIT);
        }
        if (!graphics || !compute) {
            continue;
        }
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        const char* type = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? "Discrete GPU"
                           : properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? "Integrated GPU"
                           : properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU            ? "CPU"
                                                                                             : "Other";
        char line[512];
        std::snprintf(line, sizeof(line), "  name: %s, type: %s, vendorID: %x, deviceID: %x\n", properties.deviceName,
                      type, properties.vendorID, properties.deviceID);
        lines += line;
        ++usable;
    }
    vkDestroyInstance(instance, nullptr);
    return "found " + std::to_string(usable) + " Vulkan devices:\n" + lines;
}

TEST(ServerDevices, PrintDevicesWritesTheListExactly) {
    std::string expected = expectedDeviceList();
    ASSERT_NE(expected.find("llvmpipe"), std::string::npos) << expected;
    for (const char* level : {"--logLevel=3", "--logLevel=6"}) {
        ServerProcess server;
        ASSERT_TRUE(server.start({"--printDevices", level}));
        EXPECT_EQ(server.process.wait(20s), 0);
        EXPECT_EQ(server.process.output(), expected) << level;
    }
}

// An instance without devices lists none, and still exits 0 (the chooser's
// own error line is left out at the critical-only level).
TEST(ServerDevices, PrintDevicesWithoutDevicesListsNone) {
    const char* icd = "/usr/share/vulkan/icd.d/intel_icd.x86_64.json";
    ASSERT_TRUE(std::filesystem::exists(icd));
    ServerProcess server;
    ASSERT_TRUE(
        server.start({"--printDevices", "--logLevel=5", "--vulkanValidation=false"}, {{"VK_ICD_FILENAMES", icd}}));
    EXPECT_EQ(server.process.wait(20s), 0);
    EXPECT_EQ(server.process.output(), "found 0 Vulkan devices:\n");
}

// Device choice: a name prefix (case-sensitive) picks its device, anything
// else falls back to the best-ranked one.
struct ChoiceCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string line;
};

void PrintTo(const ChoiceCase& choiceCase, std::ostream* out) { *out << choiceCase.name; }

class DeviceChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DeviceChoiceTest, LogsTheChoiceAndRuns) {
    const ChoiceCase& choiceCase = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.start(choiceCase.arguments));
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(server.waitUntilAnswering(client));
    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    std::vector<std::string> matches = linesWith(server.process.output(), "Device name ");
    std::vector<std::string> fallbacks = linesWith(server.process.output(), "Choosing fastest device class");
    std::vector<std::string> choices = matches;
    choices.insert(choices.end(), fallbacks.begin(), fallbacks.end());
    ASSERT_EQ(choices.size(), 1u) << joined(choices);
    EXPECT_NE(choices[0].find("[info] " + choiceCase.line), std::string::npos) << choices[0];
}

INSTANTIATE_TEST_SUITE_P(
    Server, DeviceChoiceTest,
    ::testing::Values(
        ChoiceCase{"Best", {}, "Choosing fastest device class CPU, device llvmpipe ("},
        ChoiceCase{"NamePrefix", {"--deviceName=llvm"}, "Device name llvm match, selecting llvmpipe ("},
        ChoiceCase{"WholeName",
                   {"--deviceName=llvmpipe (LLVM"},
                   "Device name llvmpipe (LLVM match, selecting llvmpipe ("},
        ChoiceCase{"PrefixIsCaseSensitive",
                   {"--deviceName=LLVM"},
                   "Choosing fastest device class CPU, device llvmpipe"},
        ChoiceCase{"NoSuchName", {"--deviceName=Radeon"}, "Choosing fastest device class CPU, device llvmpipe"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// Under a real X server: direct rendering into the window's swapchain, and
// offscreen frames shown in the window, each start, answer and quit cleanly.
struct WindowCase {
    std::string name;
    int frameRate;
};

void PrintTo(const WindowCase& windowCase, std::ostream* out) { *out << windowCase.name; }

class WindowServerTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowServerTest, StartsRendersAndQuits) {
    Xvfb display;
    ASSERT_TRUE(display.start());
    ServerProcess server;
    ASSERT_TRUE(server.start({"--createWindow=true", "--frameRate=" + std::to_string(GetParam().frameRate)},
                             {{"DISPLAY", display.display()}}));
    OscClient client(Transport::kTcp);
    ASSERT_TRUE(server.waitUntilAnswering(client));
    ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
    client.send(OscMessage("/vyn_s_new").addString("testPattern").addInt(1000).addInt(0).addInt(0));
    client.send(OscMessage("/vyn_status"));
    std::optional<OscMessage> status = receiveReply(client, "/vyn_status.reply");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->arguments.at(0).i, 1);
    EXPECT_EQ(status->arguments.at(7).i, GetParam().frameRate);
    // Some frames with the Vynth in them.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    expectCleanRun(server);
    std::string log = server.process.output();
    bool offscreen = GetParam().frameRate >= 0;
    EXPECT_EQ(linesWith(log, "Offscreen render thread starting up.").size(), offscreen ? 1u : 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Server, WindowServerTest,
                         ::testing::Values(WindowCase{"DirectRendering", -1}, WindowCase{"OffscreenFramesShown", 30},
                                           WindowCase{"SnapshotShown", 0}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// Crash reporting with the real handler: the database opens under the quark
// root and the run ends normally.
TEST(ServerCrashReporting, StartsTheHandlerUnderTheQuarkRoot) {
    TempDir root;
    root.write("Vynalux.quark", "");
    std::filesystem::create_directory_symlink(std::filesystem::path(ServerProcess::repositoryRoot()) / "vgens",
                                              root.path() / "vgens");
    std::filesystem::create_directory_symlink(std::filesystem::path(ServerProcess::repositoryRoot()) / "vynthdefs",
                                              root.path() / "vynthdefs");
    ServerProcess server;
    ASSERT_TRUE(server.start({"--quarkDir=" + root.path().string(), "--crashReporting=true",
                              std::string("--crashpadHandlerPath=") + VYN_CRASH_HANDLER_PATH}));
    OscClient client(Transport::kUdp);
    ASSERT_TRUE(server.waitUntilAnswering(client));
    ASSERT_TRUE(server.waitForDefinitions()) << server.process.output();
    EXPECT_EQ(server.quit(client), 0) << server.process.output();
    expectCleanRun(server);
    std::string database = (root.path() / ".crash_reports").string();
    EXPECT_EQ(linesWith(server.process.output(), "[info] Opened crash report database at " + database + ".").size(), 1u)
        << server.process.output();
    EXPECT_TRUE(std::filesystem::is_directory(database));
}

// The dispatcher gets the crash reporter whenever crash reporting is on, even
// when the handler could not be found: the listing command then reads the
// database under the quark root. With crash reporting off it has none.
TEST(ServerCrashReporting, CommandsReachTheReporterWithoutAHandler) {
    for (bool reporting : {true, false}) {
        SCOPED_TRACE(reporting);
        TempDir root;
        root.write("Vynalux.quark", "");
        root.makeDir("vgens");
        root.makeDir("vynthdefs");
        ServerProcess server;
        ASSERT_TRUE(server.start({"--quarkDir=" + root.path().string(),
                                  std::string("--crashReporting=") + (reporting ? "true" : "false")}));
        OscClient client(Transport::kTcp);
        ASSERT_TRUE(server.waitUntilAnswering(client));
        client.send(OscMessage("/vyn_logCrashReports"));
        std::optional<OscMessage> done = receiveReply(client, "/vyn_done");
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(done->types(), "s");
        EXPECT_EQ(done->arguments[0].s, "/vyn_logCrashReports");
        EXPECT_EQ(server.quit(client), 0) << server.process.output();

        std::string log = server.process.output();
        EXPECT_EQ(linesWith(log, "[warning] Invalid path '' to Crashpad handler executable").size(), reporting ? 1u : 0u)
            << log;
        EXPECT_EQ(linesWith(log, "[warning] Crash reporting disabled.").size(), reporting ? 0u : 1u) << log;
        EXPECT_EQ(linesWith(log, "[info] Crash reporting disabled.").size(), reporting ? 0u : 1u) << log;
        EXPECT_EQ(std::filesystem::is_directory(root.path() / ".crash_reports"), reporting);
    }
}

}  // namespace
}  // namespace vyn::test
