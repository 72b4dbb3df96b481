/*
 * Builds one Vulkan pipeline with its layout, either for graphics from a vertex layout, a shape
 * and a canvas, or for compute from a single shader. Both paths store the shaders first, make the
 * layout through the same helper and then fill the same two handles, so an object holds one kind
 * of pipeline at a time. A false return can leave the layout in place, and teardown copes with
 * such a half-built state because it checks each handle for null.
 */
#include "comp/Pipeline.h"

#include "base/Manifest.h"
#include "base/RenderOptions.h"
#include "base/Shape.h"
#include "comp/Canvas.h"
#include "vk/Device.h"
#include "vk/Result.h"
#include "vk/Shader.h"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

namespace vyn::comp {

namespace {

// Float elements map to 32-bit formats with one channel per component, so a kVec3 reads 12 bytes
// per vertex. The switch has no default; a value outside the four cases falls through to the
// undefined format.
VkFormat attributeFormat(base::Manifest::ElementType type) {
    switch (type) {
    case base::Manifest::ElementType::kFloat:
        return VK_FORMAT_R32_SFLOAT;
    case base::Manifest::ElementType::kVec2:
        return VK_FORMAT_R32G32_SFLOAT;
    case base::Manifest::ElementType::kVec3:
        return VK_FORMAT_R32G32B32_SFLOAT;
    case base::Manifest::ElementType::kVec4:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
    return VK_FORMAT_UNDEFINED;
}

// Translates the requested mode and falls back to fill when the device cannot draw it. For
// example, kLine with nonSolidFill false logs the warning with "line" and returns fill, so the
// pipeline is still created, while kLine with nonSolidFill true returns line mode.
VkPolygonMode polygonMode(base::RenderOptions::PolygonMode mode, bool nonSolidFill) {
    VkPolygonMode vkMode = VK_POLYGON_MODE_FILL;
    if (mode == base::RenderOptions::PolygonMode::kLine) {
        vkMode = VK_POLYGON_MODE_LINE;
    } else if (mode == base::RenderOptions::PolygonMode::kPoint) {
        vkMode = VK_POLYGON_MODE_POINT;
    }
    // Line and point modes need the fillModeNonSolid feature; without it the
    // pipeline would be invalid.
    if (vkMode != VK_POLYGON_MODE_FILL && !nonSolidFill) {
        spdlog::warn("Pipeline draws with fill mode: the device does not support {} polygon mode.",
                     vkMode == VK_POLYGON_MODE_LINE ? "line" : "point");
        vkMode = VK_POLYGON_MODE_FILL;
    }
    return vkMode;
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<vk::Device> device) : device(std::move(device)) {}

// destroy comes first because it needs the device member, which is still held here. The shader
// references are dropped only in this destructor, so an earlier explicit destroy leaves them held.
Pipeline::~Pipeline() {
    destroy();
    vertexShader.reset();
    fragmentShader.reset();
    computeShader.reset();
}

// Makes the layout that both pipeline kinds are created against. Either input may be absent: a
// null set layout gives zero sets and a size of 0 gives zero push-constant ranges. The stages
// given here must also be named when push constants are recorded, so a graphics layout needs
// vertex and fragment together.
bool Pipeline::createLayout(VkDescriptorSetLayout descriptorSetLayout, uint32_t pushConstantSize,
                            VkShaderStageFlags pushConstantStages) {
    VkPushConstantRange range = {};
    range.stageFlags = pushConstantStages;
    range.offset = 0;
    range.size = pushConstantSize;
    VkPipelineLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = descriptorSetLayout != VK_NULL_HANDLE ? 1 : 0;
    info.pSetLayouts = descriptorSetLayout != VK_NULL_HANDLE ? &descriptorSetLayout : nullptr;
    // Vulkan does not accept a range of size 0, so an empty block has to be expressed as no range
    // at all.
    info.pushConstantRangeCount = pushConstantSize != 0 ? 1 : 0;
    info.pPushConstantRanges = pushConstantSize != 0 ? &range : nullptr;
    VkResult result = vkCreatePipelineLayout(device->device(), &info, nullptr, &pipelineLayout);
    if (result != VK_SUCCESS) {
        // The handle's content is not to be relied on after a failed call; null makes destroy skip
        // it.
        pipelineLayout = VK_NULL_HANDLE;
        spdlog::debug("vkCreatePipelineLayout failed: {} ({} push-constant bytes)", vk::resultName(result),
                      pushConstantSize);
        return false;
    }
    return true;
}

// Builds the graphics pipeline in the order shaders, vertex input, topology check, layout,
// pipeline. Call it on an object without live handles, since both are overwritten. The canvas must
// already have its size and render pass, because both are built into the pipeline.
bool Pipeline::create(const base::Manifest& vertexManifest, const base::Shape& shape,
                      const std::shared_ptr<Canvas>& canvas, std::shared_ptr<vk::Shader> vertex,
                      std::shared_ptr<vk::Shader> fragment, VkDescriptorSetLayout descriptorSetLayout,
                      uint32_t pushConstantSize, const base::RenderOptions& renderOptions) {
    vertexShader = std::move(vertex);
    fragmentShader = std::move(fragment);

    // All attributes are interleaved in one buffer at binding 0, which advances by a whole
    // manifest record per vertex.
    VkVertexInputBindingDescription binding = {};
    binding.binding = 0;
    binding.stride = vertexManifest.sizeInBytes();
    binding.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
    std::vector<VkVertexInputAttributeDescription> attributes;
    attributes.reserve(static_cast<size_t>(vertexManifest.numberOfElements()));
    for (int i = 0; i < vertexManifest.numberOfElements(); ++i) {
        VkVertexInputAttributeDescription attribute = {};
        // Locations follow manifest order: element 0 is location 0, element 1 is location 1. The
        // vertex shader's inputs must be numbered the same way, so reordering the manifest changes
        // what the shader reads.
        attribute.location = static_cast<uint32_t>(i);
        attribute.binding = 0;
        attribute.format = attributeFormat(vertexManifest.typeForElement(i));
        attribute.offset = vertexManifest.offsetForElement(i);
        attributes.push_back(attribute);
    }
    // The assembly state below is fixed to triangle strips, so other shapes are refused here,
    // before any Vulkan object is made.
    if (shape.topology() != base::Shape::Topology::kTriangleStrip) {
        spdlog::error("Unsupported topology in shape.");
        return false;
    }

    if (!createLayout(descriptorSetLayout, pushConstantSize,
                      VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT)) {
        return false;
    }

    VkPipelineVertexInputStateCreateInfo vertexInput = {};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vertexInput.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    assembly.primitiveRestartEnable = VK_FALSE;

    // Viewport and scissor are static state covering the whole canvas, as no dynamic state is
    // given. A canvas of another size therefore needs a new pipeline.
    VkViewport viewport = {};
    viewport.width = static_cast<float>(canvas->width());
    viewport.height = static_cast<float>(canvas->height());
    viewport.minDepth = 0.0f;
    viewport.maxDepth = 1.0f;
    VkRect2D scissor = {{0, 0}, {canvas->width(), canvas->height()}};
    VkPipelineViewportStateCreateInfo viewportState = {};
    viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &scissor;

    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.depthClampEnable = VK_FALSE;
    raster.rasterizerDiscardEnable = VK_FALSE;
    raster.polygonMode = polygonMode(renderOptions.polygonMode(), device->supportsFillModeNonSolid());
    // Triangles that wind clockwise in framebuffer space are dropped, in line and point modes too,
    // so a shape's strip must start counter-clockwise to be visible.
    raster.cullMode = VK_CULL_MODE_BACK_BIT;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.depthBiasEnable = VK_FALSE;
    // Widths other than 1.0 would need the wideLines device feature.
    raster.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample = {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    multisample.sampleShadingEnable = VK_FALSE;
    multisample.minSampleShading = 1.0f;

    // Later nodes draw over earlier ones by their alpha.
    VkPipelineColorBlendAttachmentState blendAttachment = {};
    // A source value of 0.8 with alpha 0.25 over a stored 0.4 gives 0.8 * 0.25 + 0.4 * 0.75 = 0.5.
    // The factors expect colours not yet multiplied by alpha.
    blendAttachment.blendEnable = VK_TRUE;
    blendAttachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blendAttachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blendAttachment.colorBlendOp = VK_BLEND_OP_ADD;
    blendAttachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blendAttachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blendAttachment.alphaBlendOp = VK_BLEND_OP_ADD;
    blendAttachment.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.logicOpEnable = VK_FALSE;
    blend.logicOp = VK_LOGIC_OP_COPY;
    // This count has to match the colour attachments of the canvas's subpass 0, so that subpass
    // must have exactly one.
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;

    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertexShader->shaderModule();
    stages[0].pName = vertexShader->entryPoint().c_str();
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragmentShader->shaderModule();
    stages[1].pName = fragmentShader->entryPoint().c_str();

    // No depth-stencil state is set, so draw order alone decides what ends up on top. The
    // structures pointed to are locals and need to live only until the create call returns.
    VkGraphicsPipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewportState;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.layout = pipelineLayout;
    // The pipeline can be used only in subpass 0 of this render pass or of one compatible with it.
    info.renderPass = canvas->renderPass();
    info.subpass = 0;
    info.basePipelineIndex = -1;
    VkResult result = vkCreateGraphicsPipelines(device->device(), VK_NULL_HANDLE, 1, &info, nullptr, &vkPipeline);
    if (result != VK_SUCCESS) {
        // The layout made above stays alive after this failure and is released by destroy.
        vkPipeline = VK_NULL_HANDLE;
        spdlog::debug("vkCreateGraphicsPipelines failed: {} ({} attributes, stride {})", vk::resultName(result),
                      attributes.size(), binding.stride);
        return false;
    }
    return true;
}

// The compute counterpart of create: one shader stage, and push constants visible to that stage
// alone. It writes the same handles as the graphics path, so it too expects an object without live
// ones.
bool Pipeline::createCompute(std::shared_ptr<vk::Shader> compute, VkDescriptorSetLayout descriptorSetLayout,
                             uint32_t pushConstantSize) {
    computeShader = std::move(compute);
    if (!createLayout(descriptorSetLayout, pushConstantSize, VK_SHADER_STAGE_COMPUTE_BIT)) {
        return false;
    }
    VkComputePipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = computeShader->shaderModule();
    info.stage.pName = computeShader->entryPoint().c_str();
    info.layout = pipelineLayout;
    info.basePipelineIndex = -1;
    VkResult result = vkCreateComputePipelines(device->device(), VK_NULL_HANDLE, 1, &info, nullptr, &vkPipeline);
    if (result != VK_SUCCESS) {
        vkPipeline = VK_NULL_HANDLE;
        spdlog::debug("vkCreateComputePipelines failed: {}", vk::resultName(result));
        return false;
    }
    return true;
}

// May be called repeatedly or after a failed create, since each handle is set to null once
// released. The device must have finished all submitted work that uses the pipeline, and must
// itself still exist. Layout before pipeline is a valid order, as Vulkan does not need the layout
// to destroy the pipeline.
void Pipeline::destroy() {
    spdlog::debug("Pipeline destructor");
    if (pipelineLayout != VK_NULL_HANDLE) {
        vkDestroyPipelineLayout(device->device(), pipelineLayout, nullptr);
        pipelineLayout = VK_NULL_HANDLE;
    }
    if (vkPipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(device->device(), vkPipeline, nullptr);
        vkPipeline = VK_NULL_HANDLE;
    }
}

}  // namespace vyn::comp
