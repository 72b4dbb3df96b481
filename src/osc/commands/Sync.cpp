/*
 * Hands the job runner a callback that sends the ID back, so the calling thread returns without
 * waiting for the jobs.
 */
#include "osc/commands/Sync.h"

#include "comp/Async.h"
#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <memory>

namespace vyn::osc::commands {

void Sync::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    if (argc < 1 || types[0] != 'i') {
        spdlog::error("OSC Sync got missing or non-integer argument");
        return;
    }
    assert(dispatcher->async && "the dispatcher needs the job runner for sync");
    int32_t syncID = argumentInt(argv[0]);
    // Copied now because the callback runs later, on another thread, when address may no longer be
    // valid.
    auto origin = std::make_shared<Address>(address);
    // Captured in place of this, so the callback depends on the dispatcher and not on the command
    // object.
    Dispatcher* owner = dispatcher;
    // Runs on the job runner's sync watcher once it has seen the runner idle.
    dispatcher->async->sync([owner, origin, syncID] {
        lo_message reply = lo_message_new();
        lo_message_add_int32(reply, syncID);
        owner->respond(origin->get(), "/vyn_synced", reply);
    });
}

}  // namespace vyn::osc::commands
