#include "support/OscClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace vyn::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Reads back the port a socket really has, which is how one bound to port 0 learns its number; -1
// when the query fails.
int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// Waits until fd is readable; false after the timeout.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Computed anew on each pass, so a poll interrupted by a signal resumes with what is left:
        // 30 ms into a 100 ms wait it gets about 70 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            return false;
        }
        pollfd readable = {fd, POLLIN, 0};
        int ready = poll(&readable, 1, static_cast<int>(left.count()));
        // Also true when the peer hung up or the socket failed; the recv that follows tells these
        // apart from data.
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Whether port is free for both TCP and UDP on every interface, as the
// server binds it.
bool bindsBoth(int port) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    bool free = false;
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0) {
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The TCP socket is still open here, so the port counts as free when both hold it at the
        // same time.
        free = udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
        if (udp >= 0) {
            ::close(udp);
        }
    }
    if (tcp >= 0) {
        ::close(tcp);
    }
    return free;
}

// The first port the kernel hands out to sockets that bind or connect
// without one.
int firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // The file holds the low and the high end of the range; the low end is taken, or 32768 when
    // the file cannot be read.
    return range >> low ? low : 32768;
}

constexpr uint8_t kEnd = 0xc0;
constexpr uint8_t kEsc = 0xdb;
constexpr uint8_t kEscEnd = 0xdc;
constexpr uint8_t kEscEsc = 0xdd;

std::vector<uint8_t> slipFramed(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame = {kEnd};
    for (uint8_t byte : packet) {
        if (byte == kEnd) {
            frame.insert(frame.end(), {kEsc, kEscEnd});
        } else if (byte == kEsc) {
            frame.insert(frame.end(), {kEsc, kEscEsc});
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(kEnd);
    return frame;
}

std::vector<uint8_t> lengthFramed(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame(4);
    uint32_t length = htonl(static_cast<uint32_t>(packet.size()));
    std::memcpy(frame.data(), &length, 4);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

}  // namespace

int connectTcp(int port, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in server = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

OscClient::OscClient(Transport transport) : kind(transport) {}

OscClient::~OscClient() {
    close();
}

bool OscClient::connect(int port, std::chrono::milliseconds retryFor) {
    auto deadline = std::chrono::steady_clock::now() + retryFor;
    while (true) {
        int error = open(port);
        if (error == 0) {
            return true;
        }
        // Only a refusal is worth another try, as it can mean the server is not listening yet.
        // With a retryFor of 0 the deadline has passed by the first refusal, so there is one
        // attempt. Over UDP nothing is sent here, so success does not show that a server is there.
        if (error != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "OscClient connect to port " << port << ": " << std::strerror(error);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int OscClient::open(int port) {
    close();
    serverPort = port;
    fd = socket(AF_INET, (kind == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    sockaddr_in local = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        int error = errno;
        close();
        return error;
    }
    if (kind != Transport::kUdp) {
        // Messages go out as they are sent, as an interactive client's do.
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        if (receiveBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        sockaddr_in server = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            int error = errno;
            close();
            return error;
        }
    }
    return 0;
}

bool OscClient::send(const OscMessage& message) {
    return sendPacket(message.serialise());
}

bool OscClient::sendPacket(const std::vector<uint8_t>& packet) {
    if (fd < 0) {
        ADD_FAILURE() << "OscClient::sendPacket before connect";
        return false;
    }
    if (kind == Transport::kUdp) {
        sockaddr_in server = loopback(serverPort);
        ssize_t sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server),
                              sizeof(server));
        if (sent != static_cast<ssize_t>(packet.size())) {
            ADD_FAILURE() << "OscClient sendto: " << std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::vector<uint8_t> frame = kind == Transport::kSlip ? slipFramed(packet) : lengthFramed(packet);
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t sent = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            ADD_FAILURE() << "OscClient send: " << std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

std::optional<OscMessage> OscClient::receive(std::chrono::milliseconds timeout) {
    if (fd < 0) {
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (kind == Transport::kUdp) {
        if (!waitReadable(fd, deadline)) {
            return std::nullopt;
        }
        std::vector<uint8_t> packet(65536);
        ssize_t size = recv(fd, packet.data(), packet.size(), 0);
        if (size < 0) {
            return std::nullopt;
        }
        std::optional<OscMessage> message = OscMessage::parse(packet.data(), static_cast<size_t>(size));
        if (!message) {
            ADD_FAILURE() << "OscClient got a UDP packet of " << size << " bytes that is no OSC message";
        }
        return message;
    }
    while (true) {
        if (std::optional<std::vector<uint8_t>> packet = takePacket()) {
            std::optional<OscMessage> message = OscMessage::parse(packet->data(), packet->size());
            if (!message) {
                ADD_FAILURE() << "OscClient got a TCP packet of " << packet->size() << " bytes that is no OSC message";
            }
            return message;
        }
        if (!waitReadable(fd, deadline)) {
            return std::nullopt;
        }
        uint8_t buffer[65536];
        ssize_t size = recv(fd, buffer, sizeof(buffer), 0);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size <= 0) {
            return std::nullopt;  // the server ended the connection
        }
        stream.insert(stream.end(), buffer, buffer + size);
    }
}

std::optional<std::vector<uint8_t>> OscClient::takePacket() {
    if (kind == Transport::kTcp) {
        if (stream.size() < 4) {
            return std::nullopt;
        }
        uint32_t length = 0;
        std::memcpy(&length, stream.data(), 4);
        length = ntohl(length);
        if (stream.size() < 4 + static_cast<size_t>(length)) {
            return std::nullopt;
        }
        std::vector<uint8_t> packet(stream.begin() + 4, stream.begin() + 4 + length);
        stream.erase(stream.begin(), stream.begin() + 4 + length);
        return packet;
    }
    // SLIP: every reply must open with END, and ends at the next one.
    if (stream.empty()) {
        return std::nullopt;
    }
    if (stream[0] != kEnd) {
        ADD_FAILURE() << "OscClient got a reply that is not SLIP-framed: it starts with byte " << int{stream[0]};
        stream.clear();
        return std::nullopt;
    }
    auto end = std::find(stream.begin() + 1, stream.end(), kEnd);
    if (end == stream.end()) {
        return std::nullopt;
    }
    std::vector<uint8_t> packet;
    for (auto at = stream.begin() + 1; at != end; ++at) {
        if (*at != kEsc) {
            packet.push_back(*at);
        } else if (++at != end && (*at == kEscEnd || *at == kEscEsc)) {
            packet.push_back(*at == kEscEnd ? kEnd : kEsc);
        } else {
            ADD_FAILURE() << "OscClient got a SLIP reply with a broken escape";
            break;
        }
    }
    stream.erase(stream.begin(), end + 1);
    return packet;
}

void OscClient::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    stream.clear();
}

void OscClient::shutdownSending() {
    if (fd >= 0) {
        shutdown(fd, SHUT_WR);
    }
}

int OscClient::localPort() const {
    return fd >= 0 ? boundPort(fd) : -1;
}

int OscClient::freePort() {
    // Servers of tests running in parallel get ports below the ephemeral
    // range: a port from it could be handed to another test's client socket
    // before the server binds it, and a TCP client connecting to such a port
    // with no listener can even connect to itself. Random picks keep the
    // parallel servers apart.
    constexpr int kLowest = 10000;
    const int highest = firstEphemeralPort() - 1;
    // With an ephemeral range from 32768 the picks run from 10000 to 32767; with one from 10500
    // just 500 ports lie between, so the kernel chooses instead.
    if (highest - kLowest >= 1000) {
        thread_local std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(kLowest, highest);
        for (int attempt = 0; attempt < 100; ++attempt) {
            int port = pick(random);
            if (bindsBoth(port)) {
                return port;
            }
        }
    }
    // A machine whose ephemeral range leaves no room below it: the kernel
    // picks a TCP port, and UDP is tried on it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        int port = -1;
        if (tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0) {
            port = boundPort(tcp);
        }
        // Released before the test below, whose own bind on the port would otherwise fail.
        if (tcp >= 0) {
            ::close(tcp);
        }
        if (port > 0 && bindsBoth(port)) {
            return port;
        }
    }
    ADD_FAILURE() << "OscClient::freePort found no free port";
    return -1;
}

}  // namespace vyn::test
