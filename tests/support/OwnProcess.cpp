#include "support/OwnProcess.h"

#include "support/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace vyn::test {

namespace {

// Names the one test the child process runs for its parent.
constexpr const char* kOwnProcessVariable = "VYN_TEST_OWN_PROCESS";

std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

bool inOwnProcess(const std::map<std::string, std::string>& environment, std::chrono::seconds timeout) {
    const std::string name = currentTestName();
    const char* running = std::getenv(kOwnProcessVariable);
    if (running && name == running) {
        return true;
    }

    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find this test binary to run " << name << " in a process of its own";
        return false;
    }
    self[length] = '\0';
    std::map<std::string, std::string> childEnvironment = environment;
    childEnvironment[kOwnProcessVariable] = name;
    Process child;
    if (!child.start(self, {"--gtest_filter=" + name, "--gtest_color=no"}, {}, childEnvironment)) {
        ADD_FAILURE() << "cannot start " << self << " for " << name;
        return false;
    }
    int status = child.wait(timeout);
    if (status == -1) {
        child.stop();
    }
    EXPECT_EQ(status, 0) << name << " in a process of its own "
                         << (status == -1 ? "did not end in time" : "failed") << ":\n"
                         << child.output() << child.errorOutput();
    return false;
}

}  // namespace vyn::test
