#ifndef SRC_OSC_PACKET_H_
#define SRC_OSC_PACKET_H_

#include <lo/lo.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vyn::osc {

// Unpacks one OSC packet received whole (a message, or a bundle of messages
// and bundles) and hands each message to a handler, in order. Bundles are
// handled on arrival whatever their time tag, as the UDP listener does. A
// message that cannot be parsed, or a bundle element whose size does not fit,
// goes to the error handler in liblo's form (error number, text, path or
// null); the elements before it are still handled.
class Packet {
public:
    using MessageHandler =
        std::function<void(const char* path, int32_t argc, lo_arg** argv, const char* types, lo_address source)>;

    static void unpack(const uint8_t* data, size_t size, lo_address source, const MessageHandler& handler,
                       lo_err_handler errorHandler);
};

}  // namespace vyn::osc

#endif  // SRC_OSC_PACKET_H_
