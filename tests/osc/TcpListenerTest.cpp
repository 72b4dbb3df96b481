// The dispatcher's TCP listener on its own, with real sockets: both framings
// (streams cut anywhere, empty packets, packets too long) with replies framed
// like them, bundles, the sender address it hands out, keepalive, the slots
// that connections give up when all are taken, and replies that wait for a
// client that ends its sending half.

#include "osc/TcpListener.h"

#include "osc/Address.h"
#include "osc/TcpConnection.h"
#include "osc/TcpFraming.h"
#include "support/LogCapture.h"
#include "support/OscClient.h"
#include "support/OscMessage.h"
#include "support/SocketTimeout.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::osc {
namespace {

using test::OscClient;
using test::connectTcp;
using test::OscMessage;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

void putBigEndian32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

Bytes framed(const Bytes& packet) {
    Bytes out;
    putBigEndian32(out, static_cast<uint32_t>(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// SLIP, END on both sides, written out here rather than with the listener's
// own framing.
Bytes slipFramed(const Bytes& packet) {
    Bytes out = {0xc0};
    for (uint8_t byte : packet) {
        if (byte == 0xc0) {
            out.insert(out.end(), {0xdb, 0xdc});
        } else if (byte == 0xdb) {
            out.insert(out.end(), {0xdb, 0xdd});
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(0xc0);
    return out;
}

// The port at the other end of a connected socket.
int peerPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The listener's own socket for the connection of the client socket fd:
// the one in this process whose peer is fd's local port and whose local
// port is the listener's. -1 when there is none.
int serverSideOf(int fd, int listenerPort) {
    for (int candidate = 0; candidate < 4096; ++candidate) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        if (candidate != fd && getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == listenerPort &&
            peerPort(candidate) == localPort(fd)) {
            return candidate;
        }
    }
    return -1;
}

// A bundle to be handled at once holding the given elements.
Bytes bundle(const std::vector<Bytes>& elements) {
    Bytes out = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const Bytes& element : elements) {
        putBigEndian32(out, static_cast<uint32_t>(element.size()));
        out.insert(out.end(), element.begin(), element.end());
    }
    return out;
}

bool writeAll(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether the listener ended the connection within the time.
bool endedByListener(int fd, std::chrono::milliseconds within) {
    if (!test::setSocketTimeout(fd, SO_RCVTIMEO, within)) {
        ADD_FAILURE() << "SO_RCVTIMEO: " << std::strerror(errno);
        return false;
    }
    char byte = 0;
    ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The error handler is a plain function pointer: what it reports is kept here.
std::mutex errorsLock;
std::vector<std::string> errors;

void recordError(int number, const char* message, const char* path) {
    std::lock_guard<std::mutex> guard(errorsLock);
    errors.push_back(std::to_string(number) + " " + (message ? message : "") + " " + (path ? path : "(none)"));
}

class TcpListenerTest : public ::testing::Test {
protected:
    struct Received {
        std::string path;
        std::string types;
        bool attached;  // the source leads to the sender's connection
        std::string host;
    };

    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(errorsLock);
            errors.clear();
        }
        port = OscClient::freePort();
        listener = std::make_unique<TcpListener>(
            [this](const char* path, int32_t, lo_arg**, const char* types, lo_address source) {
                std::shared_ptr<TcpConnection> connection = Address::findConnection(source);
                {
                    std::lock_guard<std::mutex> guard(lock);
                    received.push_back({path, types, connection != nullptr, lo_address_get_hostname(source)});
                    if (std::string(path) == "/hold") {
                        held.push_back(std::make_shared<Address>(source));
                    }
                }
                changed.notify_all();
                if (reply && connection) {
                    reply(source, *connection);
                }
            },
            recordError);
        ASSERT_TRUE(listener->create(static_cast<uint16_t>(port)));
        ASSERT_TRUE(listener->run());
    }

    void TearDown() override {
        listener->destroy();
        std::lock_guard<std::mutex> guard(lock);
        held.clear();
    }

    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [&] { return received.size() >= count; });
    }

    // Takes every slot: connection i sends one message to pathOf(i), each
    // handled before the next connects, so that they are idle in this order.
    // Each asks for a small receive buffer, so that replies it does not read
    // soon wait in the listener's queue. Fewer connections (and a test
    // failure) when one cannot be made.
    std::vector<int> fillEverySlot(const std::function<const char*(size_t)>& pathOf) {
        std::vector<int> open;
        for (size_t i = 0; i < TcpListener::kMaxConnections; ++i) {
            int fd = connectTcp(port, 4096);
            if (fd < 0 || !writeAll(fd, framed(OscMessage(pathOf(i)).serialise())) || !waitForMessages(i + 1)) {
                ADD_FAILURE() << "connection " << i << " was not served";
                break;
            }
            open.push_back(fd);
        }
        return open;
    }

    // Answers every "/flood" with floodReply until the connection queues
    // what its socket does not take (its client does not read), and records
    // whether it came to queue; no Address copy holds the connection.
    void queueRepliesToFloods() {
        reply = [this](lo_address, TcpConnection& connection) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (received.back().path != "/flood") {
                    return;
                }
            }
            // Left to itself the kernel takes megabytes before anything waits
            // in the queue; with a small send buffer a few replies do.
            const int sendBuffer = 4096;
            if (setsockopt(connection.socket(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
                ADD_FAILURE() << "SO_SNDBUF: " << std::strerror(errno);
            }
            for (size_t sent = 0; !connection.wantsToWrite() && sent < TcpConnection::kMaxQueuedBytes / 4;
                 sent += floodReply.size()) {
                if (connection.send(floodReply) != 0) {
                    break;
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            floodsQueued.push_back(connection.wantsToWrite());
        };
    }

    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> result;
        for (const Received& message : received) {
            result.push_back(message.path);
        }
        return result;
    }

    test::LogCapture log;
    int port = 0;
    std::unique_ptr<TcpListener> listener;
    // Set before a test's messages arrive: answers each one on its connection.
    std::function<void(lo_address, TcpConnection&)> reply;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> received;
    // A copy of the sender of every "/hold": a reply is to come, as for a
    // request whose work goes on.
    std::vector<std::shared_ptr<Address>> held;
    const Bytes floodReply = OscMessage("/flooded").addBlob(Bytes(8000, 0x5a)).serialise();
    // For each "/flood" handled: whether its replies came to wait in the
    // queue.
    std::vector<bool> floodsQueued;
};

// Reads exactly size bytes from fd, or what came within the timeout.
Bytes readBytes(int fd, size_t size, std::chrono::milliseconds timeout = 5s) {
    Bytes bytes;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
        uint8_t buffer[4096];
        ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), size - bytes.size()), MSG_DONTWAIT);
        if (got > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        } else if (got == 0) {
            break;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return bytes;
}

// Messages cut at every byte (a SLIP escape and its follower in segments of
// their own), empty packets between them, and bundles nested inside bundles
// all reach the handler whole and in order, with a sender address attached
// to the connection, in either framing; each reply goes back framed the way
// its client frames.
TEST_F(TcpListenerTest, StreamsCutAnywhereArriveInOrderAndRepliesFollowTheirFraming) {
    // The blob holds both bytes that SLIP escapes.
    const std::vector<Bytes> packets = {
        OscMessage("/one").addInt(1).addString("x").serialise(),
        bundle({OscMessage("/two").serialise(),
                bundle({OscMessage("/three").addFloat(3.0f).serialise(), bundle({})}),
                OscMessage("/four").addBlob(Bytes{0xc0, 0xdb, 0xdb, 0xc0, 4}).serialise()}),
        OscMessage("/five").serialise(),
    };
    const std::vector<std::string> paths = {"/one", "/two", "/three", "/four", "/five"};
    auto replyTo = [](const std::string& path) {
        return OscMessage("/re").addString(path).addBlob(Bytes{0xc0, 1, 0xdb}).serialise();
    };
    reply = [&](lo_address, TcpConnection& connection) {
        std::lock_guard<std::mutex> guard(lock);
        connection.send(replyTo(received.back().path));
    };

    struct Framing {
        const char* name;
        Bytes (*frame)(const Bytes&);
        Bytes empty;
    };
    const Framing framings[] = {{"length", framed, Bytes{0, 0, 0, 0}}, {"SLIP", slipFramed, Bytes{0xc0, 0xc0}}};
    size_t expected = 0;
    for (const Framing& framing : framings) {
        Bytes stream = framing.empty;
        for (const Bytes& packet : packets) {
            Bytes one = framing.frame(packet);
            stream.insert(stream.end(), one.begin(), one.end());
            stream.insert(stream.end(), framing.empty.begin(), framing.empty.end());
        }
        Bytes replies;
        for (const std::string& path : paths) {
            Bytes one = framing.frame(replyTo(path));
            replies.insert(replies.end(), one.begin(), one.end());
        }

        int fd = connectTcp(port);
        ASSERT_GE(fd, 0);
        // Each byte its own segment, so that the listener reads the stream
        // in pieces.
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        for (uint8_t byte : stream) {
            ASSERT_TRUE(writeAll(fd, Bytes{byte}));
            std::this_thread::sleep_for(200us);
        }
        expected += paths.size();
        ASSERT_TRUE(waitForMessages(expected)) << framing.name;
        EXPECT_EQ(readBytes(fd, replies.size() + 1, 1s), replies) << framing.name;
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> got;
        for (size_t i = expected - paths.size(); i < expected; ++i) {
            got.push_back(received[i].path);
            EXPECT_TRUE(received[i].attached) << framing.name << " " << received[i].path;
            EXPECT_EQ(received[i].host, "127.0.0.1");
        }
        EXPECT_EQ(got, paths) << framing.name;
        EXPECT_EQ(received[expected - 5].types, "is");
        EXPECT_EQ(received[expected - 3].types, "f");
        EXPECT_EQ(received[expected - 2].types, "b");
        ::close(fd);
    }
}

// Packets that are no message, and bundles whose element sizes lie, go to
// the error handler in liblo's form, as they would over UDP: a bundle is
// checked whole before any of it is handled. The connection goes on.
TEST_F(TcpListenerTest, BadPacketsAreReportedAndTheConnectionGoesOn) {
    int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    Bytes lying = bundle({OscMessage("/before").serialise()});
    lying.push_back(0x7f);
    lying.insert(lying.end(), {0, 0, 0});
    for (const Bytes& packet : {Bytes{'/', 'n', 'o', 'e', 'n', 'd'}, Bytes{'/', 'b', 'a', 'd', 0, 0, 0, 0, 'x', 'y', 0, 0},
                                lying, OscMessage("/after").serialise()}) {
        ASSERT_TRUE(writeAll(fd, framed(packet)));
    }
    ASSERT_TRUE(waitForMessages(1));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/after"}));
    std::lock_guard<std::mutex> guard(errorsLock);
    EXPECT_EQ(errors, (std::vector<std::string>{std::to_string(LO_ETERM) + " Invalid message path (none)",
                                                std::to_string(LO_EBADTYPE) + " Invalid message received /bad",
                                                std::to_string(LO_ESIZE) + " Invalid bundle (none)"}));
    ::close(fd);
}

// A frame longer than the largest message ends its own connection with an
// error line, before its bytes arrive; the listener serves the others.
TEST_F(TcpListenerTest, AFrameTooLongEndsItsConnectionOnly) {
    int other = connectTcp(port);
    int fd = connectTcp(port);
    ASSERT_GE(other, 0);
    ASSERT_GE(fd, 0);
    Bytes header;
    putBigEndian32(header, TcpFraming::kMaxPacketSize + 1);
    ASSERT_TRUE(writeAll(fd, header));
    EXPECT_TRUE(endedByListener(fd, 2000ms));
    EXPECT_TRUE(log.waitFor("bytes, more than the 65535 a message may have; closing the connection.", 2s));
    // The largest frame taken still is.
    // Messages come in whole words: 65532 bytes is the largest.
    Bytes largest = OscMessage("/largest").addBlob(Bytes(65512, 7)).serialise();
    ASSERT_EQ(largest.size(), 65532u);
    ASSERT_TRUE(writeAll(other, framed(largest)));
    ASSERT_TRUE(waitForMessages(1));
    EXPECT_EQ(paths(), std::vector<std::string>{"/largest"});
    ::close(fd);
    ::close(other);
}

// Every accepted connection is probed by keepalive, so that a peer that
// vanished without closing gives its slot back.
TEST_F(TcpListenerTest, ConnectionsAreKeptAlive) {
    int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, framed(OscMessage("/here").serialise())));
    ASSERT_TRUE(waitForMessages(1));
    int server = serverSideOf(fd, port);
    ASSERT_GE(server, 0);
    auto option = [server](int level, int name) {
        int value = -1;
        socklen_t length = sizeof(value);
        getsockopt(server, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    ::close(fd);
}

// With every slot taken, a new connection takes the slot of the one idle
// longest among those owed nothing (no reply to come, none queued), closed
// with a warning naming both ends. A connection owed something keeps its
// slot, even when it is idle longest: one whose replies wait in its queue
// for a client that does not read, and one with a reply to come whether its
// client still sends or has finished sending. Each gets what it is owed.
TEST_F(TcpListenerTest, WithEverySlotTakenTheLongestIdleGivesWay) {
    // 0: replies queued, held by no Address. 1: a reply to come, still
    // sending. 2: nothing pending. 3: a reply to come, finished sending. The
    // rest, newer, have nothing pending.
    queueRepliesToFloods();
    const char* roles[] = {"/flood", "/hold", "/idle", "/hold"};
    std::vector<int> open = fillEverySlot([&](size_t i) { return i < 4 ? roles[i] : "/idle"; });
    ASSERT_EQ(open.size(), TcpListener::kMaxConnections);
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(floodsQueued, std::vector<bool>{true}) << "the flooded connection queued nothing";
    }
    ::shutdown(open[3], SHUT_WR);
    std::this_thread::sleep_for(100ms);

    auto expectGivesWayTo = [&](size_t index) {
        int newcomer = connectTcp(port);
        ASSERT_GE(newcomer, 0);
        ASSERT_TRUE(writeAll(newcomer, framed(OscMessage("/new").serialise())));
        EXPECT_TRUE(endedByListener(open[index], 2000ms)) << "connection " << index << " was kept";
        EXPECT_TRUE(log.waitFor("OSC TCP connection from 127.0.0.1:" + std::to_string(localPort(open[index])) +
                                    " closed after ",
                                2s));
        EXPECT_TRUE(log.contains("idle, to make room for a connection from 127.0.0.1:" +
                                 std::to_string(localPort(newcomer)) +
                                 ": 256 connections are open, the most the server takes."));
        ::close(open[index]);
        open[index] = newcomer;
    };
    expectGivesWayTo(2);
    expectGivesWayTo(4);
    expectGivesWayTo(5);
    ASSERT_TRUE(waitForMessages(TcpListener::kMaxConnections + 3));

    // Those owed a reply are still open: it arrives, also at the client
    // that has finished sending.
    std::vector<std::shared_ptr<Address>> owed;
    {
        std::lock_guard<std::mutex> guard(lock);
        owed = held;
    }
    ASSERT_EQ(owed.size(), 2u);
    Bytes answer = OscMessage("/answer").serialise();
    for (size_t k = 0; k < owed.size(); ++k) {
        std::shared_ptr<TcpConnection> connection = Address::findConnection(owed[k]->get());
        ASSERT_TRUE(connection) << "connection " << 1 + 2 * k;
        EXPECT_EQ(connection->send(answer), 0);
        EXPECT_EQ(readBytes(open[1 + 2 * k], answer.size() + 4), framed(answer)) << "connection " << 1 + 2 * k;
    }
    // The client that did not read gets its queued replies once it does.
    EXPECT_EQ(readBytes(open[0], floodReply.size() + 4), framed(floodReply));
    for (int fd : open) {
        ::close(fd);
    }
}

// When every connection is owed a reply (one to come for a client still
// sending or one that has finished sending, or replies queued for a client
// that does not read), none gives way: the new connection is closed at once
// with a warning, and one more fits again once one has gone.
TEST_F(TcpListenerTest, ConnectionsWithWorkUnderWayKeepTheirSlots) {
    // Every third still sends with a reply to come, every third has
    // finished sending with one to come, every third has replies queued.
    queueRepliesToFloods();
    std::vector<int> open = fillEverySlot([](size_t i) { return i % 3 == 2 ? "/flood" : "/hold"; });
    ASSERT_EQ(open.size(), TcpListener::kMaxConnections);
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(std::count(floodsQueued.begin(), floodsQueued.end(), true),
                  static_cast<std::ptrdiff_t>(TcpListener::kMaxConnections / 3))
            << "a flooded connection queued nothing";
    }
    for (size_t i = 1; i < open.size(); i += 3) {
        ::shutdown(open[i], SHUT_WR);
    }
    std::this_thread::sleep_for(100ms);
    int extra = connectTcp(port);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(endedByListener(extra, 2000ms));
    EXPECT_TRUE(log.waitFor("closed: 256 connections are open, the most the server takes.", 2s));
    EXPECT_FALSE(log.contains("to make room for"));
    ::close(extra);

    // The first client leaves, and the reply it was owed is given up.
    ::close(open.front());
    open.erase(open.begin());
    {
        std::lock_guard<std::mutex> guard(lock);
        held.erase(held.begin());
    }
    // The listener notices the end on its next turn; then a new one is kept.
    bool kept = false;
    for (int attempt = 0; attempt < 50 && !kept; ++attempt) {
        int fd = connectTcp(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, framed(OscMessage("/again").serialise())));
        kept = waitForMessages(TcpListener::kMaxConnections + 1, 100ms);
        if (kept) {
            open.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    EXPECT_TRUE(kept);
    for (int fd : open) {
        ::close(fd);
    }
}

// A client that ends its sending half still gets the replies of the
// requests it made: the connection stays open while an Address copy holds
// it, and closes once the last copy has gone.
TEST_F(TcpListenerTest, RepliesReachAClientThatEndedItsSendingHalf) {
    std::mutex keptLock;
    std::shared_ptr<Address> kept;
    reply = [&](lo_address source, TcpConnection&) {
        std::lock_guard<std::mutex> guard(keptLock);
        kept = std::make_shared<Address>(source);
    };
    OscClient client(OscClient::Transport::kTcp);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(OscMessage("/later")));
    ASSERT_TRUE(waitForMessages(1));
    client.shutdownSending();
    std::this_thread::sleep_for(100ms);

    std::shared_ptr<TcpConnection> connection;
    {
        std::lock_guard<std::mutex> guard(keptLock);
        ASSERT_TRUE(kept);
        connection = Address::findConnection(kept->get());
    }
    ASSERT_TRUE(connection);
    Bytes frame = OscMessage("/answer").addInt(42).serialise();
    EXPECT_EQ(connection->send(frame), 0);
    std::optional<OscMessage> answer = client.receive(2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->path, "/answer");

    // With the last copy gone the listener closes its side: from then on
    // replies are dropped.
    {
        std::lock_guard<std::mutex> guard(keptLock);
        kept.reset();
    }
    int result = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         result != ENOTCONN && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        result = connection->send(frame);
    }
    EXPECT_EQ(result, ENOTCONN);
}

}  // namespace
}  // namespace vyn::osc
