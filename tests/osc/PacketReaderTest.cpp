// The TCP packet reader's liblo server against the process's real
// descriptors and its real limit of open files, lowered for one test and put
// back after it.

#include "osc/PacketReader.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace vyn::osc {
namespace {

void ignoreError(int, const char*, const char*) {}

// The descriptors open now.
std::set<int> openDescriptors() {
    std::set<int> open;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            open.insert(fd);
        }
    }
    return open;
}

int socketDomain(int fd) {
    int domain = -1;
    socklen_t length = sizeof(domain);
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 ? domain : -1;
}

// The sockets open now that were not open before.
std::vector<int> socketsOpenedSince(const std::set<int>& before) {
    std::vector<int> sockets;
    for (int fd : openDescriptors()) {
        if (before.count(fd) == 0 && socketDomain(fd) != -1) {
            sockets.push_back(fd);
        }
    }
    return sockets;
}

class PacketReaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0); }
    void TearDown() override {
        closeFillers();
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }

    // Lowers the soft limit and takes every descriptor below it but left.
    void leave(int left) {
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(*openDescriptors().rbegin() + 64);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            fillers.push_back(fd);
        }
        ASSERT_EQ(errno, EMFILE);
        for (int i = 0; i < left; ++i) {
            ::close(fillers.back());
            fillers.pop_back();
        }
    }
    void closeFillers() {
        for (int fd : fillers) {
            ::close(fd);
        }
        fillers.clear();
    }

    // A reader whose handler keeps the paths it is handed.
    PacketReader makeReader() {
        return PacketReader(
            [this](const char* path, int32_t, lo_arg**, const char*, lo_address) { paths.push_back(path); },
            ignoreError);
    }

    // Reads "/vyn_status" and expects it handed on.
    void expectDispatch(PacketReader& reader) {
        lo_message message = lo_message_new();
        size_t size = 0;
        void* packet = lo_message_serialise(message, "/vyn_status", nullptr, &size);
        lo_message_free(message);
        ASSERT_NE(packet, nullptr);
        paths.clear();
        reader.read(static_cast<uint8_t*>(packet), size, nullptr);
        std::free(packet);
        EXPECT_EQ(paths, std::vector<std::string>{"/vyn_status"});
    }

    rlimit saved{};
    std::vector<int> fillers;
    std::vector<std::string> paths;
};

// liblo dispatches only through a server, and a server has a socket: the
// reader's holds no port, only an unnamed local socket under the same
// descriptor, and still dispatches.
TEST_F(PacketReaderTest, HoldsAnUnnamedLocalSocketAndNoPort) {
    const std::set<int> before = openDescriptors();
    PacketReader reader = makeReader();
    ASSERT_TRUE(reader.create());
    const std::vector<int> sockets = socketsOpenedSince(before);
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(socketDomain(sockets[0]), AF_UNIX);
    sockaddr_storage name{};
    socklen_t length = sizeof(name);
    ASSERT_EQ(getsockname(sockets[0], reinterpret_cast<sockaddr*>(&name), &length), 0);
    EXPECT_EQ(length, sizeof(sa_family_t)) << "the local socket is bound to a name";
    expectDispatch(reader);
}

// With no descriptor left for the unnamed socket, the reader keeps liblo's
// own UDP socket, connected to itself on loopback so that no datagram from
// elsewhere waits in it, and still dispatches.
TEST_F(PacketReaderTest, WithNoDescriptorLeftItKeepsItsOwnSocketConnectedToItself) {
    const std::set<int> before = openDescriptors();
    PacketReader reader = makeReader();
    leave(1);
    const bool created = reader.create();
    closeFillers();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(created) << "liblo could not make its server with one descriptor left";

    const std::vector<int> sockets = socketsOpenedSince(before);
    ASSERT_EQ(sockets.size(), 1u);
    const int domain = socketDomain(sockets[0]);
    ASSERT_TRUE(domain == AF_INET || domain == AF_INET6) << domain;
    sockaddr_storage self{};
    sockaddr_storage peer{};
    socklen_t selfLength = sizeof(self);
    socklen_t peerLength = sizeof(peer);
    ASSERT_EQ(getsockname(sockets[0], reinterpret_cast<sockaddr*>(&self), &selfLength), 0);
    ASSERT_EQ(getpeername(sockets[0], reinterpret_cast<sockaddr*>(&peer), &peerLength), 0) << "not connected";
    if (domain == AF_INET) {
        // Connecting moved its local address from the wildcard to loopback.
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&self)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&peer)->sin_port, reinterpret_cast<sockaddr_in*>(&self)->sin_port);
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    } else {
        EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port, reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
    }
    expectDispatch(reader);
}

}  // namespace
}  // namespace vyn::osc
