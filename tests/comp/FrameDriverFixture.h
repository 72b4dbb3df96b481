#ifndef TESTS_COMP_FRAMEDRIVERFIXTURE_H_
#define TESTS_COMP_FRAMEDRIVERFIXTURE_H_

#include "av/Encoder.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vyn::base {
class Archetypes;
}  // namespace vyn::base

namespace vyn::vk {
class Device;
}  // namespace vyn::vk

namespace vyn::comp {

class Canvas;
class Compositor;

namespace test {

using Pixel = std::array<uint8_t, 4>;

// Definitions whose pixels say where and when they were drawn:
// - "pattern": red = x mod 256, green = y mod 256, blue = the Vynth's time
//   x 0.25 (clamped to 1), opaque;
// - "frameShade": computed once per frame (compute stage): green 0.5, blue
//   as above, opaque;
// - "solidRed": opaque red.
extern const char* const kFrameDriverVGens;
extern const char* const kFrameDriverVynthDefs;

// The blue a definition above draws at time t.
uint8_t blueAt(double time);

// A compositor on the canvas, created, with the definitions above built
// into it (through a registry of its own, kept in archetypes). Null after a
// test failure.
std::shared_ptr<Compositor> makeCompositor(const std::shared_ptr<vk::Device>& device,
                                           const std::shared_ptr<Canvas>& canvas,
                                           std::unique_ptr<base::Archetypes>& archetypes);

// An encoder that records what the offscreen renderer offers it and the
// pixels it is sent (none, at size 0 x 0, when it is sent no buffer). It asks
// for framesWanted frames, then leaves the list.
class RecordingEncoder : public av::Encoder {
public:
    struct Offer {
        double time;
        size_t frameNumber;
    };
    struct Received {
        size_t frameNumber;
        int width;
        int height;
        std::vector<Pixel> pixels;
    };

    RecordingEncoder(int width, int height, size_t framesWanted);

    bool createFile(const std::filesystem::path& file, const std::string& mimeType) override;
    bool queueEncode(double time, size_t frameNumber, SendBuffer& sendBuffer) override;

    // Waits until count frames were received; false on timeout.
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<Offer> offers();
    std::vector<Received> received();

private:
    size_t framesWanted;
    std::mutex mutex;
    std::condition_variable receivedCondition;
    std::vector<Offer> offerList;
    std::vector<Received> receivedList;
};

}  // namespace test
}  // namespace vyn::comp

#endif  // TESTS_COMP_FRAMEDRIVERFIXTURE_H_
