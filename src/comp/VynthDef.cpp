/*
 * Turns an abstract definition into the Vulkan objects that its running nodes share: vertex and
 * index buffers, shader modules, one descriptor set layout, samplers, a draw pipeline and, with a
 * compute stage, a compute pipeline. The build runs in dependency order and stops at the first
 * failure, leaving what it has made so far in the members for the destructor to clean up. The
 * layout and the sampler list are computed separately but must number the image bindings alike,
 * since descriptor sets are made against the first and filled from the second. The buffer size
 * functions also decide whether the uniform and compute bindings exist, with zero meaning no
 * binding.
 */
#include "comp/VynthDef.h"

#include "base/AbstractVynthDef.h"
#include "comp/Canvas.h"
#include "comp/Pipeline.h"
#include "comp/SamplerFactory.h"
#include "comp/ShaderCompiler.h"
#include "vk/Buffer.h"
#include "vk/CommandPool.h"
#include "vk/Device.h"
#include "vk/Result.h"
#include "vk/Sampler.h"
#include "vk/Shader.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace vyn::comp {

namespace {

// Draw and compute pipelines are created with the same descriptor set layout, so each binding is
// made visible to all three stages instead of being tracked per shader.
constexpr VkShaderStageFlags kAllStages =
    VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;

}  // namespace

// Only stores the collaborators. No Vulkan object exists until build() runs, so a failure can be
// reported through its return value.
VynthDef::VynthDef(std::shared_ptr<vk::Device> device, std::shared_ptr<Canvas> canvas,
                   std::shared_ptr<vk::CommandPool> computeCommandPool,
                   std::shared_ptr<vk::CommandPool> drawCommandPool, std::shared_ptr<SamplerFactory> samplerFactory,
                   std::shared_ptr<const base::AbstractVynthDef> abstractVynthDef)
    : device_(std::move(device)),
      canvas_(std::move(canvas)),
      computeCommandPool_(std::move(computeCommandPool)),
      drawCommandPool_(std::move(drawCommandPool)),
      samplerFactory_(std::move(samplerFactory)),
      abstractVynthDef_(std::move(abstractVynthDef)) {}

// Also runs after a build that stopped halfway, which is why the layout handle and the empty
// sampler are tested before they are given back.
VynthDef::~VynthDef() {
    if (descriptorSetLayout_ != VK_NULL_HANDLE) {
        vkDestroyDescriptorSetLayout(device_->device(), descriptorSetLayout_, nullptr);
        descriptorSetLayout_ = VK_NULL_HANDLE;
    }
    // Each list entry stands for one successful getSampler call and is paired with one
    // releaseSampler call here. The same samplers also sit in imageBindings_, which is merely
    // cleared further down; releasing from there too would give each one back twice.
    for (const auto* samplers : {&fixedImageSamplers_, &parameterizedImageSamplers_, &computeFixedImageSamplers_,
                                 &computeParameterizedImageSamplers_}) {
        for (const std::shared_ptr<vk::Sampler>& sampler : *samplers) {
            samplerFactory_->releaseSampler(sampler);
        }
    }
    if (emptyImageSampler_) {
        samplerFactory_->releaseSampler(emptyImageSampler_);
    }
    imageBindings_.clear();
    // Pipelines before the shaders they keep, buffers before the device.
    computePipeline_.reset();
    drawPipeline_.reset();
}

// Takes the larger of the packed and the std430 size, so the buffer covers either layout: with 28
// packed and 32 std430 bytes the result is 32. An empty manifest gives 0, which makes
// buildDescriptorLayout leave out binding 0.
uint32_t VynthDef::uniformBufferSize() const {
    const base::Manifest& manifest = abstractVynthDef_->uniformManifest();
    return manifest.sizeInBytes() == 0 ? 0 : std::max(manifest.sizeInBytes(), manifest.std430SizeInBytes());
}

uint32_t VynthDef::computeBufferSize() const {
    // The draw shaders read the block with std430 offsets, where a vec3 is
    // 16-byte aligned: the packed size alone can be too small.
    const base::Manifest& manifest = abstractVynthDef_->computeManifest();
    return manifest.sizeInBytes() == 0 ? 0 : std::max(manifest.sizeInBytes(), manifest.std430SizeInBytes());
}

uint32_t VynthDef::computeBufferBinding() const { return abstractVynthDef_->computeBufferBinding(); }

// Meant to run once per object, because buildSamplers appends to its lists and
// buildDescriptorLayout overwrites the layout handle. After false the object is incomplete and fit
// only for destruction.
bool VynthDef::build(ShaderCompiler& compiler) {
    const base::AbstractVynthDef& def = *abstractVynthDef_;
    const std::string& name = def.name();
    // Each parameter is one 4-byte float in the push constants, so under a limit of 128 bytes 32
    // parameters pass and 33, at 132 bytes, are refused. Checking first avoids compiling shaders
    // for a definition that cannot get a pipeline.
    const uint32_t pushConstantSize = static_cast<uint32_t>(4 * def.parameters().size());
    if (pushConstantSize > device_->deviceLimits().maxPushConstantsSize) {
        spdlog::error("VynthDef {} has {} parameters, more than the {} floats of push constants the device allows.",
                      name, def.parameters().size(), device_->deviceLimits().maxPushConstantsSize / 4);
        return false;
    }
    if (!buildVertexData()) {
        spdlog::error("error building vertex data for VynthDef {}.", name);
        return false;
    }
    vertexShader_ = compiler.compile(device_, def.vertexShader(), def.prefix() + "_vertexShader", "main",
                                     vk::Shader::Kind::kVertex);
    if (!vertexShader_) {
        spdlog::error("error compiling vertex shader for VynthDef {}.", name);
        return false;
    }
    fragmentShader_ = compiler.compile(device_, def.fragmentShader(), def.prefix() + "_fragmentShader", "main",
                                       vk::Shader::Kind::kFragment);
    if (!fragmentShader_) {
        spdlog::error("error compiling fragment shader for VynthDef {}", name);
        return false;
    }
    // Has to come before either pipeline is created, as both take the layout handle by value.
    if (!buildDescriptorLayout()) {
        spdlog::error("VynthDef failed to build descriptor layout for {}", name);
        return false;
    }
    if (!buildSamplers()) {
        spdlog::error("VynthDef failed to build Samplers list for VynthDef {}", name);
        return false;
    }
    drawPipeline_ = std::make_shared<Pipeline>(device_);
    if (!drawPipeline_->create(def.vertexManifest(), def.shape(), canvas_, vertexShader_, fragmentShader_,
                               descriptorSetLayout_, pushConstantSize, def.renderOptions())) {
        spdlog::error("Error creating draw pipeline for VynthDef {}", name);
        return false;
    }
    // Without a compute stage computeShader_ and computePipeline_ stay null.
    if (def.hasComputeStage()) {
        computeShader_ = compiler.compile(device_, def.computeShader(), def.prefix() + "_computeShader", "main",
                                          vk::Shader::Kind::kCompute);
        if (!computeShader_) {
            spdlog::error("error compiling compute shader for VynthDef {}.", name);
            return false;
        }
        computePipeline_ = std::make_shared<Pipeline>(device_);
        if (!computePipeline_->createCompute(computeShader_, descriptorSetLayout_, pushConstantSize)) {
            spdlog::error("Error creating compute pipeline for VynthDef {}", name);
            return false;
        }
    }
    return true;
}

// Fills both buffers through their mapped addresses, so each must be created before the shape
// writes into it. The vertex data depends on the canvas through normPosScale.
bool VynthDef::buildVertexData() {
    const base::AbstractVynthDef& def = *abstractVynthDef_;
    const base::Shape& shape = def.shape();
    // A negative count is clamped to 0 before the cast, which would otherwise wrap it to a huge
    // unsigned size.
    const uint64_t vertices = static_cast<uint64_t>(std::max(shape.numberOfVertices(), 0));
    // Rounds the stride down to whole floats, the unit in which the vertex data is written: 28
    // stays 28, and 30 becomes 28.
    const uint64_t stride = def.vertexManifest().sizeInBytes() & ~3u;
    vertexBuffer_ = std::make_shared<vk::HostBuffer>(device_, vk::Buffer::Kind::kVertex, vertices * stride);
    if (!vertexBuffer_->create()) {
        spdlog::error("Error creating vertex buffer for VynthDef {}", def.name());
        return false;
    }
    spdlog::info("Copying {} bytes of vertex data to GPU for VynthDef {}", vertexBuffer_->size(), def.name());
    if (!shape.storeVertexData(def.vertexManifest(), canvas_->normPosScale(),
                               static_cast<float*>(vertexBuffer_->mappedAddress()))) {
        spdlog::error("Failed to build Shape vertex data in VynthDef {}", def.name());
        return false;
    }
    const uint64_t indices = static_cast<uint64_t>(std::max(shape.numberOfIndices(), 0));
    // Indices are stored as uint16_t, two bytes each, so 6 indices need 12 bytes.
    indexBuffer_ = std::make_shared<vk::HostBuffer>(device_, vk::Buffer::Kind::kIndex, indices * 2);
    if (!indexBuffer_->create()) {
        spdlog::error("error creating index buffer for VynthDef {}", def.name());
        return false;
    }
    spdlog::info("copying {} bytes of index data to GPU for VynthDef {}", indexBuffer_->size(), def.name());
    if (!shape.storeIndices(static_cast<uint16_t*>(indexBuffer_->mappedAddress()))) {
        spdlog::error("Failed to build Shape index data in VynthDef {}", def.name());
        return false;
    }
    return true;
}

// Declares one descriptor per binding, in the order uniform buffer, draw images, compute buffer,
// compute images. Vulkan matches entries by their binding number, not by their place in the array.
bool VynthDef::buildDescriptorLayout() {
    const base::AbstractVynthDef& def = *abstractVynthDef_;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    auto add = [&bindings](uint32_t binding, VkDescriptorType type) {
        VkDescriptorSetLayoutBinding entry = {};
        entry.binding = binding;
        entry.descriptorType = type;
        entry.descriptorCount = 1;
        entry.stageFlags = kAllStages;
        bindings.push_back(entry);
    };
    if (uniformBufferSize() != 0) {
        add(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    }
    // Draw images take consecutive numbers, fixed ones before parameterized ones. Starting at 1
    // with two fixed and one parameterized image, they get 1, 2 and 3; buildSamplers must arrive
    // at the same numbers.
    uint32_t binding = def.firstDrawImageBinding();
    const size_t drawImages = def.drawFixedImages().size() + def.drawParameterizedImages().size();
    for (size_t k = 0; k < drawImages; ++k) {
        add(binding++, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    }
    if (computeBufferSize() != 0) {
        add(def.computeBufferBinding(), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    }
    // Frame-rate samplers follow the compute buffer, as the compute shader
    // declares them.
    if (def.hasComputeStage()) {
        binding = def.firstComputeImageBinding();
        const size_t computeImages = def.computeFixedImages().size() + def.computeParameterizedImages().size();
        for (size_t k = 0; k < computeImages; ++k) {
            add(binding++, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
        }
    }
    // A definition that binds nothing is valid: the handle stays VK_NULL_HANDLE and the pipelines
    // are created with that.
    if (bindings.empty()) {
        return true;
    }
    VkDescriptorSetLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    VkResult result = vkCreateDescriptorSetLayout(device_->device(), &info, nullptr, &descriptorSetLayout_);
    if (result != VK_SUCCESS) {
        // The output handle is not to be relied on after a failed call, so it is reset to keep the
        // destructor from destroying it.
        descriptorSetLayout_ = VK_NULL_HANDLE;
        spdlog::debug("vkCreateDescriptorSetLayout failed: {} ({} bindings)", vk::resultName(result),
                      bindings.size());
        return false;
    }
    return true;
}

// Gets one sampler per image and records it twice: in its group's list, which the destructor
// releases from, and in imageBindings_, which pairs it with its binding number.
bool VynthDef::buildSamplers() {
    const base::AbstractVynthDef& def = *abstractVynthDef_;
    const std::string& name = def.name();
    struct Group {
        const base::AbstractVynthDef::ImageSet* images;
        std::vector<std::shared_ptr<vk::Sampler>>* samplers;
        bool parameterized;
        uint32_t firstBinding;
    };
    // Parameterized images start right after the fixed ones: a first binding of 1 and two fixed
    // images give 3.
    const uint32_t drawParameterizedBinding =
        def.firstDrawImageBinding() + static_cast<uint32_t>(def.drawFixedImages().size());
    const uint32_t computeParameterizedBinding =
        def.firstComputeImageBinding() + static_cast<uint32_t>(def.computeFixedImages().size());
    std::vector<Group> groups = {
        {&def.drawFixedImages(), &fixedImageSamplers_, false, def.firstDrawImageBinding()},
        {&def.drawParameterizedImages(), &parameterizedImageSamplers_, true, drawParameterizedBinding},
    };
    if (def.hasComputeStage()) {
        groups.push_back({&def.computeFixedImages(), &computeFixedImageSamplers_, false,
                          def.firstComputeImageBinding()});
        groups.push_back({&def.computeParameterizedImages(), &computeParameterizedImageSamplers_, true,
                          computeParameterizedBinding});
    }
    bool anyParameterized = false;
    // Numbers follow the iteration order of each image set, so changing that order would attach
    // samplers to different bindings.
    for (const Group& group : groups) {
        uint32_t binding = group.firstBinding;
        for (const auto& [key, imageOrParameter] : *group.images) {
            std::shared_ptr<vk::Sampler> sampler = samplerFactory_->getSampler(key);
            // Samplers obtained before the failure are already in their lists, so returning here
            // still leaves them for the destructor to release.
            if (!sampler) {
                if (group.parameterized) {
                    spdlog::error("VynthDef {} did not find parameterized Sampler with key {:08x}", name, key);
                } else {
                    spdlog::error("VynthDef {} did not find fixed Sampler with key {:08x}", name, key);
                }
                return false;
            }
            // Copied here before the next statement moves the pointer away; swapping the two would
            // store null in the release list.
            group.samplers->push_back(sampler);
            imageBindings_.push_back(ImageBinding{binding++, std::move(sampler), group.parameterized,
                                                  imageOrParameter});
            anyParameterized = anyParameterized || group.parameterized;
        }
    }
    // Only a parameterized image can select an unknown ID while a node runs and need the empty
    // sampler, so definitions with fixed images alone never request it.
    if (anyParameterized) {
        // Stored as returned: a missing empty sampler does not fail the build.
        emptyImageSampler_ = samplerFactory_->getSampler(0u);
    }
    return true;
}

}  // namespace vyn::comp
