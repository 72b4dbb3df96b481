#ifndef SRC_INFRA_CRASH_UUID_H_
#define SRC_INFRA_CRASH_UUID_H_

#include <array>
#include <string>

namespace vyn::infra::crash {

// A report's identity: 16 bytes, shown in the usual 36-character text form
// with lower-case hexadecimal digits (8-4-4-4-12).
class Uuid {
public:
    // The nil UUID (all zeros).
    Uuid();

    // A new random UUID.
    static Uuid generate();

    // Parses the 36-character text form (either case); false, leaving this
    // unchanged, for any other text.
    bool initializeFromString(const std::string& text);

    std::string toString() const;

    bool operator==(const Uuid& other) const { return bytes == other.bytes; }
    bool operator!=(const Uuid& other) const { return bytes != other.bytes; }

private:
    std::array<unsigned char, 16> bytes;
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_UUID_H_
