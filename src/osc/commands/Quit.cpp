/*
 * Passes the request to the dispatcher with a shared copy of the sender's address that can outlive
 * this call.
 */
#include "osc/commands/Quit.h"

#include "osc/Address.h"
#include "osc/Dispatcher.h"

#include <memory>

namespace vyn::osc::commands {

void Quit::processMessage(int32_t /* argc */, lo_arg** /* argv */, const char* /* types */, lo_address address) {
    dispatcher->quit(std::make_shared<Address>(address));
}

}  // namespace vyn::osc::commands
