#include "osc/commands/Status.h"

#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "comp/FrameTimer.h"
#include "infra/Logger.h"
#include "osc/Dispatcher.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vyn::osc::commands {
namespace {

// The counts go out as int32; a count past its range is capped, not wrapped.
int32_t toInt32(size_t count) {
    return count > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                            : static_cast<int32_t>(count);
}

}  // namespace

void Status::processMessage(int32_t /* argc */, lo_arg** /* argv */, const char* /* types */, lo_address address) {
    // Each source takes its owner's lock for its own figures only; the reply
    // is a set of recent readings, not one snapshot of the whole server.
    size_t warnings = 0;
    size_t errors = 0;
    if (dispatcher->logger) {
        dispatcher->logger->getCounts(warnings, errors);
    }
    size_t usedBytes = 0;
    size_t budgetBytes = 0;
    int32_t numberOfVynths = 0;
    if (dispatcher->compositor) {
        dispatcher->compositor->getGraphicsMemoryBudget(usedBytes, budgetBytes);
    }
    int targetFrameRate = 0;
    double meanFPS = 0.0;
    if (dispatcher->frameTimer) {
        dispatcher->frameTimer->getStats(targetFrameRate, meanFPS);
    }
    size_t numberOfVynthDefs = dispatcher->archetypes ? dispatcher->archetypes->numberOfAbstractVynthDefs() : 0;
    if (dispatcher->compositor) {
        numberOfVynths = dispatcher->compositor->numberOfVynths();
    }

    lo_message reply = lo_message_new();
    lo_message_add_int32(reply, numberOfVynths);
    lo_message_add_int32(reply, 1);
    lo_message_add_int32(reply, toInt32(numberOfVynthDefs));
    lo_message_add_int32(reply, toInt32(warnings));
    lo_message_add_int32(reply, toInt32(errors));
    lo_message_add_double(reply, static_cast<double>(usedBytes));
    lo_message_add_double(reply, static_cast<double>(budgetBytes));
    lo_message_add_int32(reply, targetFrameRate);
    lo_message_add_double(reply, meanFPS);
    lo_message_add_int32(reply, 0);
    dispatcher->respond(address, "/vyn_status.reply", reply);
}

}  // namespace vyn::osc::commands
