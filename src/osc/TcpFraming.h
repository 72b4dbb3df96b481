#ifndef SRC_OSC_TCPFRAMING_H_
#define SRC_OSC_TCPFRAMING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vyn::osc {

// How the OSC packets of one TCP stream are told apart, both ways. OSC
// clients frame TCP in one of two ways:
// - by length: each packet follows its size as a 4-byte big-endian number;
// - by SLIP (RFC 1055, double-ended): an END byte before and after each
//   packet, and within it END written as ESC ESC_END and ESC as ESC ESC_ESC.
// The first byte received decides, once per connection. A SLIP stream starts
// with END, or with the first byte of a packet ('/' of a message, '#' of a
// bundle) when its client writes END only after packets; none of these can
// start the length of a packet the server takes, so everything else means
// lengths. Replies go back framed the way the client frames.
//
// The decoder is fed the bytes of each read as they come, cut anywhere, and
// hands out every packet it completes; it keeps only the bytes of the packet
// not yet complete.
class TcpFraming {
public:
    enum class Kind : uint8_t { kUndecided, kLength, kSlip };

    // The largest packet taken, the largest that liblo's UDP listener takes,
    // so that both transports take the same.
    static constexpr size_t kMaxPacketSize = 65535;
    // The bytes a length takes in front of its packet.
    static constexpr size_t kLengthSize = 4;

    static constexpr uint8_t kEnd = 0xc0;
    static constexpr uint8_t kEsc = 0xdb;
    static constexpr uint8_t kEscEnd = 0xdc;
    static constexpr uint8_t kEscEsc = 0xdd;

    // Gets each packet, which it may read and change but not keep; returns
    // false to stop the stream (its connection is ending).
    using PacketHandler = std::function<bool(uint8_t* packet, size_t size)>;

    // peerName names the client (host and port) in the log lines.
    explicit TcpFraming(std::string peerName);

    // Takes the bytes of one read and hands each packet they complete to
    // handler, in order (packets whole in data are handed out in place, so
    // data may be changed); empty packets are skipped. A SLIP packet with a
    // broken escape is dropped with an error line, and the stream goes on
    // after its END. Returns false once the stream cannot go on: a packet is
    // longer than kMaxPacketSize (after an error line; nothing after it can
    // be found again), or handler said stop.
    bool feed(uint8_t* data, size_t size, const PacketHandler& handler);

    Kind kind() const { return framing; }

    // The framing that a stream starting with byte uses.
    static Kind kindOf(uint8_t firstByte);

    // Frames message, serialised, for a stream of that kind (an undecided
    // one is sent lengths). Kept in place when it has room in its capacity
    // for a length.
    static std::vector<uint8_t> frame(Kind kind, std::vector<uint8_t> message);

private:
    bool feedLengths(uint8_t* data, size_t size, const PacketHandler& handler);
    bool feedSlip(uint8_t* data, size_t size, const PacketHandler& handler);
    // The error line for a packet that is too long.
    void reportTooLong(size_t size) const;

    const std::string peerName;
    Kind framing = Kind::kUndecided;
    // Length framing: the bytes of the length and packet not yet complete.
    // SLIP: the decoded bytes of the packet not yet ended.
    std::vector<uint8_t> pending;
    // SLIP: the last byte was ESC, whose follower has not come yet.
    bool escaping = false;
    // SLIP: the packet being received is dropped; bytes go nowhere until END.
    bool dropping = false;
};

}  // namespace vyn::osc

#endif  // SRC_OSC_TCPFRAMING_H_
