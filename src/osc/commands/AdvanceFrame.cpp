#include "osc/commands/AdvanceFrame.h"

#include "comp/Offscreen.h"
#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace vyn::osc::commands {
namespace {

lo_message doneMessage() {
    lo_message message = lo_message_new();
    lo_message_add_string(message, "/vyn_nrt_advanceFrame");
    return message;
}

}  // namespace

void AdvanceFrame::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    if (!dispatcher->offscreen || !dispatcher->offscreen->isSnapShotMode()) {
        spdlog::error("Advance Frame requested but ruzorodu not in snap shot mode.");
        dispatcher->respond(address, "/vyn_done", doneMessage());
        return;
    }
    // A zero denominator is refused like wrong types: its step would leave
    // the clock infinite or undefined for every later frame.
    if (argc < 2 || std::strncmp(types, "ii", 2) != 0 || argumentInt(argv[1]) == 0) {
        spdlog::error("AdvanceFrame got wrong argument types {}", types);
        dispatcher->respond(address, "/vyn_done", doneMessage());
        return;
    }
    double timeStep = static_cast<double>(argumentInt(argv[0])) / static_cast<double>(argumentInt(argv[1]));

    auto origin = std::make_shared<Address>(address);
    Dispatcher* owner = dispatcher;
    // Runs on the render loop's thread once the frame has been rendered. When
    // the renderer drops the request (another one is pending) it has said so
    // in the log and no reply follows.
    dispatcher->offscreen->advanceFrame(timeStep, [owner, origin](size_t /* frameNumber */) {
        spdlog::info("got callback from advanceFrame");
        owner->respond(origin->get(), "/vyn_done", doneMessage());
    });
}

}  // namespace vyn::osc::commands
