#ifndef TESTS_COMP_GPUDEFFIXTURE_H_
#define TESTS_COMP_GPUDEFFIXTURE_H_

#include "base/Archetypes.h"
#include "comp/ImageMap.h"
#include "comp/SamplerFactory.h"
#include "comp/ShaderCompiler.h"
#include "vk/CommandPool.h"
#include "vk/Framebuffer.h"

#include "support/GpuTest.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyn::vk {
class DeviceImage;
}  // namespace vyn::vk

namespace vyn::comp {

class Vynth;
class VynthDef;

namespace test {

using Pixel = std::array<uint8_t, 4>;

// Small VGen templates for the GPU definition tests, independent of the
// bundled library.
extern const char* const kGpuTestVGens;

// What the compositor will own, made by hand on a validated lavapipe device:
// an offscreen framebuffer with its canvas, the compute and draw pools, the
// sampler cache, the image table (with its empty image uploaded), the shader
// compiler and a registry holding kGpuTestVGens. Frames are recorded here as
// the compositor will record them: the Vynth's compute secondaries in one
// primary, submitted first, then its draw secondaries inside the canvas's
// render pass, followed by a read-back of the target.
class GpuDefTest : public vyn::test::GpuTest {
protected:
    static constexpr uint32_t kWidth = 16;
    static constexpr uint32_t kHeight = 12;

    void SetUp() override;
    void TearDown() override;

    // Makes the framebuffer (and canvas) with that many images; SetUp makes 1.
    void makeTargets(uint64_t images);

    // The one VynthDef of the YAML text, with its shaders built and
    // registered; null when the text or its shaders are rejected.
    std::shared_ptr<const base::AbstractVynthDef> parseDefinition(const std::string& yaml);
    // The parsed definition built into a GPU VynthDef; null when build fails.
    std::shared_ptr<VynthDef> buildDefinition(const std::string& yaml);
    // A created Vynth of the definition; null when create fails.
    std::shared_ptr<Vynth> createVynth(const std::shared_ptr<VynthDef>& def, int nodeID = 1);

    // Uploads width x height RGBA pixels (rows top down) into a sampled
    // device image with a view; files it under imageID when that is not
    // negative.
    std::shared_ptr<vk::DeviceImage> uploadImage(int32_t imageID, uint32_t width, uint32_t height,
                                                 const std::vector<Pixel>& pixels);

    // Prepares the node for image index i at frameTime, submits its compute
    // work, then its draw work over a clear of clearColor, waits, and returns
    // the target's pixels, rows top down.
    std::vector<Pixel> renderFrame(Vynth& vynth, uint32_t imageIndex, double frameTime,
                                   Pixel clearColor = {0, 0, 0, 255});

    // Counts the pixels of a frame that differ from expected(x, y).
    template <typename Expected>
    static int countWrong(const std::vector<Pixel>& frame, Expected expected) {
        int wrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                wrong += frame[y * kWidth + x] != expected(x, y);
            }
        }
        return wrong;
    }

    std::unique_ptr<vk::Framebuffer> framebuffer;
    std::shared_ptr<Canvas> canvas;
    std::shared_ptr<vk::CommandPool> computePool;
    std::shared_ptr<vk::CommandPool> drawPool;
    std::shared_ptr<SamplerFactory> samplerFactory;
    std::shared_ptr<ImageMap> imageMap;
    std::unique_ptr<ShaderCompiler> compiler;
    std::unique_ptr<base::Archetypes> archetypes;
};

}  // namespace test
}  // namespace vyn::comp

#endif  // TESTS_COMP_GPUDEFFIXTURE_H_
