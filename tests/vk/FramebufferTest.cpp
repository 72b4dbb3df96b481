#include "vk/Framebuffer.h"

#include "comp/Canvas.h"
#include "vk/Allocator.h"
#include "vk/Device.h"
#include "vk/HostImage.h"
#include "vk/Shader.h"

#include "CompileGlsl.h"
#include "DrawPipeline.h"
#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace vyn::vk {
namespace {

using FramebufferTest = test::GpuTest;

// The number of channels of the host image's pixels that differ from
// expected(x, y); rows are read at the image's pitch.
template <typename Expected>
int countWrongPixels(const HostImage& image, uint32_t width, uint32_t height, Expected expected) {
    // The mapped memory may only be read after the submission that fills it has finished, which
    // submitAndWait provides for the callers here.
    const auto* mapped = static_cast<const uint8_t*>(image.mappedAddress());
    int wrong = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // A row can be longer than width * 4 bytes, so the row's start comes from the pitch;
            // within a row the pixels are packed at 4 bytes each.
            const uint8_t* pixel = mapped + y * image.rowPitch() + x * 4;
            std::array<uint8_t, 4> want = expected(x, y);
            for (int c = 0; c < 4; ++c) {
                // The comparison adds 0 or 1 per channel, so one pixel can add up to 4 to the
                // count. A single total also avoids a failure message for each pixel.
                wrong += pixel[c] != want[c];
            }
        }
    }
    return wrong;
}

// Three offscreen targets with their canvas; each is cleared through the
// canvas's render pass to its own colour and read back. The pass leaves the
// image in the present layout, which the read-back transitions from.
TEST_F(FramebufferTest, ThreeImagesClearedThroughTheirCanvas) {
    const uint32_t width = 40, height = 30;
    Framebuffer framebuffer(device);
    // The canvas exists before create is called; creation only fills it with images.
    ASSERT_NE(framebuffer.canvas(), nullptr);
    ASSERT_TRUE(framebuffer.create(width, height, 3));
    EXPECT_EQ(framebuffer.format(), VK_FORMAT_R8G8B8A8_UNORM);
    std::shared_ptr<comp::Canvas> canvas = framebuffer.canvas();
    EXPECT_EQ(canvas->numberOfImages(), 3u);
    EXPECT_EQ(canvas->width(), width);
    EXPECT_EQ(canvas->height(), height);
    EXPECT_NE(canvas->renderPass(), VK_NULL_HANDLE);
    // A set drops repeated handles, so a size of 3 proves that no two indices share an image.
    std::set<VkImage> distinct;
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_NE(framebuffer.image(i), VK_NULL_HANDLE);
        EXPECT_NE(canvas->framebuffer(i), VK_NULL_HANDLE);
        distinct.insert(framebuffer.image(i));
    }
    EXPECT_EQ(distinct.size(), 3u);

    // The three alphas differ as well, so a target that lost its alpha or forced it to 255 would
    // be noticed.
    const std::array<std::array<uint8_t, 4>, 3> colours = {{{255, 0, 0, 255}, {0, 255, 0, 51}, {0, 0, 255, 0}}};
    for (uint64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        HostImage readBack(device);
        ASSERT_TRUE(readBack.create(width, height));
        // The lambda captures locals by reference, which holds because the call returns only after
        // the commands have run.
        submitAndWait([&](VkCommandBuffer commands) {
            VkClearValue clear = {};
            for (int c = 0; c < 4; ++c) {
                // An 8-bit normalized format stores a float as value * 255 rounded, so the
                // division is undone exactly: 51 / 255 = 0.2, which is stored as 51 again.
                clear.color.float32[c] = colours[i][c] / 255.0f;
            }
            VkRenderPassBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = canvas->renderPass();
            begin.framebuffer = canvas->framebuffer(i);
            begin.renderArea = {{0, 0}, {width, height}};
            begin.clearValueCount = 1;
            begin.pClearValues = &clear;
            // Nothing is drawn between begin and end; the clear on loading the attachment does all
            // the work.
            vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
            vkCmdEndRenderPass(commands);

            // Copies and the layout change are recorded after the pass has ended, because Vulkan
            // forbids transfer commands inside a render pass.
            recordReadBack(commands, framebuffer.image(i), readBack, width, height);
        });
        int wrong = countWrongPixels(readBack, width, height, [&](uint32_t, uint32_t) { return colours[i]; });
        EXPECT_EQ(wrong, 0);
    }
}

// A small draw through the canvas: shader modules made from SPIR-V compiled
// here, a pipeline on the canvas's render pass, and a strip covering the
// left half of the target over a cleared right half.
TEST_F(FramebufferTest, DrawsThroughItsCanvas) {
    const uint32_t width = 40, height = 30;
    Framebuffer framebuffer(device);
    ASSERT_TRUE(framebuffer.create(width, height, 1));
    std::shared_ptr<comp::Canvas> canvas = framebuffer.canvas();

    std::vector<char> vertexCode = test::compileGlsl(
        "#version 450\n"
        "void main() {\n"
        "    vec2 corner = vec2(float(gl_VertexIndex / 2), float(gl_VertexIndex % 2));\n"
        "    gl_Position = vec4(corner.x - 1.0, corner.y * 2.0 - 1.0, 0.0, 1.0);\n"
        "}\n",
        shaderc_vertex_shader);
    std::vector<char> fragmentCode = test::compileGlsl(
        "#version 450\nlayout(location = 0) out vec4 color;\nvoid main() { color = vec4(1.0, 0.0, 0.2, 1.0); }\n",
        shaderc_fragment_shader);
    Shader vertex(Shader::Kind::kVertex, device, "main");
    Shader fragment(Shader::Kind::kFragment, device, "main");
    ASSERT_TRUE(vertex.create(vertexCode.data(), vertexCode.size()));
    ASSERT_TRUE(fragment.create(fragmentCode.data(), fragmentCode.size()));

    VkDevice vkDevice = device->device();
    VkPipelineLayoutCreateInfo layoutInfo = {};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(vkDevice, &layoutInfo, nullptr, &layout), VK_SUCCESS);

    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(test::createDrawPipeline(vkDevice, vertex, fragment, layout, canvas->renderPass(), {width, height},
                                       VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, nullptr, &pipeline),
              VK_SUCCESS);

    HostImage readBack(device);
    ASSERT_TRUE(readBack.create(width, height));
    submitAndWait([&](VkCommandBuffer commands) {
        VkClearValue clear = {};
        VkRenderPassBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = canvas->renderPass();
        begin.framebuffer = canvas->framebuffer(0);
        begin.renderArea = {{0, 0}, {width, height}};
        begin.clearValueCount = 1;
        begin.pClearValues = &clear;
        vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdDraw(commands, 4, 1, 0, 0);
        vkCmdEndRenderPass(commands);
        recordReadBack(commands, framebuffer.image(0), readBack, width, height);
    });
    int wrong = countWrongPixels(readBack, width, height, [&](uint32_t x, uint32_t) {
        return x < width / 2 ? std::array<uint8_t, 4>{255, 0, 51, 255} : std::array<uint8_t, 4>{0, 0, 0, 0};
    });
    EXPECT_EQ(wrong, 0);

    vkDestroyPipeline(vkDevice, pipeline, nullptr);
    vkDestroyPipelineLayout(vkDevice, layout, nullptr);
}

// With a count of 0 no image can fail, so the error comes from the canvas first and is then
// reported by the framebuffer too. The canvas object is still there and can be asked for its
// count.
TEST_F(FramebufferTest, NoImagesLeaveTheCanvasWithout) {
    Framebuffer framebuffer(device);
    EXPECT_FALSE(framebuffer.create(64, 64, 0));
    EXPECT_EQ(log->count(spdlog::level::err, "Canvas failed to build from empty set of images."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "framebuffer failed to create canvas."), 1u);
    EXPECT_EQ(framebuffer.canvas()->numberOfImages(), 0u);
}

// A failure at the second of three images keeps the first and never touches
// the canvas.
TEST_F(FramebufferTest, FailedImageStopsCreation) {
    Framebuffer framebuffer(device);
    // The count starts here, so the first image gets its memory and the second does not.
    device->allocator()->failAllocationForTesting(2);
    EXPECT_FALSE(framebuffer.create(64, 64, 3));
    EXPECT_EQ(log->count(spdlog::level::err, "DeviceImage failed to create image."), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "framebuffer failed to create images."), 1u);
    EXPECT_EQ(framebuffer.numberOfImages(), 1u);
    // A null render pass shows that the canvas was never built.
    EXPECT_EQ(framebuffer.canvas()->renderPass(), VK_NULL_HANDLE);
    EXPECT_EQ(device->allocator()->liveAllocations(), 1u);
    framebuffer.destroy();
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
    // A repeated destroy must find nothing left to release, as must the destructor after it.
    framebuffer.destroy();
}

}  // namespace
}  // namespace vyn::vk
