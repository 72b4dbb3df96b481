#ifndef SRC_COMP_PIPELINE_H_
#define SRC_COMP_PIPELINE_H_

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

namespace vyn::base {
class Manifest;
class RenderOptions;
class Shape;
}  // namespace vyn::base

namespace vyn::vk {
class Device;
class Shader;
}  // namespace vyn::vk

namespace vyn::comp {

class Canvas;

// One VkPipeline with its VkPipelineLayout: a VynthDef's graphics pipeline
// over the canvas's render pass, or its compute pipeline. Built on the worker
// that builds the VynthDef; read-only afterwards, from any thread.
class Pipeline {
public:
    explicit Pipeline(std::shared_ptr<vk::Device> device);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The graphics pipeline: one vertex binding laid out by the vertex
    // manifest, a triangle strip (the only topology drawn), the canvas's
    // viewport and render pass, source-alpha blending, back faces culled
    // (counter-clockwise front). The set layout may be null; a push-constant
    // size of 0 gives no range. Line and point modes fall back to fill with
    // a warning on a device without non-solid fill. False after an error line
    // for an unsupported topology, without one for a failed Vulkan call.
    bool create(const base::Manifest& vertexManifest, const base::Shape& shape, const std::shared_ptr<Canvas>& canvas,
                std::shared_ptr<vk::Shader> vertexShader, std::shared_ptr<vk::Shader> fragmentShader,
                VkDescriptorSetLayout descriptorSetLayout, uint32_t pushConstantSize,
                const base::RenderOptions& renderOptions);

    // The compute pipeline over the same kind of layout; false without a line.
    bool createCompute(std::shared_ptr<vk::Shader> computeShader, VkDescriptorSetLayout descriptorSetLayout,
                       uint32_t pushConstantSize);

    // Destroys the layout, then the pipeline; safe to call twice.
    void destroy();

    VkPipelineLayout layout() const { return pipelineLayout; }
    VkPipeline pipeline() const { return vkPipeline; }

private:
    bool createLayout(VkDescriptorSetLayout descriptorSetLayout, uint32_t pushConstantSize,
                      VkShaderStageFlags pushConstantStages);

    std::shared_ptr<vk::Device> device;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipeline vkPipeline = VK_NULL_HANDLE;
    // The modules live as long as the pipeline made from them.
    std::shared_ptr<vk::Shader> vertexShader;
    std::shared_ptr<vk::Shader> fragmentShader;
    std::shared_ptr<vk::Shader> computeShader;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_PIPELINE_H_
