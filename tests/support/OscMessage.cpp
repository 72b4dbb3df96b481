/*
 * Converts OSC messages to and from their wire bytes. A message is an address plus an ordered
 * argument list; encoding writes the address, the tags and then the argument data, and decoding
 * walks the same layout with a bounds-checked cursor, letting the tag string decide what to read
 * next. Items take up multiples of four bytes, and both directions must keep the same padding
 * rules or the cursor loses its place. Decoding is all or nothing: a short, unknown or surplus
 * part rejects the packet.
 */
#include "support/OscMessage.h"

#include <cstring>

namespace vyn::test {
namespace {

// A length that is already a multiple of four gets four zeros: "abc" takes 4 bytes, "/abc" takes
// 8.
void putPadded(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    // At least one terminating zero, then up to a multiple of four.
    size_t zeros = 4 - text.size() % 4;
    out.insert(out.end(), zeros, 0);
}

void putBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Cursor over bytes it does not own, so they must outlive it. position stays at or below size,
// which keeps size - position from wrapping around. A failed read may leave the output or the
// position partly advanced, so the caller stops at the first failure.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}

    bool string(std::string& text) {
        const void* zero = position < size ? std::memchr(data + position, 0, size - position) : nullptr;
        if (zero == nullptr) {
            return false;
        }
        size_t length = static_cast<const uint8_t*>(zero) - (data + position);
        text.assign(reinterpret_cast<const char*>(data + position), length);
        // Covers the text, its zero and the padding: length 3 skips 4 bytes, length 4 skips 8.
        // Fails when the padding is cut off.
        return skip((length / 4 + 1) * 4);
    }

    bool bigEndian32(uint32_t& value) {
        if (size - position < 4) {
            return false;
        }
        value = 0;
        for (int k = 0; k < 4; ++k) {
            value = (value << 8) | data[position + k];
        }
        position += 4;
        return true;
    }

    bool bigEndian64(uint64_t& value) {
        uint32_t high = 0;
        uint32_t low = 0;
        if (!bigEndian32(high) || !bigEndian32(low)) {
            return false;
        }
        value = (static_cast<uint64_t>(high) << 32) | low;
        return true;
    }

    bool bytes(std::vector<uint8_t>& out, size_t count) {
        if (size - position < count) {
            return false;
        }
        out.assign(data + position, data + position + count);
        // Rounds up to four with no terminator: 5 bytes skip 8, 4 skip 4.
        return skip((count + 3) / 4 * 4);
    }

    bool atEnd() const { return position == size; }

private:
    bool skip(size_t count) {
        if (size - position < count) {
            return false;
        }
        position += count;
        return true;
    }

    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

}  // namespace

// Like the other adders, appends one argument, so call order is wire order, and returns the
// message so that calls chain.
OscMessage& OscMessage::addInt(int32_t value) {
    OscArgument argument;
    argument.tag = 'i';
    argument.i = value;
    arguments.push_back(std::move(argument));
    return *this;
}

OscMessage& OscMessage::addFloat(float value) {
    OscArgument argument;
    argument.tag = 'f';
    argument.f = value;
    arguments.push_back(std::move(argument));
    return *this;
}

OscMessage& OscMessage::addDouble(double value) {
    OscArgument argument;
    argument.tag = 'd';
    argument.d = value;
    arguments.push_back(std::move(argument));
    return *this;
}

OscMessage& OscMessage::addString(std::string value) {
    OscArgument argument;
    argument.tag = 's';
    argument.s = std::move(value);
    arguments.push_back(std::move(argument));
    return *this;
}

OscMessage& OscMessage::addBlob(std::vector<uint8_t> value) {
    OscArgument argument;
    argument.tag = 'b';
    argument.b = std::move(value);
    arguments.push_back(std::move(argument));
    return *this;
}

// The tag itself is the value, so no field is set.
OscMessage& OscMessage::addBool(bool value) {
    OscArgument argument;
    argument.tag = value ? 'T' : 'F';
    arguments.push_back(std::move(argument));
    return *this;
}

std::string OscMessage::types() const {
    std::string tags;
    for (const OscArgument& argument : arguments) {
        tags += argument.tag;
    }
    return tags;
}

std::vector<uint8_t> OscMessage::serialise() const {
    std::vector<uint8_t> out;
    putPadded(out, path);
    // With no arguments this is a lone comma, still padded to four bytes.
    putPadded(out, "," + types());
    for (const OscArgument& argument : arguments) {
        switch (argument.tag) {
            case 'i':
                putBigEndian32(out, static_cast<uint32_t>(argument.i));
                break;
            case 'f': {
                uint32_t bits = 0;
                // Copies the bit pattern, as converting the number would lose its fraction: 1.0
                // goes out as 3F 80 00 00.
                std::memcpy(&bits, &argument.f, 4);
                putBigEndian32(out, bits);
                break;
            }
            case 'd': {
                uint64_t bits = 0;
                std::memcpy(&bits, &argument.d, 8);
                putBigEndian32(out, static_cast<uint32_t>(bits >> 32));
                putBigEndian32(out, static_cast<uint32_t>(bits));
                break;
            }
            case 's':
                putPadded(out, argument.s);
                break;
            case 'b':
                // The size leaves out the padding, so a reader can tell data from filler. 5 bytes
                // get 3 zeros and 4 get none, unlike a string, which needs its terminator.
                putBigEndian32(out, static_cast<uint32_t>(argument.b.size()));
                out.insert(out.end(), argument.b.begin(), argument.b.end());
                out.insert(out.end(), (4 - argument.b.size() % 4) % 4, 0);
                break;
            default:
                break;
        }
    }
    return out;
}

std::optional<OscMessage> OscMessage::parse(const uint8_t* data, size_t size) {
    Reader reader(data, size);
    OscMessage message;
    std::string tags;
    // The leading slash also turns away bundles, which start with #bundle.
    if (!reader.string(message.path) || message.path.empty() || message.path[0] != '/' || !reader.string(tags) ||
        tags.empty() || tags[0] != ',') {
        return std::nullopt;
    }
    for (size_t k = 1; k < tags.size(); ++k) {
        OscArgument argument;
        argument.tag = tags[k];
        uint32_t word = 0;
        uint64_t wide = 0;
        bool ok = true;
        switch (argument.tag) {
            case 'i':
                ok = reader.bigEndian32(word);
                argument.i = static_cast<int32_t>(word);
                break;
            case 'f':
                ok = reader.bigEndian32(word);
                std::memcpy(&argument.f, &word, 4);
                break;
            case 'd':
                ok = reader.bigEndian64(wide);
                std::memcpy(&argument.d, &wide, 8);
                break;
            case 's':
                ok = reader.string(argument.s);
                break;
            case 'b':
                // The size comes from the packet, so bytes checks it against what is left before
                // copying.
                ok = reader.bigEndian32(word) && reader.bytes(argument.b, word);
                break;
            case 'T':
            case 'F':
                break;
            default:
                // An unknown tag has an unknown data size, so later arguments could not be
                // located.
                ok = false;
                break;
        }
        if (!ok) {
            return std::nullopt;
        }
        message.arguments.push_back(std::move(argument));
    }
    // Bytes left over mean that the tags and the data disagree.
    if (!reader.atEnd()) {
        return std::nullopt;
    }
    return message;
}

}  // namespace vyn::test
