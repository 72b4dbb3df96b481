#include "osc/commands/LoadRequest.h"

#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/BlobMessage.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

namespace vyn::osc::commands {

std::optional<LoadRequest> LoadRequest::read(Dispatcher& dispatcher, const Texts& texts, int32_t argc,
                                             lo_arg** argv, const char* types, lo_address address) {
    if (argc < 1 || types[0] != 's') {
        spdlog::error("{}", texts.missingArgument);
        dispatcher.respond(address, "/vyn_done", lo_message_new());
        return std::nullopt;
    }
    LoadRequest request;
    request.text = argumentString(argv[0]);

    std::shared_ptr<BlobMessage> blobMessage;
    if (argc >= 2 && types[1] == 'b') {
        blobMessage = std::make_shared<BlobMessage>();
        if (!blobMessage->extract(argumentBlob(argv[1]))) {
            // All three loads answer at once here, so that a client waiting
            // for its "/vyn_done" is not left waiting for a job never queued.
            spdlog::error("{}", texts.badBlob);
            dispatcher.respond(address, "/vyn_done", lo_message_new());
            return std::nullopt;
        }
    }

    // Copied now: a TCP sender's connection can only be found during the call.
    auto origin = std::make_shared<Address>(address);
    Dispatcher* owner = &dispatcher;
    request.completion = [owner, origin, blobMessage = std::move(blobMessage)](int32_t /* count */) {
        if (blobMessage) {
            owner->processMessageFrom(origin->get(), blobMessage);
        }
        owner->respond(origin->get(), "/vyn_done", lo_message_new());
    };
    return request;
}

}  // namespace vyn::osc::commands
