#include "osc/commands/ImageBufferAllocRead.h"

#include "comp/Async.h"
#include "infra/Descriptors.h"
#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/BlobMessage.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace vyn::osc::commands {
namespace {

// The caller passes the result to respond, which frees it, so each reply needs a new message.
lo_message doneMessage(int32_t imageID) {
    lo_message message = lo_message_new();
    lo_message_add_string(message, "/vyn_ib_readImage");
    lo_message_add_int32(message, imageID);
    return message;
}

}  // namespace

void ImageBufferAllocRead::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    if (argc < 4 || std::strncmp(types, "isii", 4) != 0) {
        spdlog::error("OSC ImageBufferAllocRead missing/incorrect arguments.");
        return;
    }
    int32_t imageID = argumentInt(argv[0]);
    std::string path(argumentString(argv[1]));
    int32_t width = argumentInt(argv[2]);
    int32_t height = argumentInt(argv[3]);

    std::shared_ptr<BlobMessage> blobMessage;
    if (argc > 4 && types[4] == 'b') {
        blobMessage = std::make_shared<BlobMessage>();
        if (!blobMessage->extract(argumentBlob(argv[4]))) {
            spdlog::error("OSC ImageBufferAllocRead failed to extract blob message argument.");
            dispatcher->respond(address, "/vyn_done", doneMessage(imageID));
            return;
        }
    }

    assert(dispatcher->async && "the dispatcher needs the job runner for ib_allocRead");
    auto origin = std::make_shared<Address>(address);
    Dispatcher* owner = dispatcher;
    auto completion = [owner, origin, blobMessage, imageID] {
        if (blobMessage) {
            owner->processMessageFrom(origin->get(), blobMessage);
        }
        owner->respond(origin->get(), "/vyn_done", doneMessage(imageID));
    };
    if (!infra::Descriptors::allow("OSC ImageBufferAllocRead")) {
        // Answered like a read that failed.
        completion();
        return;
    }
    // Runs on the worker when the read fails, else on the staging thread once
    // the image is in the table, so the completion message sees it in place.
    dispatcher->async->readImageIntoNewBuffer(imageID, path, width, height, std::move(completion));
}

}  // namespace vyn::osc::commands
