/*
 * Builds the GPU environment that definition tests run in, then takes YAML text through to pixels.
 * buildDefinition parses the text against the registered templates and builds the result for the
 * current canvas, createVynth makes a node from it, and renderFrame submits that node's work and
 * reads the target back. The pools, sampler factory, image map and canvas are shared by what a
 * test builds, so SetUp makes them first and TearDown drops them before the base fixture's own
 * teardown.
 */
#include "GpuDefFixture.h"

#include "base/AbstractVynthDef.h"
#include "comp/Canvas.h"
#include "comp/Vynth.h"
#include "comp/VynthDef.h"
#include "vk/CommandBuffer.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"
#include "vk/HostImage.h"

#include <gtest/gtest.h>

namespace vyn::comp::test {

// SetUp checks the number of templates, so adding or removing one means changing the 12 there.
// Broken and FrameBroken are part of that count: they must parse, because the undefined functions
// they call are meant to fail only when shaders are compiled, one at pixel rate and one at frame
// rate.
const char* const kGpuTestVGens = R"(
name: Rgba
rates: [frame, shape, pixel]
inputs: [r, g, b, a]
outputs: [out]
dimensions: [{inputs: 1, outputs: 4}]
shader: "@out = vec4(@r, @g, @b, @a);"
---
name: Seconds
rates: [frame, shape, pixel]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = @time;"
---
name: Scale
rates: [frame, shape, pixel]
inputs: [a, b]
outputs: [out]
dimensions: [{inputs: 1, outputs: 1}]
shader: "@out = @a * @b;"
---
name: Vec2Of
rates: [frame, shape, pixel]
inputs: [x, y]
outputs: [out]
dimensions: [{inputs: 1, outputs: 2}]
shader: "@out = vec2(@x, @y);"
---
name: Vec3Of
rates: [frame, shape, pixel]
inputs: [x, y, z]
outputs: [out]
dimensions: [{inputs: 1, outputs: 3}]
shader: "@out = vec3(@x, @y, @z);"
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
name: FramePicture
rates: [frame]
sampler: true
inputs: [pos]
outputs: [out]
dimensions: [{inputs: 2, outputs: 4}]
shader: "@out = textureLod(@sampler, @pos, 0.0);"
---
name: Reveal
rates: [pixel]
inputs: [color]
outputs: [out]
dimensions: [{inputs: 4, outputs: 4}]
shader: "@out = vec4(@color.r, @color.g, @color.a, 1.0);"
---
name: Combine
rates: [pixel]
inputs: [a, b]
outputs: [out]
dimensions: [{inputs: 3, outputs: 4}, {inputs: 4, outputs: 4}]
shader: "@out = vec4(@a.r, @b.g, @a.b, 1.0);"
---
name: Broken
rates: [pixel]
outputs: [out]
dimensions: [{outputs: 4}]
shader: "@out = notAFunction(1.0);"
---
name: FrameBroken
rates: [frame]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = alsoNotAFunction();"
)";

void GpuDefTest::SetUp() {
    GpuTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on with a device that may not exist.
    if (HasFatalFailure()) {
        return;
    }
    computePool = std::make_shared<vk::CommandPool>(device);
    drawPool = std::make_shared<vk::CommandPool>(device);
    ASSERT_TRUE(computePool->create());
    ASSERT_TRUE(drawPool->create());
    samplerFactory = std::make_shared<SamplerFactory>(device);
    imageMap = std::make_shared<ImageMap>();
    compiler = std::make_unique<ShaderCompiler>();
    ASSERT_TRUE(compiler->loadCompiler());
    archetypes = std::make_unique<base::Archetypes>();
    ASSERT_EQ(archetypes->parseAbstractVGensFromString(kGpuTestVGens), 12);
    makeTargets(1);
    // The compositor's empty image: one transparent black pixel.
    imageMap->setEmptyImage(uploadImage(-1, 1, 1, {{0, 0, 0, 0}}));
}

void GpuDefTest::makeTargets(uint64_t images) {
    // The fixture's hold on the old canvas goes before the framebuffer it came from is replaced.
    // buildDefinition uses whichever canvas is current, so call this before building the
    // definitions that will draw to the new targets.
    canvas.reset();
    framebuffer = std::make_unique<vk::Framebuffer>(device);
    ASSERT_TRUE(framebuffer->create(kWidth, kHeight, images));
    canvas = framebuffer->canvas();
}

void GpuDefTest::TearDown() {
    // The device can be null here, since TearDown also runs after a failed SetUp. Otherwise the
    // wait comes first because Vulkan objects must not be destroyed while submitted work still
    // uses them.
    if (device) {
        vkDeviceWaitIdle(device->device());
    }
    archetypes.reset();
    compiler.reset();
    imageMap.reset();
    samplerFactory.reset();
    canvas.reset();
    framebuffer.reset();
    drawPool.reset();
    computePool.reset();
    GpuTest::TearDown();
}

std::shared_ptr<const base::AbstractVynthDef> GpuDefTest::parseDefinition(const std::string& yaml) {
    std::vector<std::shared_ptr<base::AbstractVynthDef>> defs = archetypes->parseFromString(yaml);
    // Text that yields several definitions is refused just like text that yields none.
    if (defs.size() != 1) {
        return nullptr;
    }
    return defs.front();
}

std::shared_ptr<VynthDef> GpuDefTest::buildDefinition(const std::string& yaml) {
    std::shared_ptr<const base::AbstractVynthDef> abstract = parseDefinition(yaml);
    // A rejected parse marks the test as failed, while a failed build below only returns null, so
    // tests of broken shaders can expect that null.
    EXPECT_NE(abstract, nullptr) << "definition rejected before the GPU build";
    if (!abstract) {
        return nullptr;
    }
    auto def = std::make_shared<VynthDef>(device, canvas, computePool, drawPool, samplerFactory, abstract);
    if (!def->build(*compiler)) {
        return nullptr;
    }
    return def;
}

std::shared_ptr<Vynth> GpuDefTest::createVynth(const std::shared_ptr<VynthDef>& def, int nodeID) {
    auto vynth = std::make_shared<Vynth>(device, nodeID, def, imageMap);
    if (!vynth->create()) {
        return nullptr;
    }
    return vynth;
}

std::shared_ptr<vk::DeviceImage> GpuDefTest::uploadImage(int32_t imageID, uint32_t width, uint32_t height,
                                                         const std::vector<Pixel>& pixels) {
    EXPECT_EQ(pixels.size(), static_cast<size_t>(width) * height);
    std::shared_ptr<vk::DeviceImage> image = uploadRgba(width, height, pixels.data());
    // A negative ID skips the map and leaves the caller to place the returned image, as SetUp does
    // with -1 for the empty image.
    if (imageID >= 0) {
        imageMap->addImage(imageID, image);
    }
    return image;
}

std::vector<Pixel> GpuDefTest::renderFrame(Vynth& vynth, uint32_t imageIndex, double frameTime, Pixel clearColor) {
    EXPECT_TRUE(vynth.prepareFrame(imageIndex, frameTime));
    // Nodes without compute commands skip this submission. For the others, waiting here finishes
    // the compute work before the draw is submitted, so no semaphore is needed between the two.
    if (vynth.computeCommands()) {
        VkCommandBuffer secondary = vynth.computeCommands()->buffer(imageIndex);
        submitAndWait([&](VkCommandBuffer commands) { vkCmdExecuteCommands(commands, 1, &secondary); });
    }
    vk::HostImage readBack(device);
    EXPECT_TRUE(readBack.create(kWidth, kHeight));
    submitAndWait([&](VkCommandBuffer commands) {
        VkClearValue clear = {};
        for (int c = 0; c < 4; ++c) {
            // Maps bytes to the 0 to 1 range: 255 becomes 1.0 and 51 becomes 0.2.
            clear.color.float32[c] = clearColor[c] / 255.0f;
        }
        VkRenderPassBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = canvas->renderPass();
        begin.framebuffer = canvas->framebuffer(imageIndex);
        begin.renderArea = {{0, 0}, {kWidth, kHeight}};
        begin.clearValueCount = 1;
        begin.pClearValues = &clear;
        // With this contents flag the subpass may only execute secondary command buffers, so the
        // draw commands cannot be recorded inline here.
        vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
        VkCommandBuffer secondary = vynth.drawCommands()->buffer(imageIndex);
        vkCmdExecuteCommands(commands, 1, &secondary);
        vkCmdEndRenderPass(commands);
        // The copy has to be recorded after the render pass ends, and hostPixels may read the
        // result only once submitAndWait has returned.
        recordReadBack(commands, framebuffer->image(imageIndex), readBack, kWidth, kHeight);
    });
    return hostPixels(readBack, kWidth, kHeight);
}

}  // namespace vyn::comp::test
