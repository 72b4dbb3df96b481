#include "osc/TcpFraming.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace vyn::osc {
namespace {

uint32_t bigEndian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool isSlipSpecial(uint8_t byte) {
    return byte == TcpFraming::kEnd || byte == TcpFraming::kEsc;
}

}  // namespace

TcpFraming::TcpFraming(std::string peerName) : peerName(std::move(peerName)) {}

TcpFraming::Kind TcpFraming::kindOf(uint8_t firstByte) {
    return firstByte == kEnd || firstByte == '/' || firstByte == '#' ? Kind::kSlip : Kind::kLength;
}

bool TcpFraming::feed(uint8_t* data, size_t size, const PacketHandler& handler) {
    if (size == 0) {
        return true;
    }
    if (framing == Kind::kUndecided) {
        framing = kindOf(data[0]);
    }
    return framing == Kind::kSlip ? feedSlip(data, size, handler) : feedLengths(data, size, handler);
}

bool TcpFraming::feedLengths(uint8_t* data, size_t size, const PacketHandler& handler) {
    // A packet begun in an earlier read is completed in pending first.
    if (!pending.empty()) {
        if (pending.size() < kLengthSize) {
            size_t take = std::min(kLengthSize - pending.size(), size);
            pending.insert(pending.end(), data, data + take);
            data += take;
            size -= take;
            if (pending.size() < kLengthSize) {
                return true;
            }
        }
        const uint32_t length = bigEndian32(pending.data());
        if (length > kMaxPacketSize) {
            reportTooLong(length);
            return false;
        }
        size_t take = std::min(kLengthSize + length - pending.size(), size);
        pending.insert(pending.end(), data, data + take);
        data += take;
        size -= take;
        if (pending.size() < kLengthSize + length) {
            return true;
        }
        bool go = length == 0 || handler(pending.data() + kLengthSize, length);
        pending.clear();
        if (!go) {
            return false;
        }
    }
    // The packets whole in this read are handed out where they lie.
    while (size >= kLengthSize) {
        const uint32_t length = bigEndian32(data);
        if (length > kMaxPacketSize) {
            // Refused before its bytes arrive: the stream cannot be followed
            // past a packet it will not take.
            reportTooLong(length);
            return false;
        }
        if (size - kLengthSize < length) {
            break;
        }
        if (length > 0 && !handler(data + kLengthSize, length)) {
            return false;
        }
        data += kLengthSize + length;
        size -= kLengthSize + length;
    }
    pending.assign(data, data + size);
    return true;
}

bool TcpFraming::feedSlip(uint8_t* data, size_t size, const PacketHandler& handler) {
    uint8_t* at = data;
    uint8_t* const end = data + size;
    while (at < end) {
        if (dropping) {
            at = std::find(at, end, kEnd);
            if (at == end) {
                break;
            }
            ++at;
            dropping = false;
            continue;
        }
        if (escaping) {
            // The follower of an ESC may come in a later read than the ESC.
            escaping = false;
            const uint8_t follower = *at++;
            if (follower != kEscEnd && follower != kEscEsc) {
                spdlog::error("OSC TCP client {} sent a SLIP packet with the byte 0x{:02x} after an escape, which "
                              "only 0x{:02x} or 0x{:02x} may follow; dropping the packet.",
                              peerName, follower, kEscEnd, kEscEsc);
                pending.clear();
                // An END right after the escape ends the broken packet itself.
                dropping = follower != kEnd;
                continue;
            }
            pending.push_back(follower == kEscEnd ? kEnd : kEsc);
        } else {
            uint8_t* special = std::find_if(at, end, isSlipSpecial);
            pending.insert(pending.end(), at, special);
            at = special;
        }
        if (pending.size() > kMaxPacketSize) {
            reportTooLong(pending.size());
            return false;
        }
        if (at == end || !isSlipSpecial(*at)) {
            continue;
        }
        if (*at++ == kEsc) {
            escaping = true;
        } else if (!pending.empty()) {
            const bool go = handler(pending.data(), pending.size());
            pending.clear();
            if (!go) {
                return false;
            }
        }
    }
    return true;
}

void TcpFraming::reportTooLong(size_t size) const {
    spdlog::error("OSC TCP client {} sent a frame of {} bytes, more than the {} a message may have; closing the "
                  "connection.",
                  peerName, size, kMaxPacketSize);
}

std::vector<uint8_t> TcpFraming::frame(Kind kind, std::vector<uint8_t> message) {
    if (kind != Kind::kSlip) {
        const auto length = static_cast<uint32_t>(message.size());
        const uint8_t header[kLengthSize] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        message.insert(message.begin(), header, header + kLengthSize);
        return message;
    }
    const auto specials = static_cast<size_t>(std::count_if(message.begin(), message.end(), isSlipSpecial));
    std::vector<uint8_t> framed;
    framed.reserve(message.size() + specials + 2);
    framed.push_back(kEnd);
    for (uint8_t byte : message) {
        if (byte == kEnd) {
            framed.push_back(kEsc);
            framed.push_back(kEscEnd);
        } else if (byte == kEsc) {
            framed.push_back(kEsc);
            framed.push_back(kEscEsc);
        } else {
            framed.push_back(byte);
        }
    }
    framed.push_back(kEnd);
    return framed;
}

}  // namespace vyn::osc
