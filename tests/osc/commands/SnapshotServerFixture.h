#ifndef TESTS_OSC_COMMANDS_SNAPSHOTSERVERFIXTURE_H_
#define TESTS_OSC_COMMANDS_SNAPSHOTSERVERFIXTURE_H_

#include "osc/Dispatcher.h"
#include "support/GpuTest.h"
#include "support/OscClient.h"
#include "support/OscMessage.h"
#include "support/Quadrants.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyn::base {
class Archetypes;
}  // namespace vyn::base
namespace vyn::comp {
class Async;
class Compositor;
class Offscreen;
}  // namespace vyn::comp

namespace vyn::osc {

// The server's objects in one process, wired as main wires them without a
// window: an offscreen renderer (snapshot mode unless told otherwise) of
// kWidth x kHeight on a validated lavapipe device, the compositor on its
// canvas, the registry with the bundled VGens, the bundled image viewer and
// "clockShade" built, a job runner with two workers and a dispatcher on a free
// port. The render loop runs on a thread of the test, as main runs it on its
// main thread.
//
// "clockShade" draws red 0.25, green 0, blue clamp(0.5 + time / 4) and alpha
// 1 over the whole canvas, time being the Vynth's.
class SnapshotServerTest : public test::GpuTest {
protected:
    using Transport = test::OscClient::Transport;
    using Pixel = std::array<uint8_t, 4>;

    static constexpr int kWidth = 32;
    static constexpr int kHeight = 24;

    void TearDown() override;

    // Makes every object and opens the dispatcher; with withOffscreen false
    // the dispatcher gets no renderer (direct rendering). The loop does not
    // run yet.
    void startServer(int frameRate = 0, bool withOffscreen = true);
    // Starts the render loop and waits until it has rendered frame 0.
    void runLoop();

    std::unique_ptr<test::OscClient> connect(Transport transport);

    // Sends ib_allocRead and expects its "/vyn_done" "/vyn_ib_readImage" id.
    void readImage(test::OscClient& client, int32_t imageID, const std::filesystem::path& file, int32_t width,
                   int32_t height);
    // Sends nrt_advanceFrame and expects its "/vyn_done".
    void advance(test::OscClient& client, int32_t numerator, int32_t denominator);
    // Sends nrt_screenShot and expects ".ready" with the path and T.
    void requestScreenShot(test::OscClient& client, const std::filesystem::path& file, const std::string& mime = {});
    // Expects "/vyn_done" "/vyn_nrt_screenShot" path T.
    void expectScreenShotDone(test::OscClient& client, const std::filesystem::path& file);

    // The RGBA pixels of an image file decoded at its own size (empty when it
    // cannot be read), with its size.
    static std::vector<Pixel> decode(const std::filesystem::path& file, int& width, int& height);
    // The blue clockShade draws at time t.
    static uint8_t clockBlue(double time);

    // A PNG and a JPEG of kWidth x kHeight in four solid quadrants
    // (test::kQuadrants), made by startServer.
    std::filesystem::path png;
    std::filesystem::path jpeg;

    test::TempDir files;
    int port = 0;
    std::shared_ptr<comp::Offscreen> offscreen;
    std::shared_ptr<comp::Compositor> compositor;
    std::shared_ptr<base::Archetypes> archetypes;
    std::shared_ptr<comp::Async> async;
    std::unique_ptr<Dispatcher> dispatcher;
    std::thread loop;
    bool loopResult = false;
};

}  // namespace vyn::osc

#endif  // TESTS_OSC_COMMANDS_SNAPSHOTSERVERFIXTURE_H_
