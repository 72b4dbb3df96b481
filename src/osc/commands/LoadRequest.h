#ifndef SRC_OSC_COMMANDS_LOADREQUEST_H_
#define SRC_OSC_COMMANDS_LOADREQUEST_H_

#include "comp/Async.h"

#include <lo/lo.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vyn::osc {
class Dispatcher;
}  // namespace vyn::osc

namespace vyn::osc::commands {

// The request of a definition load (d_recv, d_load, d_loadDir): the text of
// its first argument (YAML, or a path) and the completion to give the job.
struct LoadRequest {
    // The error lines of one loading command.
    struct Texts {
        const char* missingArgument;
        const char* badBlob;
    };

    // Reads a request: s text, then an optional b completion message (used
    // when the second tag is b; anything else there and any further argument
    // is ignored). A missing or non-string first argument, or a completion
    // blob that is empty or no OSC message, gets its error line and an
    // immediate "/vyn_done" to the sender, and no request. Calling thread of
    // the command (address is valid only there).
    static std::optional<LoadRequest> read(Dispatcher& dispatcher, const Texts& texts, int32_t argc, lo_arg** argv,
                                           const char* types, lo_address address);

    std::string text;
    // Runs the completion message, if any, as if the sender had sent it, then
    // sends "/vyn_done" to the sender; the job's count is not looked at, so a
    // failed load is answered like a good one. Keeps the sender's address
    // and the completion message alive until the job drops it.
    comp::Async::LoadCompletion completion;
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_LOADREQUEST_H_
