// Process tests of the built server: the command line, the quark-root checks and
// the start-up failures that end the run at once.

#include "support/Process.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

namespace vyn::test {
namespace {

namespace fs = std::filesystem;

// Runs the built server once per table row and compares its exit status and its whole standard
// output with what the row expects. The parameterised test first lays out a fresh temporary
// directory with good and bad quark roots, puts that directory's path into the row's arguments and
// pattern, and starts the server from inside it. The rows range from runs that end before any root
// check, through rejected roots, to failures deeper in start-up. One separate test leaves the root
// at its default and starts from the source tree instead.
struct StartCase {
    // Becomes the suffix of the GoogleTest test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    std::string name;
    // Arguments; "{root}" stands for the case's temporary directory.
    std::vector<std::string> arguments;
    int status;
    // Regular expression the whole standard output must match.
    std::string output;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StartCase; without it a failing row would be printed as raw bytes.
void PrintTo(const StartCase& startCase, std::ostream* out) { *out << startCase.name; }

class MainTest : public ::testing::TestWithParam<StartCase> {};

std::string replaceRoot(std::string text, const fs::path& root) {
    const std::string token = "{root}";
    // Each search restarts at the beginning, so the root's path must not itself contain the token
    // or the loop would not end. With root /tmp/x, "--quarkDir={root}/linked" becomes
    // "--quarkDir=/tmp/x/linked"; text without the token comes back unchanged.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), root.string());
    }
    return text;
}

TEST_P(MainTest, ExitsWithTheStatusAndOutputOfTheCase) {
    const StartCase& startCase = GetParam();
    TempDir dir;
    dir.makeDir("bare");
    // The marker is a directory here and an empty file in "quark": rows for both expect success,
    // so neither its kind nor its content may matter.
    dir.makeDir("dirmarker/Vynalux.quark");
    dir.write("quark/Vynalux.quark", "");
    // Empty definition directories: their loads log nothing between the lines a case expects.
    dir.makeDir("quark/vgens");
    dir.makeDir("quark/vynthdefs");
    fs::create_directory_symlink(dir.path() / "bare", dir.path() / "linked");
    // "gone" is never created. Making the link succeeds all the same, which gives a path that
    // exists as a link but leads nowhere.
    fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");

    std::vector<std::string> arguments;
    for (const auto& argument : startCase.arguments) {
        arguments.push_back(replaceRoot(argument, dir.path()));
    }
    // Without a display, whatever the test's own environment holds.
    Process server;
    // The working directory is the temporary one, so a relative "--quarkDir=bare" names the same
    // directory as "{root}/bare".
    ASSERT_TRUE(server.start(VYN_SERVER_PATH, arguments, dir.path().string(), {{"DISPLAY", ""}}));
    int status = server.wait(std::chrono::seconds(20));
    // No row expects -1, so after the stop the status check below still fails and prints what the
    // server wrote up to then.
    if (status == -1) {
        server.stop();
    }
    EXPECT_EQ(status, startCase.status) << server.output() << server.errorOutput();
    // The pattern can be completed only here, since the directory does not exist yet when the
    // table is built.
    std::string expected = replaceRoot(startCase.output, dir.path());
    // regex_match has to cover the output from first to last character: an empty pattern demands
    // silence, and a missing or extra final newline fails the row. Error output is shown on a
    // status mismatch but never matched.
    EXPECT_TRUE(std::regex_match(server.output(), std::regex(expected)))
        << "output: [" << server.output() << "]\nexpected: [" << expected << "]";
}

// Matches a prefix such as "[12.345] 678 ", up to the level tag. It must stay above the constants
// built from it, because strings in one file are initialised from top to bottom.
const std::string kLogLine = R"(\[\d+\.\d{3}\] \d+ )";
const std::string kVersion = "ruzorodu version 0\\.0\\.7 from branch HEAD at revision [0-9a-f]{7}";
// Any number of whole lines, ending where the next log line begins.
const std::string kAnyLines = R"((?:[^\n]*\n)*)" + kLogLine;
// The name lines may be absent, so "found 0 Vulkan devices:" passes too and the rows do not depend
// on the machine's hardware. The number is not compared with the count of lines.
const std::string kDeviceList = R"(found \d+ Vulkan devices:\n(  name: [^\n]*\n)*)";
const char* const kListOnly = "--printDevices";
// The test empties DISPLAY, so rows that should get past window creation need this option;
// WindowWithoutDisplay leaves it out on purpose.
const char* const kHeadless = "--createWindow=false";
const char* const kNoCrashReports = "--crashReporting=false";

INSTANTIATE_TEST_SUITE_P(
    StartUp, MainTest,
    ::testing::Values(
        StartCase{"VersionWithoutNewline", {"--printVersion"}, 0, kVersion},
        StartCase{"VersionIgnoresTheQuarkRoot", {"--printVersion", "--quarkDir=/no/such/dir"}, 0, kVersion},
        StartCase{"NonexistentRoot",
                  {"--quarkDir=/no/such/dir"},
                  1,
                  "invalid or nonexistent path /no/such/dir supplied for --quarkDir, terminating\\."},
        StartCase{"EmptyRoot",
                  {"--quarkDir="},
                  1,
                  "invalid or nonexistent path  supplied for --quarkDir, terminating\\."},
        StartCase{"DanglingLinkRoot",
                  {"--quarkDir={root}/dangling"},
                  1,
                  "invalid or nonexistent path {root}/dangling supplied for --quarkDir, terminating\\."},
        StartCase{"RootWithoutMarker",
                  {"--quarkDir=bare"},
                  1,
                  kLogLine + "\\[error\\] Path {root}/bare doesn't look like Vynalux Quark root directory, "
                             "terminating\\.\n"},
        StartCase{"LinkedRootIsReportedResolved",
                  {"--quarkDir={root}/linked"},
                  1,
                  kLogLine + "\\[error\\] Path {root}/bare doesn't look like Vynalux Quark root directory, "
                             "terminating\\.\n"},
        StartCase{"RootWithoutMarkerIsSilentAtLevelSix", {"--quarkDir=bare", "--logLevel=6"}, 1, ""},
        // A root that passes goes on to start the server: the device list
        // is the first stop that returns 0.
        StartCase{"MarkerFilePasses", {"--quarkDir=quark/./", kListOnly, kHeadless, kNoCrashReports}, 0, kDeviceList},
        StartCase{"MarkerDirectoryPasses",
                  {"--quarkDir={root}/dirmarker", kListOnly, kHeadless, kNoCrashReports},
                  0,
                  kDeviceList},
        StartCase{"LogLevelSevenStillStarts",
                  {"--quarkDir=quark", "--logLevel=7", kListOnly, kHeadless, kNoCrashReports},
                  0,
                  "(?![\\s\\S]*(error|warning))" + kLogLine + "\\[info\\] Crash reporting disabled\\.\n[\\s\\S]*" +
                      kDeviceList},
        StartCase{"UnknownOptionIsRejected", {"--fullscreen", "--quarkDir=quark"}, 1, ""},
        // Start-up failures after the root checks: one error line each, status 1.
        StartCase{"PortAboveRange",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--portNumber=99999"},
                  1,
                  kAnyLines +
                      "\\[error\\] Dispatcher failed to create: port 99999 is not a number from 1 to 65535\\.\n" +
                      kLogLine + "\\[error\\] Failed creating OSC command dispatcher\\.\n[\\s\\S]*"},
        StartCase{"PortZero",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--portNumber=0"},
                  1,
                  kAnyLines + "\\[error\\] Failed creating OSC command dispatcher\\.\n[\\s\\S]*"},
        StartCase{"PortNotANumber",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--portNumber=osc"},
                  1,
                  kAnyLines + "\\[error\\] Failed creating OSC command dispatcher\\.\n[\\s\\S]*"},
        StartCase{"ZeroWidth",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--width=0"},
                  1,
                  kAnyLines + "\\[error\\] Failed to create offscreen renderer\\.\n"},
        StartCase{"NegativeHeight",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--height=-5"},
                  1,
                  kAnyLines + "\\[error\\] Failed to create offscreen renderer\\.\n"},
        // Above lavapipe's largest render target of 16384 on a side:
        // refused before any image is made.
        StartCase{"WidthAboveTheDeviceLimit",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--width=16385"},
                  1,
                  kAnyLines + "\\[error\\] Offscreen size 16385x600 is above the device's limit of 16384x16384\\.\n" +
                      kLogLine + "\\[error\\] Failed to create offscreen renderer\\.\n"},
        StartCase{"HeightAboveTheDeviceLimit",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--height=20000"},
                  1,
                  kAnyLines + "\\[error\\] Offscreen size 800x20000 is above the device's limit of 16384x16384\\.\n" +
                      kLogLine + "\\[error\\] Failed to create offscreen renderer\\.\n"},
        StartCase{"SwiftShaderIsNotHere",
                  {"--quarkDir=quark", kHeadless, kNoCrashReports, "--swiftshader", "--deviceName=llvm"},
                  1,
                  kLogLine + "\\[error\\] SwiftShader requested but device not found\\.\n"},
        // No display: GLFW's own reason, then the server's.
        StartCase{"WindowWithoutDisplay",
                  {"--quarkDir=quark", kNoCrashReports},
                  1,
                  kLogLine + "\\[error\\] GLFW error \\d+: X11: The DISPLAY environment variable is missing\\n" +
                      kAnyLines + "\\[error\\] This platform does not support Vulkan!\\n"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Without --quarkDir the root is the parent of the working directory, shown
// canonical: started in an unmarked directory's subdirectory, the run ends
// naming that directory, not the working directory itself.
TEST(MainDefaults, DefaultRootIsTheParent) {
    TempDir dir;
    const fs::path workingDir = dir.makeDir("inner");
    Process server;
    int status = runToEnd(server, VYN_SERVER_PATH, {}, workingDir.string());
    EXPECT_EQ(status, 1) << server.output();
    const std::string expected = kLogLine + "\\[error\\] Path " + fs::canonical(dir.path()).string() +
                                 " doesn't look like Vynalux Quark root directory, terminating\\.\n";
    EXPECT_TRUE(std::regex_match(server.output(), std::regex(expected)))
        << "output: [" << server.output() << "]\nexpected: [" << expected << "]";
}

// A window above the device's largest render target, under a real X server
// with validation on: direct rendering and both offscreen modes shown in the
// window end at once with status 1, the window's line naming the size and
// the limit, and no swapchain or validation message.
TEST(MainWindowSize, AboveTheDeviceLimitEndsTheStart) {
    Xvfb display;
    ASSERT_TRUE(display.start());
    TempDir dir;
    dir.write("quark/Vynalux.quark", "");
    dir.makeDir("quark/vgens");
    dir.makeDir("quark/vynthdefs");
    struct Case {
        std::string size;
        std::string frameRate;
        std::string line;
    };
    const Case cases[] = {
        {"--width=16385", "--frameRate=-1", "Window size 16385x600 is above the device's limit of 16384x16384."},
        {"--height=16385", "--frameRate=30", "Window size 800x16385 is above the device's limit of 16384x16384."},
        {"--width=20000", "--frameRate=0", "Window size 20000x600 is above the device's limit of 16384x16384."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size + " " + c.frameRate);
        Process server;
        ASSERT_TRUE(server.start(VYN_SERVER_PATH,
                                 {"--quarkDir=quark", kNoCrashReports, "--vulkanValidation=true", c.size, c.frameRate},
                                 dir.path().string(), {{"DISPLAY", display.display()}}));
        int status = server.wait(std::chrono::seconds(20));
        if (status == -1) {
            server.stop();
        }
        const std::string output = server.output();
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("[error] " + c.line + "\n"), std::string::npos) << output;
        EXPECT_NE(output.find("[error] Failed to create window.\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("requesting"), std::string::npos) << output;
        EXPECT_EQ(output.find("Vulkan:"), std::string::npos) << output;
    }
}

// Started from a directory directly under the repository, the default root is
// the repository itself, which is a quark root.
TEST(MainDefaults, RepositoryIsAQuarkRoot) {
    Process server;
    int status =
        runToEnd(server, VYN_SERVER_PATH, {kListOnly, kHeadless, kNoCrashReports},
                 std::string(VYN_SOURCE_DIR) + "/src");
    EXPECT_EQ(status, 0) << server.output();
    // Looks for the bare lower-case word anywhere in standard output, so an error that was logged
    // without changing the exit status also fails the test.
    EXPECT_EQ(server.output().find("error"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace vyn::test
