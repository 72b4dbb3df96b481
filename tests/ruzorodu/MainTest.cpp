// Process tests of the built server: the command line and the quark-root checks.

#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace vyn::test {
namespace {

namespace fs = std::filesystem;

struct StartCase {
    std::string name;
    // Arguments; "{root}" stands for the case's temporary directory.
    std::vector<std::string> arguments;
    int status;
    // Regular expression the whole standard output must match.
    std::string output;
};

void PrintTo(const StartCase& startCase, std::ostream* out) { *out << startCase.name; }

class MainTest : public ::testing::TestWithParam<StartCase> {};

std::string replaceRoot(std::string text, const fs::path& root) {
    const std::string token = "{root}";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), root.string());
    }
    return text;
}

TEST_P(MainTest, ExitsWithTheStatusAndOutputOfTheCase) {
    const StartCase& startCase = GetParam();
    TempDir dir;
    dir.makeDir("bare");
    dir.makeDir("dirmarker/Vynalux.quark");
    dir.write("quark/Vynalux.quark", "");
    fs::create_directory_symlink(dir.path() / "bare", dir.path() / "linked");
    fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");

    std::vector<std::string> arguments;
    for (const auto& argument : startCase.arguments) {
        arguments.push_back(replaceRoot(argument, dir.path()));
    }
    Process server;
    int status = runToEnd(server, VYN_SERVER_PATH, arguments, dir.path().string());
    EXPECT_EQ(status, startCase.status) << server.output() << server.errorOutput();
    std::string expected = replaceRoot(startCase.output, dir.path());
    EXPECT_TRUE(std::regex_match(server.output(), std::regex(expected)))
        << "output: [" << server.output() << "]\nexpected: [" << expected << "]";
}

const std::string kLogLine = R"(\[\d+\.\d{3}\] \d+ )";
const std::string kVersion = "ruzorodu version 0\\.0\\.7 from branch HEAD at revision [0-9a-f]{7}";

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
        StartCase{"DefaultRootIsTheParent", {}, 1, kLogLine + "\\[error\\] Path .* doesn't look like .*\n"},
        StartCase{"MarkerFilePasses", {"--quarkDir=quark/./"}, 0, ""},
        StartCase{"MarkerDirectoryPasses", {"--quarkDir={root}/dirmarker"}, 0, ""},
        StartCase{"LogLevelSevenStillStarts", {"--quarkDir=quark", "--logLevel=7"}, 0, "(?![\\s\\S]*error)[\\s\\S]*"},
        StartCase{"UnknownOptionIsRejected", {"--fullscreen", "--quarkDir=quark"}, 1, ""}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Started from a directory directly under the repository, the default root is
// the repository itself, which is a quark root.
TEST(MainDefaults, RepositoryIsAQuarkRoot) {
    Process server;
    int status = runToEnd(server, VYN_SERVER_PATH, {}, std::string(VYN_SOURCE_DIR) + "/src");
    EXPECT_EQ(status, 0) << server.output();
    EXPECT_EQ(server.output().find("error"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace vyn::test
