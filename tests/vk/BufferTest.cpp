#include "vk/Buffer.h"

#include "comp/Canvas.h"
#include "vk/Allocator.h"
#include "vk/Device.h"
#include "vk/Framebuffer.h"
#include "vk/HostImage.h"
#include "vk/Shader.h"

#include "CompileGlsl.h"
#include "DrawPipeline.h"
#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace vyn::vk {
namespace {

using BufferTest = test::GpuTest;

TEST(BufferKindTest, UsageAndMemoryPerKind) {
    struct Case {
        Buffer::Kind kind;
        VkBufferUsageFlags usage;
        Allocator::MemoryUsage hostMemory;
    };
    const Case cases[] = {
        {Buffer::Kind::kIndex, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
        {Buffer::Kind::kUniform, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
        {Buffer::Kind::kVertex, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
        {Buffer::Kind::kStaging, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, Allocator::MemoryUsage::kCpuOnly},
        {Buffer::Kind::kStorage, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
    };
    // Usage depends on the kind alone. For host memory only staging differs, asking for kCpuOnly;
    // the device request is the same for every kind.
    for (const Case& c : cases) {
        EXPECT_EQ(Buffer::usageOf(c.kind), c.usage);
        Allocator::AllocationCreateInfo host = Buffer::allocationRequest(c.kind, true);
        EXPECT_EQ(host.usage, c.hostMemory);
        EXPECT_TRUE(host.mapped);
        EXPECT_EQ(host.requiredFlags, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        EXPECT_EQ(host.preferredFlags, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
        Allocator::AllocationCreateInfo gpu = Buffer::allocationRequest(c.kind, false);
        EXPECT_EQ(gpu.usage, Allocator::MemoryUsage::kGpuOnly);
        EXPECT_FALSE(gpu.mapped);
        EXPECT_EQ(gpu.requiredFlags, 0u);
        EXPECT_EQ(gpu.preferredFlags, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
}

// One word per pixel of a 32 x 32 RGBA8 image: every buffer below holds
// 1024 words, 4096 bytes.
constexpr uint32_t kSide = 32;
constexpr uint32_t kWords = kSide * kSide;
constexpr uint64_t kBytes = kWords * 4;

// The word an RGBA8 pixel holds, its bytes in order (R the lowest).
uint32_t wordOf(const std::array<uint8_t, 4>& pixel) {
    return uint32_t(pixel[0]) | uint32_t(pixel[1]) << 8 | uint32_t(pixel[2]) << 16 | uint32_t(pixel[3]) << 24;
}

// Words that differ from word to word and from kind to kind, and are never
// zero (a pixel no point was drawn on reads 0), so that memory the GPU reads
// in place of the mapped one shows.
std::vector<uint32_t> patternOf(Buffer::Kind kind) {
    std::vector<uint32_t> words(kWords);
    for (uint32_t i = 0; i < kWords; ++i) {
        words[i] = ((i * 2654435761u) ^ (0x01010101u * (static_cast<uint32_t>(kind) + 1))) | 1u;
    }
    if (kind == Buffer::Kind::kIndex) {
        // A permutation of the vertices: 37 and 1024 have no common factor.
        for (uint32_t i = 0; i < kWords; ++i) {
            words[i] = (i * 37) % kWords;
        }
    }
    return words;
}

std::vector<uint32_t> mappedWords(const HostBuffer& buffer) {
    std::vector<uint32_t> words(kWords);
    std::memcpy(words.data(), buffer.mappedAddress(), kBytes);
    return words;
}

// The GPU side of the test: a compute pipeline that XORs the uniform block
// into the storage buffer, and a point pipeline that draws vertex i (its
// index from the index buffer) at pixel i in the colour of its one uint
// attribute. Pipelines are built over the canvas's render pass.
class KindPipelines {
public:
    KindPipelines(VkDevice device, const std::shared_ptr<Device>& owner, VkRenderPass renderPass)
        : device(device),
          compute(Shader::Kind::kCompute, owner, "main"),
          vertex(Shader::Kind::kVertex, owner, "main"),
          fragment(Shader::Kind::kFragment, owner, "main") {
        build(renderPass);
    }
    ~KindPipelines() {
        vkDestroyPipeline(device, drawPipeline, nullptr);
        vkDestroyPipelineLayout(device, drawLayout, nullptr);
        vkDestroyPipeline(device, computePipeline, nullptr);
        vkDestroyPipelineLayout(device, computeLayout, nullptr);
        vkDestroyDescriptorPool(device, pool, nullptr);
        vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    }

    bool built() const { return drawPipeline != VK_NULL_HANDLE && computePipeline != VK_NULL_HANDLE; }

    void bindBuffers(const HostBuffer& uniform, const HostBuffer& storage) {
        VkDescriptorBufferInfo infos[2] = {{uniform.buffer(), 0, kBytes}, {storage.buffer(), 0, kBytes}};
        VkWriteDescriptorSet writes[2] = {};
        for (uint32_t b = 0; b < 2; ++b) {
            writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[b].dstSet = set;
            writes[b].dstBinding = b;
            writes[b].descriptorCount = 1;
            writes[b].descriptorType = b == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[b].pBufferInfo = &infos[b];
        }
        vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    }

    void recordCompute(VkCommandBuffer commands) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, computePipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, computeLayout, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(commands, kWords / 64, 1, 1);
    }

    void recordDraw(VkCommandBuffer commands, const HostBuffer& indices, const HostBuffer& vertices) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, drawPipeline);
        VkBuffer vertexBuffer = vertices.buffer();
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(commands, 0, 1, &vertexBuffer, &offset);
        vkCmdBindIndexBuffer(commands, indices.buffer(), 0, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexed(commands, kWords, 1, 0, 0, 0);
    }

private:
    bool makeModule(Shader& shader, const char* source, shaderc_shader_kind kind) {
        std::vector<char> code = test::compileGlsl(source, kind);
        return !code.empty() && shader.create(code.data(), code.size());
    }

    void build(VkRenderPass renderPass) {
        if (!makeModule(compute, R"(#version 450
layout(local_size_x = 64) in;
layout(std140, binding = 0) uniform Words { uvec4 words[256]; } u;
layout(std430, binding = 1) buffer Data { uint words[]; } s;
void main() {
    uint i = gl_GlobalInvocationID.x;
    s.words[i] ^= u.words[i / 4][i % 4];
}
)",
                        shaderc_compute_shader) ||
            !makeModule(vertex, R"(#version 450
layout(location = 0) in uint value;
layout(location = 0) flat out uint colour;
void main() {
    vec2 pixel = vec2(gl_VertexIndex % 32, gl_VertexIndex / 32) + 0.5;
    gl_Position = vec4(pixel / 16.0 - 1.0, 0.0, 1.0);
    gl_PointSize = 1.0;
    colour = value;
}
)",
                        shaderc_vertex_shader) ||
            !makeModule(fragment, R"(#version 450
layout(location = 0) flat in uint colour;
layout(location = 0) out vec4 result;
void main() { result = unpackUnorm4x8(colour); }
)",
                        shaderc_fragment_shader)) {
            return;
        }

        VkDescriptorSetLayoutBinding bindings[2] = {};
        for (uint32_t b = 0; b < 2; ++b) {
            bindings[b].binding = b;
            bindings[b].descriptorType = b == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            bindings[b].descriptorCount = 1;
            bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo setInfo = {};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        setInfo.bindingCount = 2;
        setInfo.pBindings = bindings;
        EXPECT_EQ(vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &setLayout), VK_SUCCESS);
        VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
        VkDescriptorPoolCreateInfo poolInfo = {};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 2;
        poolInfo.pPoolSizes = sizes;
        EXPECT_EQ(vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo allocateInfo = {};
        allocateInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocateInfo.descriptorPool = pool;
        allocateInfo.descriptorSetCount = 1;
        allocateInfo.pSetLayouts = &setLayout;
        EXPECT_EQ(vkAllocateDescriptorSets(device, &allocateInfo, &set), VK_SUCCESS);

        VkPipelineLayoutCreateInfo layoutInfo = {};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &setLayout;
        EXPECT_EQ(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &computeLayout), VK_SUCCESS);
        VkComputePipelineCreateInfo computeInfo = {};
        computeInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        computeInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        computeInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        computeInfo.stage.module = compute.shaderModule();
        computeInfo.stage.pName = compute.entryPoint().c_str();
        computeInfo.layout = computeLayout;
        EXPECT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &computeInfo, nullptr, &computePipeline),
                  VK_SUCCESS);

        layoutInfo.setLayoutCount = 0;
        layoutInfo.pSetLayouts = nullptr;
        EXPECT_EQ(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &drawLayout), VK_SUCCESS);
        VkVertexInputBindingDescription binding = {0, 4, VK_VERTEX_INPUT_RATE_VERTEX};
        VkVertexInputAttributeDescription attribute = {0, 0, VK_FORMAT_R32_UINT, 0};
        VkPipelineVertexInputStateCreateInfo vertexInput = {};
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        vertexInput.vertexBindingDescriptionCount = 1;
        vertexInput.pVertexBindingDescriptions = &binding;
        vertexInput.vertexAttributeDescriptionCount = 1;
        vertexInput.pVertexAttributeDescriptions = &attribute;
        EXPECT_EQ(test::createDrawPipeline(device, vertex, fragment, drawLayout, renderPass, {kSide, kSide},
                                           VK_PRIMITIVE_TOPOLOGY_POINT_LIST, &vertexInput, &drawPipeline),
                  VK_SUCCESS);
    }

    VkDevice device;
    Shader compute;
    Shader vertex;
    Shader fragment;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout computeLayout = VK_NULL_HANDLE;
    VkPipeline computePipeline = VK_NULL_HANDLE;
    VkPipelineLayout drawLayout = VK_NULL_HANDLE;
    VkPipeline drawPipeline = VK_NULL_HANDLE;
};

// Every kind of host buffer is mapped at creation, and the GPU uses what the
// CPU wrote through the address, each kind as it is meant to be used: the
// staging buffer as a copy source, index and vertex data by a draw, the
// uniform block by a compute shader that writes its XOR into the storage
// buffer, which the CPU then reads back through its own address. All five
// live at once, each in memory of its own. Release returns the memory.
TEST_F(BufferTest, HostBuffersOfEveryKindAreMapped) {
    using Kind = Buffer::Kind;
    std::vector<std::unique_ptr<HostBuffer>> buffers;
    for (int kind = 0; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        auto buffer = std::make_unique<HostBuffer>(device, static_cast<Kind>(kind), kBytes);
        EXPECT_EQ(buffer->buffer(), VK_NULL_HANDLE);
        EXPECT_EQ(buffer->mappedAddress(), nullptr);
        ASSERT_TRUE(buffer->create());
        EXPECT_NE(buffer->buffer(), VK_NULL_HANDLE);
        EXPECT_EQ(buffer->size(), kBytes);
        EXPECT_EQ(buffer->kind(), static_cast<Kind>(kind));
        ASSERT_NE(buffer->mappedAddress(), nullptr);
        std::memcpy(buffer->mappedAddress(), patternOf(static_cast<Kind>(kind)).data(), kBytes);
        buffers.push_back(std::move(buffer));
    }
    EXPECT_EQ(device->allocator()->liveAllocations(), 5u);
    const HostBuffer& indices = *buffers[0];
    const HostBuffer& uniform = *buffers[1];
    const HostBuffer& vertices = *buffers[2];
    const HostBuffer& staging = *buffers[3];
    HostBuffer& storage = *buffers[4];

    {
        Framebuffer target(device);
        ASSERT_TRUE(target.create(kSide, kSide, 1));
        KindPipelines pipelines(device->device(), device, target.canvas()->renderPass());
        ASSERT_TRUE(pipelines.built());
        pipelines.bindBuffers(uniform, storage);
        HostImage copied(device);
        HostImage drawn(device);
        ASSERT_TRUE(copied.create(kSide, kSide));
        ASSERT_TRUE(drawn.create(kSide, kSide));

        submitAndWait([&](VkCommandBuffer commands) {
            imageBarrier(commands, copied.image(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT);
            VkBufferImageCopy region = {};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {kSide, kSide, 1};
            vkCmdCopyBufferToImage(commands, staging.buffer(), copied.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   1, &region);
            imageBarrier(commands, copied.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                         VK_ACCESS_HOST_READ_BIT);

            pipelines.recordCompute(commands);
            // The storage buffer is read through its mapping next.
            VkMemoryBarrier written = {};
            written.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            written.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            written.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                                 &written, 0, nullptr, 0, nullptr);

            VkClearValue clear = {};
            VkRenderPassBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = target.canvas()->renderPass();
            begin.framebuffer = target.canvas()->framebuffer(0);
            begin.renderArea = {{0, 0}, {kSide, kSide}};
            begin.clearValueCount = 1;
            begin.pClearValues = &clear;
            vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
            pipelines.recordDraw(commands, indices, vertices);
            vkCmdEndRenderPass(commands);
            recordReadBack(commands, target.image(0), drawn, kSide, kSide);
        });

        const std::vector<uint32_t> stagingWords = patternOf(Kind::kStaging);
        const std::vector<uint32_t> vertexWords = patternOf(Kind::kVertex);
        const std::vector<uint32_t> uniformWords = patternOf(Kind::kUniform);
        const std::vector<uint32_t> storageWords = patternOf(Kind::kStorage);
        const std::vector<std::array<uint8_t, 4>> copiedPixels = hostPixels(copied, kSide, kSide);
        const std::vector<std::array<uint8_t, 4>> drawnPixels = hostPixels(drawn, kSide, kSide);
        const std::vector<uint32_t> stored = mappedWords(storage);
        int wrongCopied = 0, wrongDrawn = 0, wrongStored = 0;
        for (uint32_t i = 0; i < kWords; ++i) {
            wrongCopied += wordOf(copiedPixels[i]) != stagingWords[i];
            // Every vertex index appears once, so every pixel is drawn once.
            wrongDrawn += wordOf(drawnPixels[i]) != vertexWords[i];
            wrongStored += stored[i] != (storageWords[i] ^ uniformWords[i]);
        }
        EXPECT_EQ(wrongCopied, 0) << "staging words copied wrong; first pixel " << std::hex
                                  << wordOf(copiedPixels[0]) << " for " << stagingWords[0];
        EXPECT_EQ(wrongDrawn, 0) << "pixels drawn wrong from the index and vertex data; first " << std::hex
                                 << wordOf(drawnPixels[0]) << " for " << vertexWords[0];
        EXPECT_EQ(wrongStored, 0) << "storage words wrong after the shader's XOR of the uniform block; first "
                                  << std::hex << stored[0] << " for " << (storageWords[0] ^ uniformWords[0]);
    }

    for (std::unique_ptr<HostBuffer>& buffer : buffers) {
        buffer->destroy();
        EXPECT_EQ(buffer->buffer(), VK_NULL_HANDLE);
        EXPECT_EQ(buffer->mappedAddress(), nullptr);
        buffer->destroy();
    }
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
}

TEST_F(BufferTest, DeviceBufferForComputeOutput) {
    DeviceBuffer buffer(device, Buffer::Kind::kStorage, 1024);
    ASSERT_TRUE(buffer.create());
    EXPECT_NE(buffer.buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(device->allocator()->liveAllocations(), 1u);
}

// The kind is only checked by create, read as unsigned; nothing is allocated.
TEST_F(BufferTest, UnsupportedKindsAreRefused) {
    // 5 is just past the last kind, and -1 read as unsigned is the largest value, so both lie
    // above the range.
    for (int kind : {5, -1}) {
        HostBuffer buffer(device, static_cast<Buffer::Kind>(kind), 64);
        EXPECT_FALSE(buffer.create());
        EXPECT_EQ(buffer.buffer(), VK_NULL_HANDLE);
    }
    DeviceBuffer buffer(device, static_cast<Buffer::Kind>(5), 64);
    EXPECT_FALSE(buffer.create());
    // Two host buffers and one device buffer.
    EXPECT_EQ(log->count(spdlog::level::err, "buffer created with unsupported buffer type."), 3u);
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
}

TEST_F(BufferTest, FailedAllocationLeavesNothingToRelease) {
    // Makes the very next allocation fail.
    device->allocator()->failAllocationForTesting(1);
    HostBuffer host(device, Buffer::Kind::kUniform, 256);
    EXPECT_FALSE(host.create());
    EXPECT_EQ(host.buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(host.mappedAddress(), nullptr);
    EXPECT_EQ(log->count(spdlog::level::err, "failed to allocate buffer memory of 256 bytes."), 1u);

    // The injected failure was spent on host, so this one comes from the zero size itself.
    HostBuffer empty(device, Buffer::Kind::kStaging, 0);
    EXPECT_FALSE(empty.create());
    EXPECT_EQ(log->count(spdlog::level::err, "failed to allocate buffer memory of 0 bytes."), 1u);

    // destroy after a failed create must be harmless, as there is no handle or memory to release.
    host.destroy();
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
}

}  // namespace
}  // namespace vyn::vk
