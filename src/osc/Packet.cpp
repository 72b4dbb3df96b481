#include "osc/Packet.h"

#include <cstring>
#include <vector>

namespace vyn::osc {
namespace {

constexpr char kBundleTag[] = "#bundle";  // with its terminator, 8 bytes
constexpr size_t kBundleHeader = 16;      // the tag and the 8-byte time tag

uint32_t bigEndian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool isBundle(const uint8_t* data, size_t size) {
    return size >= sizeof(kBundleTag) && std::memcmp(data, kBundleTag, sizeof(kBundleTag)) == 0;
}

// The message's path when the packet begins with a terminated, padded string
// inside it; null otherwise.
const char* pathOf(const uint8_t* data, size_t size) {
    const void* end = std::memchr(data, '\0', size);
    if (end == nullptr) {
        return nullptr;
    }
    size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - data);
    size_t padded = (length + 4) & ~size_t{3};
    return padded <= size ? reinterpret_cast<const char*>(data) : nullptr;
}

void unpackMessage(const uint8_t* data, size_t size, lo_address source, const Packet::MessageHandler& handler,
                   lo_err_handler errorHandler) {
    const char* path = pathOf(data, size);
    if (path == nullptr) {
        errorHandler(LO_ETERM, "Invalid message path", nullptr);
        return;
    }
    int result = 0;
    // liblo parses a copy of its own, so the packet stays untouched.
    lo_message message = lo_message_deserialise(const_cast<uint8_t*>(data), size, &result);
    if (message == nullptr) {
        errorHandler(result, "Invalid message received", path);
        return;
    }
    handler(path, lo_message_get_argc(message), lo_message_get_argv(message), lo_message_get_types(message),
            source);
    lo_message_free(message);
}

}  // namespace

void Packet::unpack(const uint8_t* data, size_t size, lo_address source, const MessageHandler& handler,
                    lo_err_handler errorHandler) {
    // Nested bundles are walked with a stack of their unread spans, not by
    // recursion: a packet of 64 KiB can nest some three thousand deep.
    struct Span {
        const uint8_t* next;
        const uint8_t* end;
    };
    if (!isBundle(data, size)) {
        unpackMessage(data, size, source, handler, errorHandler);
        return;
    }
    if (size < kBundleHeader) {
        errorHandler(LO_EINVALIDBUND, "Invalid bundle received", nullptr);
        return;
    }
    std::vector<Span> open{{data + kBundleHeader, data + size}};
    while (!open.empty()) {
        Span& span = open.back();
        if (span.next == span.end) {
            open.pop_back();
            continue;
        }
        size_t left = static_cast<size_t>(span.end - span.next);
        uint32_t length = left >= 4 ? bigEndian32(span.next) : 0;
        if (left < 4 || length == 0 || length > left - 4) {
            // Nothing after a lying size can be found again.
            errorHandler(LO_EINVALIDBUND, "Invalid bundle element received", nullptr);
            return;
        }
        const uint8_t* element = span.next + 4;
        span.next = element + length;
        if (isBundle(element, length)) {
            if (length < kBundleHeader) {
                errorHandler(LO_EINVALIDBUND, "Invalid bundle received", nullptr);
                return;
            }
            // span is not used after this: push_back may move it.
            open.push_back({element + kBundleHeader, element + length});
        } else {
            unpackMessage(element, length, source, handler, errorHandler);
        }
    }
}

}  // namespace vyn::osc
