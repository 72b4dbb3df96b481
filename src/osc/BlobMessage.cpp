/*
 * Holds a private copy of a blob together with the liblo message parsed from it, replacing both on
 * each extract.
 */
#include "osc/BlobMessage.h"

#include <cstring>

namespace vyn::osc {

BlobMessage::~BlobMessage() {
    if (parsed) {
        lo_message_free(parsed);
        parsed = nullptr;
    }
    bytes.reset();
}

bool BlobMessage::extract(lo_blob blob) {
    if (parsed) {
        lo_message_free(parsed);
        parsed = nullptr;
    }
    bytes.reset();
    size = blob != nullptr ? static_cast<int32_t>(lo_blob_datasize(blob)) : 0;
    // A size above 2147483647 turns negative in the cast and is refused here, like a null blob.
    if (size <= 0) {
        size = 0;
        return false;
    }
    bytes = std::make_unique<uint8_t[]>(size);
    std::memcpy(bytes.get(), lo_blob_dataptr(blob), size);
    int result = 0;
    parsed = lo_message_deserialise(bytes.get(), size, &result);
    return parsed != nullptr;
}

}  // namespace vyn::osc
