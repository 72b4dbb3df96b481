/*
 * Gives compositor tests a small offscreen framebuffer, a compositor drawing into it, and a set of
 * vynth definitions to play. A frame is prepared for one target image, its command buffers are
 * submitted with a fence, and the finished target is copied to host memory as pixels. Rendering
 * steps through the target images in turn and waits for each frame, so one fence serves them all.
 * Definitions can only be built after the VGens they name have been parsed, which is why setup
 * loads those first.
 */
#include "comp/CompositorFixture.h"

#include "base/AbstractVynthDef.h"
#include "comp/StageManager.h"
#include "vk/Buffer.h"
#include "vk/CommandBuffer.h"
#include "vk/Device.h"
#include "vk/HostImage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace vyn::comp::test {

// Six documents, a count SetUp checks. Channels keeps only two components of its texture, and
// RedGreen widens such a pair to an opaque colour with blue at 0.
const char* const kCompositorVGens = R"(
name: Rgba
rates: [frame, shape, pixel]
inputs: [r, g, b, a]
outputs: [out]
dimensions: [{inputs: 1, outputs: 4}]
shader: "@out = vec4(@r, @g, @b, @a);"
---
name: Pass
rates: [pixel]
inputs: [color]
outputs: [out]
dimensions: [{inputs: 4, outputs: 4}]
shader: "@out = @color;"
---
name: TexCoord
rates: [shape, pixel]
outputs: [out]
dimensions: [{outputs: 2}]
shader: "@out = @vTexPos;"
---
name: Picture
rates: [shape, pixel]
sampler: true
inputs: [pos]
outputs: [out]
dimensions: [{inputs: 2, outputs: 4}]
shader: "@out = texture(@sampler, @pos);"
---
name: Channels
rates: [pixel]
sampler: true
inputs: [pos]
outputs: [out]
dimensions: [{inputs: 2, outputs: 2}]
shader: "@out = texture(@sampler, @pos).xy;"
---
name: RedGreen
rates: [pixel]
inputs: [rg]
outputs: [out]
dimensions: [{inputs: 2, outputs: 4}]
shader: "@out = vec4(@rg, 0.0, 1.0);"
)";

// The vgenIndex values count from 0 within one definition and point at earlier entries, so in
// scope RedGreen reads Channels through index 1. The solid and computed definitions yield the same
// colour, but computed evaluates it once at frame rate and passes it to the pixel stage. The
// picture definition takes its image from parameter 0, whereas scope is fixed to image 1.
const char* const kCompositorVynthDefs = R"(
name: solid
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: r, defaultValue: 0.0}, {name: g, defaultValue: 0.0}, {name: b, defaultValue: 0.0},
             {name: a, defaultValue: 1.0}]
vgens:
  - {className: Rgba, rate: pixel, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: parameter, dimension: 1, index: 1}, {type: parameter, dimension: 1, index: 2},
     {type: parameter, dimension: 1, index: 3}], outputs: [{dimension: 4}]}
---
name: computed
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: r, defaultValue: 0.0}, {name: g, defaultValue: 0.0}, {name: b, defaultValue: 0.0},
             {name: a, defaultValue: 1.0}]
vgens:
  - {className: Rgba, rate: frame, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: parameter, dimension: 1, index: 1}, {type: parameter, dimension: 1, index: 2},
     {type: parameter, dimension: 1, index: 3}], outputs: [{dimension: 4}]}
  - {className: Pass, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 4}],
     outputs: [{dimension: 4}]}
---
name: picture
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: image, defaultValue: 0.0}]
vgens:
  - {className: TexCoord, rate: pixel, outputs: [{dimension: 2}]}
  - {className: Picture, rate: pixel,
     sampler: {image: 0, imageArgType: parameter, minFilterMode: nearest, magFilterMode: nearest,
               enableAnisotropicFiltering: false},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
---
name: scope
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: TexCoord, rate: pixel, outputs: [{dimension: 2}]}
  - {className: Channels, rate: pixel,
     sampler: {image: 1, imageArgType: constant, minFilterMode: nearest, magFilterMode: nearest,
               enableAnisotropicFiltering: false},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 2}]}
  - {className: RedGreen, rate: pixel, inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 2}],
     outputs: [{dimension: 4}]}
)";

void CompositorTest::SetUp() {
    vyn::test::StageTest::SetUp();
    // A failed assertion in the base SetUp only returns from that function, so it has to be
    // checked here before the device is used.
    if (HasFatalFailure()) {
        return;
    }
    framebuffer = std::make_unique<vk::Framebuffer>(device);
    ASSERT_TRUE(framebuffer->create(kWidth, kHeight, kImages));
    compositor = std::make_shared<Compositor>(device, framebuffer->canvas());
    ASSERT_TRUE(compositor->create());
    archetypes = std::make_unique<base::Archetypes>();
    ASSERT_EQ(archetypes->parseAbstractVGensFromString(kCompositorVGens), 6);
    ASSERT_EQ(define(kCompositorVynthDefs), 4);
    VkFenceCreateInfo info = {};
    // With no flags set the fence starts unsignaled, as vkQueueSubmit requires.
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    ASSERT_EQ(vkCreateFence(device->device(), &info, nullptr, &frameFence), VK_SUCCESS);
}

// Runs even when SetUp stopped early, hence the checks on each object. The device must be idle
// before the fence is destroyed, since a pending submission may still use it. The compositor goes
// before the framebuffer whose canvas it was given.
void CompositorTest::TearDown() {
    if (device) {
        vkDeviceWaitIdle(device->device());
        if (frameFence != VK_NULL_HANDLE) {
            vkDestroyFence(device->device(), frameFence, nullptr);
        }
    }
    if (compositor) {
        compositor->destroy();
        compositor.reset();
    }
    archetypes.reset();
    framebuffer.reset();
    vyn::test::StageTest::TearDown();
}

// Returns how many definitions were both parsed and built, so a caller comparing it with the
// expected number notices a failure in either step.
int CompositorTest::define(const std::string& yaml) {
    int built = 0;
    for (const std::shared_ptr<base::AbstractVynthDef>& def : archetypes->parseFromString(yaml)) {
        built += compositor->buildVynthDef(def);
    }
    return built;
}

bool CompositorTest::submitFrame(uint32_t imageIndex, double frameTime, VkFence fence) {
    // Preparation comes first because the primaries fetched below are the ones to submit for this
    // frame.
    if (!compositor->prepareFrame(imageIndex, frameTime)) {
        return false;
    }
    VkCommandBuffer buffers[2];
    uint32_t count = 0;
    // Compute work is optional: with it the submission holds two command buffers, without it just
    // the draw. Compute is placed first because buffers in a submission begin in array order and
    // drawing may depend on its results.
    if (compositor->computePrimary()) {
        buffers[count++] = compositor->computePrimary()->buffer(imageIndex);
    }
    buffers[count++] = compositor->drawPrimary()->buffer(imageIndex);
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = count;
    submit.pCommandBuffers = buffers;
    return vkQueueSubmit(device->graphicsQueue(), 1, &submit, fence) == VK_SUCCESS;
}

std::vector<Pixel> CompositorTest::renderFrame(double frameTime) {
    const uint32_t imageIndex = nextImage;
    // Wraps after the last image, so successive calls exercise each target and the command buffers
    // belonging to its index.
    nextImage = static_cast<uint32_t>((nextImage + 1) % kImages);
    EXPECT_TRUE(submitFrame(imageIndex, frameTime, frameFence));
    // Held until the frame has finished, as a frame driver holds what it submitted.
    std::shared_ptr<vk::CommandBuffer> compute = compositor->computePrimary();
    std::shared_ptr<vk::CommandBuffer> draw = compositor->drawPrimary();
    vkWaitForFences(device->device(), 1, &frameFence, VK_TRUE, UINT64_MAX);
    // The fence must be unsignaled again before the next frame can submit with it.
    vkResetFences(device->device(), 1, &frameFence);
    // Transfers staged so far are submitted only after the frame has finished, and the queue is
    // then drained before the target is read.
    EXPECT_TRUE(compositor->stageManager()->submitTransferCommands());
    vkQueueWaitIdle(device->graphicsQueue());
    return readTarget(imageIndex);
}

// Expects rendering to the image to have finished, because it copies the target without waiting on
// any frame fence.
std::vector<Pixel> CompositorTest::readTarget(uint32_t imageIndex) {
    vk::HostImage host(device);
    EXPECT_TRUE(host.create(kWidth, kHeight));
    const VkImage source = framebuffer->image(imageIndex);
    // The target goes back to the layout the render pass leaves, so it can
    // be read again.
    submitAndWait([&](VkCommandBuffer commands) {
        recordReadBack(commands, source, host, kWidth, kHeight, /*restoreSource=*/true);
    });
    return hostPixels(host, kWidth, kHeight);
}

std::shared_ptr<vk::HostBuffer> CompositorTest::pixelBuffer(const std::vector<Pixel>& pixels) {
    // Four bytes per pixel, so two pixels need 8 bytes, copied in the order given with no row
    // padding.
    std::vector<uint8_t> bytes(pixels.size() * 4);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    return stagingBuffer(bytes);
}

// Allows each channel, alpha included, to be off by 1 to absorb rounding: an expected 128 accepts
// 127 to 129. An empty frame passes, so callers that care must check the size themselves.
bool CompositorTest::allNear(const std::vector<Pixel>& frame, Pixel expected) {
    for (const Pixel& pixel : frame) {
        for (int c = 0; c < 4; ++c) {
            if (std::abs(int(pixel[c]) - int(expected[c])) > 1) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace vyn::comp::test
