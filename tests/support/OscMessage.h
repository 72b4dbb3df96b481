#ifndef TESTS_SUPPORT_OSCMESSAGE_H_
#define TESTS_SUPPORT_OSCMESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyn::test {

// One OSC argument: tag is i, f, d, s, b, T or F and picks the field in use.
struct OscArgument {
    char tag = 'i';
    int32_t i = 0;
    float f = 0.0f;
    double d = 0.0;
    std::string s;
    std::vector<uint8_t> b;
};

// An OSC message encoded and decoded here, independently of the server's OSC
// library, so that tests see the wire format a real client sends.
class OscMessage {
public:
    OscMessage() = default;
    explicit OscMessage(std::string path) : path(std::move(path)) {}

    OscMessage& addInt(int32_t value);
    OscMessage& addFloat(float value);
    OscMessage& addDouble(double value);
    OscMessage& addString(std::string value);
    OscMessage& addBlob(std::vector<uint8_t> value);
    // A completion message: the whole message serialised into a blob.
    OscMessage& addBlob(const OscMessage& message) { return addBlob(message.serialise()); }
    // T for true, F for false.
    OscMessage& addBool(bool value);

    // The type tags without the leading comma.
    std::string types() const;

    // The OSC packet: padded address, padded ",tags", big-endian arguments.
    std::vector<uint8_t> serialise() const;

    // Decodes one packet; nullopt when it is no well-formed message of the
    // tags above.
    static std::optional<OscMessage> parse(const uint8_t* data, size_t size);

    std::string path;
    std::vector<OscArgument> arguments;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_OSCMESSAGE_H_
