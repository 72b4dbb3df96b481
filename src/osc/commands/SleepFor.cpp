#include "osc/commands/SleepFor.h"

#include "comp/Async.h"
#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <memory>

namespace vyn::osc::commands {

void SleepFor::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    if (argc < 1 || types[0] != 'i') {
        spdlog::error("OSC SleepFor got absent or non-integer argument.");
        dispatcher->respond(address, "/vyn_awake", lo_message_new());
        return;
    }
    int32_t seconds = argumentInt(argv[0]);
    if (seconds < 0) {
        // Refused rather than taken as no sleep, but still answered, so that
        // a client waiting for the wake-up is released.
        spdlog::warn("OSC SleepFor refused a negative time of {} seconds.", seconds);
        dispatcher->respond(address, "/vyn_awake", lo_message_new());
        return;
    }
    assert(dispatcher->async && "the dispatcher needs the job runner for sleepFor");
    auto origin = std::make_shared<Address>(address);
    Dispatcher* owner = dispatcher;
    // Runs on the worker that slept.
    dispatcher->async->sleepFor(seconds,
                                [owner, origin] { owner->respond(origin->get(), "/vyn_awake", lo_message_new()); });
}

}  // namespace vyn::osc::commands
