// The framing of a TCP stream on its own: both kinds decoded from streams cut
// at every byte and in larger pieces, SLIP's escapes, empty and broken
// packets, packets too long, and replies framed for either kind.

#include "osc/TcpFraming.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::osc {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = TcpFraming::Kind;
constexpr uint8_t END = TcpFraming::kEnd;
constexpr uint8_t ESC = TcpFraming::kEsc;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes length(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

struct Decoded {
    std::vector<Bytes> packets;
    bool open = true;
    size_t errors = 0;
};

// Feeds stream in pieces of at most piece bytes (0: all at once) to a fresh
// framing.
Decoded decode(const Bytes& stream, size_t piece) {
    test::LogCapture log;
    TcpFraming framing("127.0.0.1:9");
    Decoded result;
    Bytes copy = stream;
    size_t step = piece == 0 ? copy.size() : piece;
    for (size_t at = 0; at < copy.size() && result.open; at += step) {
        size_t size = std::min(step, copy.size() - at);
        result.open = framing.feed(copy.data() + at, size, [&](uint8_t* packet, size_t n) {
            result.packets.emplace_back(packet, packet + n);
            return true;
        });
    }
    for (const test::LogCapture::Line& line : log.lines()) {
        result.errors += line.level == spdlog::level::err ? 1 : 0;
    }
    return result;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> packets;
    size_t errors;
};

// Each stream gives the same packets and error lines whether it comes whole,
// a byte per read (an ESC and its follower in reads of their own) or in odd
// pieces; empty packets are skipped, and a broken escape drops only its
// packet.
TEST(TcpFramingTest, BothKindsDecodeAlikeHoweverTheStreamIsCut) {
    const Bytes a = text("/a") + Bytes{0, 0, ',', 0, 0, 0};
    const Bytes b = text("/b") + Bytes{0, 0, ',', 'i', 0, 0, 0, 0, 0, 7};
    const Bytes bundle = text("#bundle") + Bytes(9, 0) + Bytes{1};
    const std::vector<StreamCase> cases = {
        {"lengths with an empty one between", length(8) + a + length(0) + length(12) + b, {a, b}, 0},
        {"SLIP, END on both sides, empty packets between", Bytes{END} + a + Bytes{END, END, END} + b + Bytes{END},
         {a, b}, 0},
        {"SLIP, END only after, from '/'", a + Bytes{END} + b + Bytes{END}, {a, b}, 0},
        {"SLIP, a bundle first, from '#'", bundle + Bytes{END} + a + Bytes{END}, {bundle, a}, 0},
        {"SLIP escapes of END and ESC",
         Bytes{END, '/', 'x', ESC, TcpFraming::kEscEnd, ESC, TcpFraming::kEscEsc, 'y', END},
         {Bytes{'/', 'x', END, ESC, 'y'}},
         0},
        {"SLIP broken escape inside a packet", Bytes{END} + a + Bytes{END, '/', 'q', ESC, 'A', 'z', END} + b + Bytes{END},
         {a, b}, 1},
        {"SLIP broken escape right before END", Bytes{END, '/', 'q', ESC, END} + b + Bytes{END}, {b}, 1},
        {"SLIP packet not ended yet", Bytes{END} + a + Bytes{END, '/', 'n'}, {a}, 0},
    };
    for (const StreamCase& c : cases) {
        for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
            Decoded decoded = decode(c.stream, piece);
            EXPECT_TRUE(decoded.open) << c.name << ", pieces of " << piece;
            EXPECT_EQ(decoded.packets, c.packets) << c.name << ", pieces of " << piece;
            EXPECT_EQ(decoded.errors, c.errors) << c.name << ", pieces of " << piece;
        }
    }
}

// The first byte decides: END, '/' and '#' can start no length the server
// takes; every other byte starts a length.
TEST(TcpFramingTest, TheFirstByteDecidesTheKind) {
    for (uint8_t slip : {END, uint8_t{'/'}, uint8_t{'#'}}) {
        EXPECT_EQ(TcpFraming::kindOf(slip), Kind::kSlip) << int{slip};
    }
    for (uint8_t other : {uint8_t{0}, uint8_t{1}, uint8_t{0x7f}, ESC, uint8_t{0xff}, uint8_t{'v'}}) {
        EXPECT_EQ(TcpFraming::kindOf(other), Kind::kLength) << int{other};
    }
    TcpFraming framing("127.0.0.1:9");
    EXPECT_EQ(framing.kind(), Kind::kUndecided);
    Bytes slip = {'/', 'x'};
    framing.feed(slip.data(), slip.size(), [](uint8_t*, size_t) { return true; });
    EXPECT_EQ(framing.kind(), Kind::kSlip);
    // Once decided, a later END is no new decision.
    Bytes lengthLike = length(0);
    framing.feed(lengthLike.data(), lengthLike.size(), [](uint8_t*, size_t) { return true; });
    EXPECT_EQ(framing.kind(), Kind::kSlip);
}

// A packet of the largest size is taken, one byte more ends the stream with
// the error line, for both kinds; a length is refused before its bytes come.
TEST(TcpFramingTest, PacketsLongerThanTheLargestEndTheStream) {
    const size_t largest = TcpFraming::kMaxPacketSize;
    const Bytes body(largest, 'x');
    Bytes slipBody = Bytes{'/'} + Bytes(largest - 1, 'x');
    for (size_t piece : {size_t{0}, size_t{8192}}) {
        Decoded lengths = decode(length(largest) + body + length(largest + 1), piece);
        EXPECT_EQ(lengths.packets.size(), 1u);
        EXPECT_FALSE(lengths.open);
        Decoded slip = decode(slipBody + Bytes{END} + slipBody + Bytes{'y', END}, piece);
        EXPECT_EQ(slip.packets.size(), 1u);
        EXPECT_FALSE(slip.open);
    }
    test::LogCapture log;
    TcpFraming framing("127.0.0.1:9");
    Bytes header = length(0xffffffffu);
    EXPECT_FALSE(framing.feed(header.data(), header.size(), [](uint8_t*, size_t) { return true; }));
    EXPECT_EQ(log.count(spdlog::level::err, "OSC TCP client 127.0.0.1:9 sent a frame of 4294967295 bytes, more than "
                                            "the 65535 a message may have; closing the connection."),
              1u);
}

// A handler that says stop ends the stream: nothing after that packet is
// handed out.
TEST(TcpFramingTest, AHandlerThatStopsEndsTheStream) {
    for (Bytes stream : {length(2) + text("/a") + length(2) + text("/b"), text("/a") + Bytes{END, '/', 'b', END}}) {
        TcpFraming framing("127.0.0.1:9");
        int handed = 0;
        EXPECT_FALSE(framing.feed(stream.data(), stream.size(), [&](uint8_t*, size_t) {
            ++handed;
            return false;
        }));
        EXPECT_EQ(handed, 1);
    }
}

// Replies are framed for the client's kind: SLIP escapes END and ESC and
// puts END on both sides, so a decoder gives the message back; a length goes
// in front, in place when the message has room for it.
TEST(TcpFramingTest, RepliesAreFramedForTheirKind) {
    const Bytes message = {'/', 'r', END, ESC, 0, END, 'z', 0};
    Bytes slip = TcpFraming::frame(Kind::kSlip, message);
    EXPECT_EQ(slip, (Bytes{END, '/', 'r', ESC, TcpFraming::kEscEnd, ESC, TcpFraming::kEscEsc, 0, ESC,
                           TcpFraming::kEscEnd, 'z', 0, END}));
    Decoded back = decode(slip, 1);
    EXPECT_EQ(back.packets, std::vector<Bytes>{message});

    for (Kind kind : {Kind::kLength, Kind::kUndecided}) {
        Bytes roomy;
        roomy.reserve(message.size() + TcpFraming::kLengthSize);
        roomy = message;
        const uint8_t* storage = roomy.data();
        Bytes framed = TcpFraming::frame(kind, std::move(roomy));
        EXPECT_EQ(framed, length(static_cast<uint32_t>(message.size())) + message);
        EXPECT_EQ(framed.data(), storage) << "the length was not put in place";
    }
}

}  // namespace
}  // namespace vyn::osc
