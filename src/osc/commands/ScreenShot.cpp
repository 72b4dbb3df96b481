#include "osc/commands/ScreenShot.h"

#include "av/ImageEncoder.h"
#include "comp/Offscreen.h"
#include "infra/Descriptors.h"
#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/Dispatcher.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <utility>

namespace vyn::osc::commands {
namespace {

constexpr const char* kAddress = "/vyn_nrt_screenShot";

lo_message refusedMessage() {
    lo_message message = lo_message_new();
    lo_message_add_string(message, kAddress);
    return message;
}

lo_message pathMessage(const std::string& path, bool flag) {
    lo_message message = lo_message_new();
    lo_message_add_string(message, path.c_str());
    if (flag) {
        lo_message_add_true(message);
    } else {
        lo_message_add_false(message);
    }
    return message;
}

}  // namespace

ScreenShot::ScreenShot(Dispatcher* dispatcher) : Command(dispatcher) {}

ScreenShot::~ScreenShot() {
    // Moved out first: an encoder's destructor runs no completion, but it
    // need not run under the lock either.
    std::unordered_map<uint64_t, std::shared_ptr<av::ImageEncoder>> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex);
        dropped.swap(pendingEncodes);
    }
}

void ScreenShot::processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) {
    if (!dispatcher->offscreen) {
        spdlog::error("OSC Screenshot requested on realtime framerate.");
        dispatcher->respond(address, "/vyn_done", refusedMessage());
        return;
    }
    if (argc < 1 || types[0] != 's') {
        spdlog::error("OSC ScreenShot got absent or wrong type path argument.");
        dispatcher->respond(address, "/vyn_done", refusedMessage());
        return;
    }
    std::string path(argumentString(argv[0]));
    std::string mimeType;
    if (argc >= 2 && types[1] == 's') {
        mimeType = argumentString(argv[1]);
    }

    if (!infra::Descriptors::allow("OSC ScreenShot")) {
        dispatcher->respond(address, "/vyn_nrt_screenShot.ready", pathMessage(path, false));
        return;
    }

    auto origin = std::make_shared<Address>(address);
    std::shared_ptr<av::ImageEncoder> encoder;
    uint64_t requestSerial = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (pendingEncodes.size() < kMaxPending) {
            requestSerial = serial++;
            Dispatcher* owner = dispatcher;
            // Runs on the offscreen render loop's thread once the frame has
            // been written (or failed to be).
            auto completion = [this, owner, origin, path, requestSerial](bool valid) {
                spdlog::info("Screenshot finished encode of '{}', valid: {}", path, valid);
                lo_message done = lo_message_new();
                lo_message_add_string(done, kAddress);
                lo_message_add_string(done, path.c_str());
                if (valid) {
                    lo_message_add_true(done);
                } else {
                    lo_message_add_false(done);
                }
                owner->respond(origin->get(), "/vyn_done", done);
                forgetEncode(requestSerial);
            };
            encoder = std::make_shared<av::ImageEncoder>(dispatcher->offscreen->width(),
                                                         dispatcher->offscreen->height(), std::move(completion));
            pendingEncodes.emplace(requestSerial, encoder);
        }
    }
    if (!encoder) {
        spdlog::error("OSC ScreenShot refused '{}': {} screenshots already wait for the next frame.", path,
                      kMaxPending);
        dispatcher->respond(address, "/vyn_nrt_screenShot.ready", pathMessage(path, false));
        return;
    }

    if (encoder->createFile(std::filesystem::path(path), mimeType)) {
        spdlog::info("OSC ScreenShot '{}' enqueued for encode.", path);
        dispatcher->offscreen->addEncoder(encoder);
        dispatcher->respond(address, "/vyn_nrt_screenShot.ready", pathMessage(path, true));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        spdlog::error("OSC ScreenShot failed to create file '{}' with mime type '{}'", path, mimeType);
        pendingEncodes.erase(requestSerial);
    }
    // encoder, the last reference, is dropped on return; its completion never runs.
    dispatcher->respond(address, "/vyn_nrt_screenShot.ready", pathMessage(path, false));
}

void ScreenShot::forgetEncode(uint64_t requestSerial) {
    // The renderer's call into the encoder holds a reference of its own until
    // the completion has returned, so this removal never ends the encoder
    // under its own completion; the reference is dropped outside the lock.
    std::shared_ptr<av::ImageEncoder> finished;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = pendingEncodes.find(requestSerial);
        if (found != pendingEncodes.end()) {
            finished = std::move(found->second);
            pendingEncodes.erase(found);
        }
    }
}

}  // namespace vyn::osc::commands
