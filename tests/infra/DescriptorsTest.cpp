// The descriptor budget against the process's real limit of open files,
// lowered for the test and put back after it.

#include "infra/Descriptors.h"

#include "support/LogCapture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vyn::infra {
namespace {

class DescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0); }
    void TearDown() override {
        for (int fd : opened) {
            ::close(fd);
        }
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }

    // Lowers the soft limit so that exactly left more descriptors may open.
    void leave(int64_t left) {
        int64_t open = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        }
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(open + left);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }

    rlimit saved{};
    std::vector<int> opened;
    test::LogCapture log;
};

// What is left follows the limit, and a request is refused with its error
// line once no more than the reserve is left.
TEST_F(DescriptorsTest, RemainingFollowsTheLimitAndTheReserveRefuses) {
    leave(Descriptors::kReserve + 10);
    EXPECT_EQ(Descriptors::remaining(), Descriptors::kReserve + 10);
    EXPECT_TRUE(Descriptors::allow("A test request"));
    for (int i = 0; i < 10; ++i) {
        opened.push_back(dup(STDERR_FILENO));
        ASSERT_GE(opened.back(), 0);
    }
    EXPECT_EQ(Descriptors::remaining(), Descriptors::kReserve);
    EXPECT_FALSE(Descriptors::allow("A test request"));
    EXPECT_EQ(log.count(spdlog::level::err,
                        "A test request refused: only 64 file descriptors left, 64 are kept in reserve."),
              1u);
}

// With none left the descriptors cannot even be listed: that counts as none
// left, not as no limit.
TEST_F(DescriptorsTest, NoneLeftIsNoneEvenWhenTheyCannotBeCounted) {
    leave(0);
    EXPECT_EQ(Descriptors::remaining(), 0);
    EXPECT_FALSE(Descriptors::allow("A test request"));
}

}  // namespace
}  // namespace vyn::infra
