#ifndef TESTS_SUPPORT_OSCCLIENT_H_
#define TESTS_SUPPORT_OSCCLIENT_H_

#include "support/OscMessage.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace vyn::test {

// A small OSC peer on real sockets for tests against the real server: it
// sends from its own socket bound on 127.0.0.1, over UDP or over TCP, and
// reads the replies that come back to that socket. Over TCP it frames its
// packets by a 4-byte big-endian length (kTcp) or by SLIP (kSlip: END before
// and after each packet, END and ESC escaped), and expects replies framed
// the same way.
class OscClient {
public:
    enum class Transport { kUdp, kTcp, kSlip };

    explicit OscClient(Transport transport);
    ~OscClient();
    OscClient(const OscClient&) = delete;
    OscClient& operator=(const OscClient&) = delete;

    // Binds the socket and, for TCP, connects to the server on 127.0.0.1,
    // trying again while the connection is refused for up to retryFor (a
    // server process that is still starting). False (with the reason as a
    // test failure) when it cannot.
    bool connect(int serverPort, std::chrono::milliseconds retryFor = std::chrono::milliseconds(0));

    // TCP: the receive buffer the next connect asks the kernel for, so that
    // a client that does not read soon leaves the server's replies unsent.
    void limitReceiveBuffer(int bytes) { receiveBuffer = bytes; }

    bool send(const OscMessage& message);
    // Sends one packet as it is (over TCP framed).
    bool sendPacket(const std::vector<uint8_t>& packet);

    // The next reply, or nullopt when none came within the timeout. A packet
    // that is no OSC message is reported as a test failure.
    std::optional<OscMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Closes the socket (for TCP: ends the connection).
    void close();
    // TCP: ends the sending half only; replies can still be read.
    void shutdownSending();

    Transport transport() const { return kind; }
    // The port the client sends from (the sender's port the server sees).
    int localPort() const;

    // A port that is free for both TCP and UDP on every interface right now,
    // below the ephemeral range where the machine leaves room for one.
    static int freePort();

private:
    // Makes, binds and (TCP) connects the socket; 0 or the errno.
    int open(int serverPort);
    // TCP: the next whole packet in stream, taken out of it; nullopt when
    // none is whole yet.
    std::optional<std::vector<uint8_t>> takePacket();

    Transport kind;
    int fd = -1;
    int serverPort = 0;
    int receiveBuffer = 0;  // 0: the kernel's default
    std::vector<uint8_t> stream;  // TCP bytes received but not yet returned
};

// A plain TCP socket connected to the server on 127.0.0.1, for tests that
// write raw bytes or hold connections open; receiveBuffer is the kernel
// buffer asked for replies (0: the default). -1 (errno set) when it cannot
// be made.
int connectTcp(int port, int receiveBuffer = 0);

// Names the transport in test output.
inline void PrintTo(OscClient::Transport transport, std::ostream* out) {
    *out << (transport == OscClient::Transport::kUdp ? "UDP"
             : transport == OscClient::Transport::kTcp ? "TCP"
                                                       : "SLIP");
}

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_OSCCLIENT_H_
