#include "osc/commands/Echo.h"

#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <string>

namespace vyn::osc::commands {

void Echo::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    if (argc < 1 || types[0] != 'b') {
        spdlog::error("OSC Echo missing/incorrect blob message argument.");
        return;
    }
    lo_blob blob = argumentBlob(argv[0]);
    uint32_t size = lo_blob_datasize(blob);
    if (size == 0) {
        spdlog::error("OSC Echo got empty blob message argument.");
        return;
    }
    // liblo copies the bytes into the message it makes, and checks that they
    // begin with a terminated address string, which names the echo.
    int result = 0;
    lo_message echoed = lo_message_deserialise(lo_blob_dataptr(blob), size, &result);
    if (echoed == nullptr) {
        spdlog::error("OSC Echo failed to deserialize blob message argument.");
        return;
    }
    std::string path(static_cast<const char*>(lo_blob_dataptr(blob)));
    dispatcher->respond(address, path.c_str(), echoed);
}

}  // namespace vyn::osc::commands
