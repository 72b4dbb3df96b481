/*
 * Builds one reply while walking the arguments, four integers per image ID, and hands it to the
 * dispatcher only after the last one. With no arguments the loop adds nothing and an empty reply
 * still goes out.
 */
#include "osc/commands/ImageBufferQuery.h"

#include "comp/Compositor.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <cassert>

namespace vyn::osc::commands {

void ImageBufferQuery::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    assert(dispatcher->compositor && "the dispatcher needs the compositor for ib_query");
    lo_message reply = lo_message_new();
    for (int32_t i = 0; i < argc; ++i) {
        if (types[i] != 'i') {
            spdlog::error("OSC ImageBufferQuery expecting all integer imageID arguments.");
            // The reply has not reached respond() on this path, so it is freed here, along with
            // the answers already added.
            lo_message_free(reply);
            return;
        }
        int32_t imageID = argumentInt(argv[i]);
        // Preset because the reply is filled from these variables even when queryImage returns
        // false.
        int32_t size = 0;
        int32_t width = -1;
        int32_t height = -1;
        if (!dispatcher->compositor->queryImage(imageID, size, width, height)) {
            spdlog::warn("OSC imageBufferQuery got query for unknown imageID {}.", imageID);
        }
        lo_message_add_int32(reply, imageID);
        lo_message_add_int32(reply, size);
        lo_message_add_int32(reply, width);
        lo_message_add_int32(reply, height);
    }
    dispatcher->respond(address, "/vyn_ib_info", reply);
}

}  // namespace vyn::osc::commands
