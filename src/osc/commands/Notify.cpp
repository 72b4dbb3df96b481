#include "osc/commands/Notify.h"

namespace vyn::osc::commands {

void Notify::processMessage(int32_t /* argc */, lo_arg** /* argv */, const char* /* types */,
                            lo_address /* address */) {}

}  // namespace vyn::osc::commands
