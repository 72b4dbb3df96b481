#include "comp/Vynth.h"

#include "base/AbstractVynthDef.h"
#include "comp/VynthDef.h"
#include "vk/DeviceImage.h"

#include "GpuDefFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vyn::comp {
namespace {

using test::Pixel;
using VynthTest = test::GpuDefTest;

Pixel solid(const std::vector<Pixel>& frame) { return frame[0]; }

// A 2x2 image of four colours, sampled with nearest filtering, shows as four
// quadrants over the canvas. lavapipe still blends neighbouring texels when
// anisotropic filtering is on, so the samplers that must return exact texels
// turn it off.
const std::vector<Pixel> kQuadrants = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 128}};

Pixel quadrantAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return kQuadrants[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
}

// Parameters reach both draw shaders as push constants; writes by name and
// by index re-record the node; unknown names and indices outside the
// parameters (a client's) warn and change nothing.
TEST_F(VynthTest, ParametersArriveAsPushConstants) {
    std::shared_ptr<VynthDef> def = buildDefinition(R"(
name: tint
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: r, defaultValue: 1.0}, {name: g, defaultValue: 0.0}, {name: b, defaultValue: 0.0}]
vgens:
  - {className: Rgba, rate: pixel, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: parameter, dimension: 1, index: 1}, {type: parameter, dimension: 1, index: 2},
     {type: constant, dimension: 1, value: 1.0}], outputs: [{dimension: 4}]}
)");
    ASSERT_NE(def, nullptr);
    std::shared_ptr<Vynth> vynth = createVynth(def, 5);
    ASSERT_NE(vynth, nullptr);
    std::vector<Pixel> frame = renderFrame(*vynth, 0, 0.0);
    EXPECT_EQ(countWrong(frame, [](uint32_t, uint32_t) { return Pixel{255, 0, 0, 255}; }), 0);

    vynth->setParameterByName("g", 0.5f);
    vynth->setParameterByIndex(2, 1.0f);
    frame = renderFrame(*vynth, 0, 0.1);
    EXPECT_EQ(countWrong(frame, [](uint32_t, uint32_t) { return Pixel{255, 128, 255, 255}; }), 0);

    auto commands = vynth->drawCommands();
    vynth->setParameterByName("missing", 0.0f);
    vynth->setParameterByIndex(3, 0.0f);
    vynth->setParameterByIndex(-1, 0.0f);
    EXPECT_EQ(log->count(spdlog::level::warn, "Vynth 5 failed to find parameter named missing"), 1u);
    EXPECT_EQ(log->count(spdlog::level::warn, "Vynth 5 has no parameter at index 3, value not set."), 1u);
    EXPECT_EQ(log->count(spdlog::level::warn, "Vynth 5 has no parameter at index -1, value not set."), 1u);
    frame = renderFrame(*vynth, 0, 0.2);
    EXPECT_EQ(solid(frame), (Pixel{255, 128, 255, 255}));
    // Nothing changed, so nothing was re-recorded.
    EXPECT_EQ(vynth->drawCommands(), commands);

    // The same value again still re-records.
    vynth->setParameterByIndex(0, 1.0f);
    EXPECT_TRUE(vynth->prepareFrame(0, 0.3));
    EXPECT_NE(vynth->drawCommands(), commands);
    commands.reset();
    vynth->releaseCommandBuffers();
}

// The uniform block's time is the frame time since the node's first frame,
// written into the uniform buffer of the image index being prepared.
TEST_F(VynthTest, TimeAdvancesInTheUniformBlock) {
    makeTargets(2);
    std::shared_ptr<VynthDef> def = buildDefinition(R"(
name: clock
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: Seconds, rate: pixel, outputs: [{dimension: 1}]}
  - {className: Scale, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 1},
     {type: constant, dimension: 1, value: 0.1}], outputs: [{dimension: 1}]}
  - {className: Rgba, rate: pixel, inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 1},
     {type: constant, dimension: 1, value: 0.0}, {type: constant, dimension: 1, value: 0.0},
     {type: constant, dimension: 1, value: 1.0}], outputs: [{dimension: 4}]}
)");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->uniformBufferSize(), 4u);
    std::shared_ptr<Vynth> vynth = createVynth(def);
    ASSERT_NE(vynth, nullptr);
    struct Frame {
        uint32_t imageIndex;
        double time;
        uint8_t red;
    };
    // 0.0 s, 2.5 s and 5.0 s after the first frame at 10 s.
    const Frame frames[] = {{0, 10.0, 0}, {1, 12.5, 64}, {0, 15.0, 128}, {1, 12.5, 64}};
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.time);
        std::vector<Pixel> frame = renderFrame(*vynth, f.imageIndex, f.time);
        EXPECT_EQ(countWrong(frame, [&](uint32_t, uint32_t) { return Pixel{f.red, 0, 0, 255}; }), 0);
    }
    vynth->releaseCommandBuffers();
}

// A parameter value names the image ID it truncates to toward zero; a value
// that is not finite or lies outside int32 names none.
TEST(VynthImageIDTest, ImageIDsFromParameterValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(Vynth::imageIDFor(3.9f), 3);
    EXPECT_EQ(Vynth::imageIDFor(-2.5f), -2);
    EXPECT_EQ(Vynth::imageIDFor(-0.5f), 0);
    EXPECT_EQ(Vynth::imageIDFor(-2147483648.0f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(Vynth::imageIDFor(2147483520.0f), 2147483520);
    EXPECT_EQ(Vynth::imageIDFor(2147483648.0f), std::nullopt);
    EXPECT_EQ(Vynth::imageIDFor(-2147483904.0f), std::nullopt);
    EXPECT_EQ(Vynth::imageIDFor(3e9f), std::nullopt);
    EXPECT_EQ(Vynth::imageIDFor(nan), std::nullopt);
    EXPECT_EQ(Vynth::imageIDFor(inf), std::nullopt);
    EXPECT_EQ(Vynth::imageIDFor(-inf), std::nullopt);
}

// A fixed image samples what was uploaded.
TEST_F(VynthTest, FixedImageSamplesTheUpload) {
    uploadImage(7, 2, 2, kQuadrants);
    std::shared_ptr<VynthDef> def = buildDefinition(R"(
name: picture
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: TexCoord, rate: pixel, outputs: [{dimension: 2}]}
  - {className: Picture, rate: pixel,
     sampler: {image: 7, imageArgType: constant, minFilterMode: nearest, magFilterMode: nearest,
              enableAnisotropicFiltering: false},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
)");
    ASSERT_NE(def, nullptr);
    std::shared_ptr<Vynth> vynth = createVynth(def);
    ASSERT_NE(vynth, nullptr);
    // Over a white clear, blending shows the half-transparent quadrant as a
    // mix; the opaque ones as they are.
    std::vector<Pixel> frame = renderFrame(*vynth, 0, 0.0, {255, 255, 255, 255});
    EXPECT_EQ(countWrong(frame,
                         [](uint32_t x, uint32_t y) {
                             Pixel p = quadrantAt(x, y, kWidth, kHeight);
                             return p[3] == 255 ? p : Pixel{255, 255, 255, 191};
                         }),
              0);
    vynth->releaseCommandBuffers();
}

TEST_F(VynthTest, MissingFixedImageFailsTheNode) {
    std::shared_ptr<VynthDef> def = buildDefinition(R"(
name: picture
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: TexCoord, rate: pixel, outputs: [{dimension: 2}]}
  - {className: Picture, rate: pixel, sampler: {image: 7, imageArgType: constant},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
)");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(createVynth(def, 4), nullptr);
    EXPECT_EQ(log->count(spdlog::level::err, "Vynth 4 failed to find constant image ID 7."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "Vynth 4 failed to build descriptors."), 1u);
}

const char* const kParameterizedPicture = R"(
name: chosen
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: image, defaultValue: 0.0}]
vgens:
  - {className: TexCoord, rate: pixel, outputs: [{dimension: 2}]}
  - {className: Picture, rate: pixel,
     sampler: {image: 0, imageArgType: parameter, minFilterMode: nearest, magFilterMode: nearest,
              enableAnisotropicFiltering: false},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: Reveal, rate: pixel, inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 4}],
     outputs: [{dimension: 4}]}
)";

// The image a parameter selects: an ID with no image, or a value that is no
// int at all, binds the transparent empty image (revealed here as red, green
// and alpha of the sample: opaque black); a loaded ID binds that image at the
// next frame.
TEST_F(VynthTest, ParameterizedImageFollowsItsParameter) {
    uploadImage(7, 2, 2, kQuadrants);
    std::shared_ptr<VynthDef> def = buildDefinition(kParameterizedPicture);
    ASSERT_NE(def, nullptr);
    std::shared_ptr<Vynth> vynth = createVynth(def);
    ASSERT_NE(vynth, nullptr);
    auto revealed = [](uint32_t x, uint32_t y) {
        Pixel p = quadrantAt(x, y, kWidth, kHeight);
        return Pixel{p[0], p[1], p[3], 255};
    };
    auto empty = [](uint32_t, uint32_t) { return Pixel{0, 0, 0, 255}; };
    EXPECT_EQ(countWrong(renderFrame(*vynth, 0, 0.0), empty), 0);

    struct Step {
        float value;
        bool showsImage;
    };
    const Step steps[] = {{7.0f, true},
                          {99.0f, false},
                          {7.75f, true},
                          {std::numeric_limits<float>::quiet_NaN(), false},
                          {7.0f, true},
                          {1e20f, false},
                          {-std::numeric_limits<float>::infinity(), false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        vynth->setParameterByName("image", step.value);
        std::vector<Pixel> frame = renderFrame(*vynth, 0, 0.0);
        if (step.showsImage) {
            EXPECT_EQ(countWrong(frame, revealed), 0);
        } else {
            EXPECT_EQ(countWrong(frame, empty), 0);
        }
    }
    vynth->releaseCommandBuffers();
}

// Before the compositor's upload of the empty image has completed, a node
// that would need it is refused with a line instead of binding nothing.
TEST_F(VynthTest, NoEmptyImageYetFailsTheNode) {
    imageMap->setEmptyImage(nullptr);
    std::shared_ptr<VynthDef> def = buildDefinition(kParameterizedPicture);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(createVynth(def, 6), nullptr);
    EXPECT_EQ(log->count(spdlog::level::err, "Vynth 6 has no empty image to bind in place of image parameter 0."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "Vynth 6 failed to build descriptors."), 1u);
}

// With three frames in flight, switching the image never rewrites a set that
// another image index's frame may still execute: the old sets, and the image
// they bind, stay until each other index has been prepared again.
TEST_F(VynthTest, DroppedImageLivesUntilItsFramesHaveFinished) {
    makeTargets(3);
    std::weak_ptr<vk::DeviceImage> first = uploadImage(7, 2, 2, kQuadrants);
    std::shared_ptr<VynthDef> def = buildDefinition(kParameterizedPicture);
    ASSERT_NE(def, nullptr);
    std::shared_ptr<Vynth> vynth = createVynth(def);
    ASSERT_NE(vynth, nullptr);
    vynth->setParameterByIndex(0, 7.0f);
    for (uint32_t i = 0; i < 3; ++i) {
        renderFrame(*vynth, i, 0.0);
    }
    // The table lets go of the first image; the node's sets still bind it.
    uploadImage(7, 1, 1, {{9, 9, 9, 255}});
    ASSERT_FALSE(first.expired());

    vynth->setParameterByIndex(0, 8.0f);
    EXPECT_EQ(countWrong(renderFrame(*vynth, 0, 0.0), [](uint32_t, uint32_t) { return Pixel{0, 0, 0, 255}; }), 0);
    EXPECT_FALSE(first.expired()) << "index 1 and 2 may still use the old sets";
    renderFrame(*vynth, 1, 0.0);
    EXPECT_FALSE(first.expired()) << "index 2 may still use the old sets";
    renderFrame(*vynth, 2, 0.0);
    EXPECT_TRUE(first.expired());

    // Back to ID 7: the table's current image.
    vynth->setParameterByIndex(0, 7.0f);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(solid(renderFrame(*vynth, i, 0.0)), (Pixel{9, 9, 255, 255}));
    }
    vynth->releaseCommandBuffers();
}

// Frame-rate VGens run in the compute stage and hand two vec3s to the pixel
// stage through the compute buffer, which holds them at std430 offsets (the
// second vec3 at 16, beyond the packed 24 bytes).
TEST_F(VynthTest, ComputeStageFeedsTheDrawStagesWithVec3s) {
    makeTargets(2);
    std::shared_ptr<VynthDef> def = buildDefinition(R"(
name: computed
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: x, defaultValue: 1.0}, {name: y, defaultValue: 0.0}, {name: z, defaultValue: 0.5}]
vgens:
  - {className: Vec3Of, rate: frame, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: parameter, dimension: 1, index: 1}, {type: parameter, dimension: 1, index: 2}],
     outputs: [{dimension: 3}]}
  - {className: Vec3Of, rate: frame, inputs: [{type: constant, dimension: 1, value: 0.0},
     {type: constant, dimension: 1, value: 0.25}, {type: constant, dimension: 1, value: 0.0}],
     outputs: [{dimension: 3}]}
  - {className: Combine, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 3},
     {type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 3}], outputs: [{dimension: 4}]}
)");
    ASSERT_NE(def, nullptr);
    const base::Manifest& manifest = def->abstractVynthDef()->computeManifest();
    EXPECT_EQ(manifest.sizeInBytes(), 24u);
    EXPECT_GE(def->computeBufferSize(), 28u);
    EXPECT_EQ(def->computeBufferSize(), manifest.std430SizeInBytes());
    std::shared_ptr<Vynth> vynth = createVynth(def);
    ASSERT_NE(vynth, nullptr);
    ASSERT_NE(vynth->computeCommands(), nullptr);
    EXPECT_EQ(countWrong(renderFrame(*vynth, 0, 0.0), [](uint32_t, uint32_t) { return Pixel{255, 64, 128, 255}; }),
              0);
    vynth->setParameterByName("x", 0.0f);
    vynth->setParameterByName("z", 1.0f);
    EXPECT_EQ(countWrong(renderFrame(*vynth, 1, 0.0), [](uint32_t, uint32_t) { return Pixel{0, 64, 255, 255}; }), 0);
    vynth->releaseCommandBuffers();
}

// Frame-rate samplers, bound after the compute buffer, sample their images
// in the compute stage: a fixed one and one chosen by a parameter, which an
// unknown ID turns to the transparent empty image.
TEST_F(VynthTest, FrameRateSamplersSampleTheirImages) {
    uploadImage(5, 2, 2, {{255, 0, 51, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}});
    uploadImage(6, 1, 1, {{0, 255, 0, 255}});
    std::shared_ptr<VynthDef> def = buildDefinition(R"(
name: framePictures
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: image, defaultValue: 6.0}]
vgens:
  - {className: Vec2Of, rate: frame, inputs: [{type: constant, dimension: 1, value: 0.25},
     {type: constant, dimension: 1, value: 0.25}], outputs: [{dimension: 2}]}
  - {className: FramePicture, rate: frame,
     sampler: {image: 5, imageArgType: constant, minFilterMode: nearest, magFilterMode: nearest,
              enableAnisotropicFiltering: false},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: FramePicture, rate: frame,
     sampler: {image: 0, imageArgType: parameter, addressModeU: clampToEdge, addressModeV: clampToEdge},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: Combine, rate: pixel, inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 4},
     {type: vgen, vgenIndex: 2, outputIndex: 0, dimension: 4}], outputs: [{dimension: 4}]}
)");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->imageBindings().size(), 2u);
    EXPECT_EQ(def->imageBindings()[0].binding, def->computeBufferBinding() + 1);
    EXPECT_EQ(def->imageBindings()[1].binding, def->computeBufferBinding() + 2);
    std::shared_ptr<Vynth> vynth = createVynth(def);
    ASSERT_NE(vynth, nullptr);
    EXPECT_EQ(countWrong(renderFrame(*vynth, 0, 0.0), [](uint32_t, uint32_t) { return Pixel{255, 255, 51, 255}; }),
              0);
    vynth->setParameterByName("image", 42.0f);
    EXPECT_EQ(countWrong(renderFrame(*vynth, 0, 0.0), [](uint32_t, uint32_t) { return Pixel{255, 0, 51, 255}; }), 0);
    vynth->releaseCommandBuffers();
}

}  // namespace
}  // namespace vyn::comp
