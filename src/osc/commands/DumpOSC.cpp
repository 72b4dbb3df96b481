/*
 * Sets the dispatcher's atomic dump flag from the first argument: 0 clears it, 1 or -1 sets it,
 * and a missing or non-integer argument changes nothing.
 */
#include "osc/commands/DumpOSC.h"

#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

namespace vyn::osc::commands {

void DumpOSC::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address /* address */) {
    if (argc < 1 || types[0] != 'i') {
        spdlog::error("DumpOSC got wrong argument types {}", types);
        return;
    }
    dispatcher->dumpOSC = argumentInt(argv[0]) != 0;
}

}  // namespace vyn::osc::commands
