#ifndef TESTS_VK_DRAWPIPELINE_H_
#define TESTS_VK_DRAWPIPELINE_H_

#include <vulkan/vulkan.h>

namespace vyn::vk {
class Shader;
}  // namespace vyn::vk

namespace vyn::test {

// Creates a graphics pipeline for a GPU test's own draw over a canvas's
// render pass: the vertex and fragment shader, the whole extent as viewport
// and scissor, no culling, no blending. vertexInput describes the vertex
// buffers; null for none. Returns what vkCreateGraphicsPipelines returned.
VkResult createDrawPipeline(VkDevice device, const vk::Shader& vertex, const vk::Shader& fragment,
                            VkPipelineLayout layout, VkRenderPass renderPass, VkExtent2D extent,
                            VkPrimitiveTopology topology, const VkPipelineVertexInputStateCreateInfo* vertexInput,
                            VkPipeline* pipeline);

}  // namespace vyn::test

#endif  // TESTS_VK_DRAWPIPELINE_H_
