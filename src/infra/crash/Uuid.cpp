/*
 * Makes, parses and prints 16-byte identities through libuuid; parsing fills a local first, so
 * rejected text never reaches the held bytes.
 */
#include "infra/crash/Uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace vyn::infra::crash {

// The member array is passed where libuuid expects a uuid_t, so both must be 16 bytes.
static_assert(sizeof(uuid_t) == 16, "libuuid's uuid_t is 16 bytes");

Uuid::Uuid() { bytes.fill(0); }

Uuid Uuid::generate() {
    Uuid uuid;
    uuid_generate_random(uuid.bytes.data());
    return uuid;
}

bool Uuid::initializeFromString(const std::string& text) {
    // uuid_parse reads a C string: an embedded NUL would cut the text short.
    if (text.size() != 36 || std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return false;
    }
    uuid_t parsed;
    if (uuid_parse(text.c_str(), parsed) != 0) {
        return false;
    }
    std::memcpy(bytes.data(), parsed, bytes.size());
    return true;
}

std::string Uuid::toString() const {
    // 36 characters plus the NUL that libuuid writes, which the returned string leaves out.
    char text[37];
    uuid_unparse_lower(bytes.data(), text);
    return std::string(text, 36);
}

}  // namespace vyn::infra::crash
