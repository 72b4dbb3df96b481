#ifndef SRC_OSC_PACKETREADER_H_
#define SRC_OSC_PACKETREADER_H_

#include <lo/lo.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vyn::osc {

// Hands each message of an OSC packet received whole (a message, or a
// bundle of messages and bundles) to a handler, exactly as the UDP listener
// does with a datagram: the packet goes through liblo's own dispatch, on a
// liblo server of its own, so bundles are checked and unpacked, and what is
// refused is reported to the error handler, the same way for the same bytes
// on both transports. Bundles are handled on arrival whatever their time
// tag, as on the UDP listener.
class PacketReader {
public:
    using MessageHandler =
        std::function<void(const char* path, int32_t argc, lo_arg** argv, const char* types, lo_address source)>;

    PacketReader(MessageHandler handler, lo_err_handler errorHandler);
    ~PacketReader();
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    // Makes the liblo server. False after reporting the failure to the error
    // handler.
    bool create();
    // Safe twice or before create.
    void destroy();

    // Hands every message of the packet to the handler, in order, with source
    // as its sender. One thread at a time.
    void read(uint8_t* packet, size_t size, lo_address source);

private:
    static int handleMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message message,
                             void* userData);

    const MessageHandler handler;
    const lo_err_handler errorHandler;
    lo_server server = nullptr;
    lo_address source = nullptr;  // the sender of the packet being read
};

}  // namespace vyn::osc

#endif  // SRC_OSC_PACKETREADER_H_
