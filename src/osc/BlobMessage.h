#ifndef SRC_OSC_BLOBMESSAGE_H_
#define SRC_OSC_BLOBMESSAGE_H_

#include <lo/lo.h>

#include <cstdint>
#include <memory>

namespace vyn::osc {

// A completion message: a whole OSC message serialised into a blob argument
// of a request, run by the dispatcher as if the request's sender had sent it
// once the request's work is done. Always held by a shared reference, so the
// completion that runs it keeps it alive after the request is gone.
class BlobMessage {
public:
    BlobMessage() = default;
    ~BlobMessage();
    BlobMessage(const BlobMessage&) = delete;
    BlobMessage& operator=(const BlobMessage&) = delete;

    // Copies the blob's bytes and parses them as one OSC message. False for a
    // blob of zero bytes or bytes that are no OSC message.
    bool extract(lo_blob blob);

    // The copied bytes; after a successful extract they begin with the
    // embedded message's address, a terminated string that serves as its path.
    const char* data() const { return reinterpret_cast<const char*>(bytes.get()); }
    lo_message message() const { return parsed; }

private:
    // The accessors own the plain names data and message.
    std::unique_ptr<uint8_t[]> bytes;
    int32_t size = 0;
    lo_message parsed = nullptr;
};

}  // namespace vyn::osc

#endif  // SRC_OSC_BLOBMESSAGE_H_
