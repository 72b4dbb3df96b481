#ifndef SRC_COMP_VYNTHDEF_H_
#define SRC_COMP_VYNTHDEF_H_

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::base {
class AbstractVynthDef;
}  // namespace vyn::base

namespace vyn::vk {
class CommandPool;
class Device;
class HostBuffer;
class Sampler;
class Shader;
}  // namespace vyn::vk

namespace vyn::comp {

class Canvas;
class Pipeline;
class SamplerFactory;
class ShaderCompiler;

// The GPU form of one AbstractVynthDef: its compiled shader modules, the
// vertex and index buffers of its shape, the one descriptor-set layout every
// Vynth made from it uses, the samplers of its images, a graphics pipeline
// and, with a compute stage, a compute pipeline. Built once on a job-runner
// worker; afterwards read-only and shared, without locks, by the compositor's
// table and every Vynth made from it.
//
// Descriptor set 0, every binding visible to the vertex, fragment and compute
// stages: the uniform block at 0 (when the uniform manifest has elements),
// one combined image sampler per draw-stage fixed image, then per draw-stage
// parameterized image, the compute output buffer (when the compute manifest
// has elements), then one sampler per compute-stage fixed image and per
// compute-stage parameterized image: the numbers the generated shaders
// declare. Push constants: one float per parameter from offset 0.
class VynthDef {
public:
    // One combined image sampler of the layout, in binding order.
    struct ImageBinding {
        uint32_t binding;
        // The key's sampler; the empty image pairs with emptyImageSampler.
        std::shared_ptr<vk::Sampler> sampler;
        // Whether a parameter chooses the image.
        bool parameterized;
        // The fixed image's ID, or the index of the parameter that chooses it.
        int32_t imageOrParameter;
    };

    // Stores the references; build does the work.
    VynthDef(std::shared_ptr<vk::Device> device, std::shared_ptr<Canvas> canvas,
             std::shared_ptr<vk::CommandPool> computeCommandPool, std::shared_ptr<vk::CommandPool> drawCommandPool,
             std::shared_ptr<SamplerFactory> samplerFactory,
             std::shared_ptr<const base::AbstractVynthDef> abstractVynthDef);
    // Destroys the layout and gives every sampler back to the factory.
    ~VynthDef();
    VynthDef(const VynthDef&) = delete;
    VynthDef& operator=(const VynthDef&) = delete;

    // Makes every GPU object; called once, right after construction, on the
    // building thread. False after error lines; what was made is released
    // with the VynthDef.
    bool build(ShaderCompiler& compiler);

    // Steps of build.
    bool buildVertexData();
    bool buildDescriptorLayout();
    bool buildSamplers();

    const std::shared_ptr<vk::Device>& device() const { return device_; }
    const std::shared_ptr<Canvas>& canvas() const { return canvas_; }
    const std::shared_ptr<vk::CommandPool>& computeCommandPool() const { return computeCommandPool_; }
    const std::shared_ptr<vk::CommandPool>& drawCommandPool() const { return drawCommandPool_; }
    const std::shared_ptr<SamplerFactory>& samplerFactory() const { return samplerFactory_; }
    const std::shared_ptr<const base::AbstractVynthDef>& abstractVynthDef() const { return abstractVynthDef_; }
    const std::shared_ptr<vk::HostBuffer>& vertexBuffer() const { return vertexBuffer_; }
    const std::shared_ptr<vk::HostBuffer>& indexBuffer() const { return indexBuffer_; }
    const std::shared_ptr<vk::Shader>& computeShader() const { return computeShader_; }
    const std::shared_ptr<vk::Shader>& vertexShader() const { return vertexShader_; }
    const std::shared_ptr<vk::Shader>& fragmentShader() const { return fragmentShader_; }
    VkDescriptorSetLayout descriptorSetLayout() const { return descriptorSetLayout_; }
    const std::vector<std::shared_ptr<vk::Sampler>>& fixedImageSamplers() const { return fixedImageSamplers_; }
    const std::vector<std::shared_ptr<vk::Sampler>>& parameterizedImageSamplers() const {
        return parameterizedImageSamplers_;
    }
    const std::vector<std::shared_ptr<vk::Sampler>>& computeFixedImageSamplers() const {
        return computeFixedImageSamplers_;
    }
    const std::vector<std::shared_ptr<vk::Sampler>>& computeParameterizedImageSamplers() const {
        return computeParameterizedImageSamplers_;
    }
    // Key 0's sampler; made only when some image is chosen by a parameter.
    const std::shared_ptr<vk::Sampler>& emptyImageSampler() const { return emptyImageSampler_; }
    const std::shared_ptr<Pipeline>& drawPipeline() const { return drawPipeline_; }
    const std::shared_ptr<Pipeline>& computePipeline() const { return computePipeline_; }

    // Every combined image sampler of the layout, draw stage first, in binding
    // order; valid after buildSamplers.
    const std::vector<ImageBinding>& imageBindings() const { return imageBindings_; }
    // Bytes of the uniform block and of the compute output buffer as the
    // shaders lay them out (std140 and std430); 0 when absent.
    uint32_t uniformBufferSize() const;
    uint32_t computeBufferSize() const;
    // The binding numbers of the uniform block (0) and of the compute buffer.
    uint32_t computeBufferBinding() const;

private:
    std::shared_ptr<vk::Device> device_;
    std::shared_ptr<Canvas> canvas_;
    // The compositor's pools, shared so that Vynths made from this definition
    // can allocate their secondaries after the compositor has let go.
    std::shared_ptr<vk::CommandPool> computeCommandPool_;
    std::shared_ptr<vk::CommandPool> drawCommandPool_;
    // Shared with the compositor and every other VynthDef; this one hands its
    // samplers back on destruction.
    std::shared_ptr<SamplerFactory> samplerFactory_;
    // Shared with the registry; read-only.
    std::shared_ptr<const base::AbstractVynthDef> abstractVynthDef_;
    std::shared_ptr<vk::HostBuffer> vertexBuffer_;
    std::shared_ptr<vk::HostBuffer> indexBuffer_;
    // Shared with the pipelines built from them.
    std::shared_ptr<vk::Shader> computeShader_;
    std::shared_ptr<vk::Shader> vertexShader_;
    std::shared_ptr<vk::Shader> fragmentShader_;
    VkDescriptorSetLayout descriptorSetLayout_ = VK_NULL_HANDLE;
    // Shared with the sampler cache and every VynthDef of the same keys.
    std::vector<std::shared_ptr<vk::Sampler>> fixedImageSamplers_;
    std::vector<std::shared_ptr<vk::Sampler>> parameterizedImageSamplers_;
    std::vector<std::shared_ptr<vk::Sampler>> computeFixedImageSamplers_;
    std::vector<std::shared_ptr<vk::Sampler>> computeParameterizedImageSamplers_;
    std::shared_ptr<vk::Sampler> emptyImageSampler_;
    std::vector<ImageBinding> imageBindings_;
    std::shared_ptr<Pipeline> drawPipeline_;
    std::shared_ptr<Pipeline> computePipeline_;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_VYNTHDEF_H_
