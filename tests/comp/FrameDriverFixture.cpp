#include "FrameDriverFixture.h"

#include "av/Buffer.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Compositor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vyn::comp::test {

// The floor leaves whole numbers over 255, so each coordinate lands on an exact 8-bit level: x =
// 300 gives red 44.
const char* const kFrameDriverVGens = R"(
name: Pattern
rates: [pixel]
outputs: [out]
dimensions: [{outputs: 4}]
shader: "@out = vec4(mod(floor(@vFragCoord.x), 256.0) / 255.0, mod(floor(@vFragCoord.y), 256.0) / 255.0,
  clamp(@time * 0.25, 0.0, 1.0), 1.0);"
---
name: FrameShade
rates: [frame]
outputs: [out]
dimensions: [{outputs: 4}]
shader: "@out = vec4(0.0, 0.5, clamp(@time * 0.25, 0.0, 1.0), 1.0);"
---
name: Pass
rates: [pixel]
inputs: [color]
outputs: [out]
dimensions: [{inputs: 4, outputs: 4}]
shader: "@out = @color;"
---
name: Red
rates: [pixel]
outputs: [out]
dimensions: [{outputs: 4}]
shader: "@out = vec4(1.0, 0.0, 0.0, 1.0);"
)";

// In frameShade the pixel-rate Pass reads output 0 of vgen 0, which carries the frame-rate colour
// to the fragment stage.
const char* const kFrameDriverVynthDefs = R"(
name: pattern
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: Pattern, rate: pixel, outputs: [{dimension: 4}]}
---
name: frameShade
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: FrameShade, rate: frame, outputs: [{dimension: 4}]}
  - {className: Pass, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 4}],
     outputs: [{dimension: 4}]}
---
name: solidRed
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: Red, rate: pixel, outputs: [{dimension: 4}]}
)";

uint8_t blueAt(double time) {
    // Mirrors the shader's clamp and 8-bit rounding: time 2.0 gives 127.5, rounded to 128, and
    // from 4.0 on the result stays 255.
    return static_cast<uint8_t>(std::lround(std::clamp(time * 0.25, 0.0, 1.0) * 255.0));
}

std::shared_ptr<Compositor> makeCompositor(const std::shared_ptr<vk::Device>& device,
                                           const std::shared_ptr<Canvas>& canvas,
                                           std::unique_ptr<base::Archetypes>& archetypes) {
    archetypes = std::make_unique<base::Archetypes>();
    EXPECT_EQ(archetypes->parseAbstractVGensFromString(kFrameDriverVGens), 4);
    auto compositor = std::make_shared<Compositor>(device, canvas);
    EXPECT_TRUE(compositor->create());
    std::vector<std::shared_ptr<base::AbstractVynthDef>> defs = archetypes->parseFromString(kFrameDriverVynthDefs);
    EXPECT_EQ(defs.size(), 3u);
    for (const auto& def : defs) {
        EXPECT_TRUE(compositor->buildVynthDef(def));
    }
    // The expectations above don't stop the function, so failures are gathered here. This also
    // sees failures recorded earlier in the same test.
    if (::testing::Test::HasFailure()) {
        compositor->destroy();
        return nullptr;
    }
    return compositor;
}

RecordingEncoder::RecordingEncoder(int width, int height, size_t framesWanted)
    : Encoder(width, height, [](bool) {}), framesWanted(framesWanted) {}

bool RecordingEncoder::createFile(const std::filesystem::path&, const std::string&) { return true; }

bool RecordingEncoder::queueEncode(double time, size_t frameNumber, SendBuffer& sendBuffer) {
    std::lock_guard<std::mutex> lock(mutex);
    offerList.push_back({time, frameNumber});
    auto self = std::static_pointer_cast<RecordingEncoder>(shared_from_this());
    sendBuffer = [self, frameNumber](std::shared_ptr<av::Buffer> buffer) {
        Received frame{frameNumber, 0, 0, {}};
        if (buffer) {
            frame.width = buffer->width();
            frame.height = buffer->height();
            frame.pixels.resize(buffer->size() / 4);
            std::memcpy(frame.pixels.data(), buffer->data(), frame.pixels.size() * 4);
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->receivedList.push_back(std::move(frame));
        }
        self->receivedCondition.notify_all();
    };
    return offerList.size() < framesWanted;
}

bool RecordingEncoder::waitForFrames(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers frames that arrived before the wait began.
    return receivedCondition.wait_for(lock, timeout, [&] { return receivedList.size() >= count; });
}

std::vector<RecordingEncoder::Offer> RecordingEncoder::offers() {
    std::lock_guard<std::mutex> lock(mutex);
    return offerList;
}

std::vector<RecordingEncoder::Received> RecordingEncoder::received() {
    std::lock_guard<std::mutex> lock(mutex);
    return receivedList;
}

}  // namespace vyn::comp::test
