// The dispatcher's TCP listener on its own, with real sockets: the framing
// (frames cut anywhere, empty frames, frames too long), bundles, the sender
// address it hands out, the cap on open connections, and replies that wait
// for a client that ends its sending half.

#include "osc/TcpListener.h"

#include "osc/Address.h"
#include "osc/TcpConnection.h"
#include "support/LogCapture.h"
#include "support/OscClient.h"
#include "support/OscMessage.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    timeval timeout = {0, static_cast<suseconds_t>(within.count() * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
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

    void TearDown() override { listener->destroy(); }

    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [&] { return received.size() >= count; });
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
};

// Messages cut at every byte, empty frames between them, and bundles nested
// inside bundles all reach the handler whole and in order, with a sender
// address attached to the connection.
TEST_F(TcpListenerTest, FramesCutAnywhereAndNestedBundlesArriveInOrder) {
    Bytes stream;
    Bytes empty;
    putBigEndian32(empty, 0);
    stream.insert(stream.end(), empty.begin(), empty.end());
    Bytes first = framed(OscMessage("/one").addInt(1).addString("x").serialise());
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), empty.begin(), empty.end());
    Bytes nested = bundle({OscMessage("/two").serialise(),
                           bundle({OscMessage("/three").addFloat(3.0f).serialise(), bundle({})}),
                           OscMessage("/four").addBlob(Bytes(5, 4)).serialise()});
    Bytes second = framed(nested);
    stream.insert(stream.end(), second.begin(), second.end());
    Bytes last = framed(OscMessage("/five").serialise());
    stream.insert(stream.end(), last.begin(), last.end());

    int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    // Each byte its own segment, so that the listener reads the frames in
    // pieces.
    int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    for (uint8_t byte : stream) {
        ASSERT_TRUE(writeAll(fd, Bytes{byte}));
        std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(waitForMessages(5));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/one", "/two", "/three", "/four", "/five"}));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(received[0].types, "is");
        EXPECT_EQ(received[2].types, "f");
        EXPECT_EQ(received[3].types, "b");
        for (const Received& message : received) {
            EXPECT_TRUE(message.attached) << message.path;
            EXPECT_EQ(message.host, "127.0.0.1");
        }
    }
    ::close(fd);
}

// Packets that are no message, and bundles whose element sizes lie, go to
// the error handler in liblo's form; what came before them is still handled,
// and the connection goes on.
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
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/before", "/after"}));
    std::lock_guard<std::mutex> guard(errorsLock);
    EXPECT_EQ(errors, (std::vector<std::string>{std::to_string(LO_ETERM) + " Invalid message path (none)",
                                                std::to_string(LO_EBADTYPE) + " Invalid message received /bad",
                                                std::to_string(LO_EINVALIDBUND) +
                                                    " Invalid bundle element received (none)"}));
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
    putBigEndian32(header, TcpListener::kMaxFrameSize + 1);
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

// The listener keeps at most kMaxConnections open: the next is closed at
// once with a warning, and one more fits again once one has gone.
TEST_F(TcpListenerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    std::vector<int> open;
    for (size_t i = 0; i < TcpListener::kMaxConnections; ++i) {
        int fd = connectTcp(port);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
    }
    // One message on the last proves every earlier one has been accepted.
    ASSERT_TRUE(writeAll(open.back(), framed(OscMessage("/last").serialise())));
    ASSERT_TRUE(waitForMessages(1));
    int extra = connectTcp(port);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(endedByListener(extra, 2000ms));
    EXPECT_TRUE(log.waitFor("connections are open, the most the server takes.", 2s));
    ::close(extra);

    ::close(open.front());
    open.erase(open.begin());
    // The listener notices the end on its next turn; then a new one is kept.
    bool kept = false;
    for (int attempt = 0; attempt < 50 && !kept; ++attempt) {
        int fd = connectTcp(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, framed(OscMessage("/again").serialise())));
        kept = waitForMessages(2, 100ms);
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
    Bytes frame = framed(OscMessage("/answer").addInt(42).serialise());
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
