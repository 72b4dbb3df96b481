/*
 * Packs a fixed name and the infra::Version values into one OSC message and hands it to the
 * dispatcher, which gets the asker's address with it. OSC arguments are read by position, so the
 * order of the add calls is part of the interface.
 */
#include "osc/commands/VynVersion.h"

#include "infra/Version.h"
#include "osc/Dispatcher.h"

namespace vyn::osc::commands {

void VynVersion::processMessage(int32_t /* argc */, lo_arg** /* argv */, const char* /* types */,
                                lo_address address) {
    lo_message reply = lo_message_new();
    lo_message_add_string(reply, "ruzorodu");
    lo_message_add_int32(reply, infra::Version::kMajor);
    lo_message_add_int32(reply, infra::Version::kMinor);
    lo_message_add_int32(reply, infra::Version::kPatch);
    lo_message_add_string(reply, infra::Version::kBranch);
    lo_message_add_string(reply, infra::Version::kShortRevision);
    dispatcher->respond(address, "/vyn_version.reply", reply);
}

}  // namespace vyn::osc::commands
