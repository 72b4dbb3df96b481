/*
 * Holds one node's parameter values, buffers and descriptor sets, and records compute and draw
 * commands for each canvas image. create loads the default values, builds the descriptors and then
 * records; after that prepareFrame is called with the index of an image whose last frame has
 * finished. Parameter values are copied into the commands as push constants, so a setter only
 * marks the commands dirty and the next prepareFrame records them again. When a changed parameter
 * selects another image ID, a new generation of descriptor sets is built first, and the old one is
 * kept until no image index can still be using it.
 */
#include "comp/Vynth.h"

#include "base/AbstractVynthDef.h"
#include "comp/Canvas.h"
#include "comp/ImageMap.h"
#include "comp/Pipeline.h"
#include "comp/VynthDef.h"
#include "vk/Buffer.h"
#include "vk/CommandBuffer.h"
#include "vk/CommandPool.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"
#include "vk/Result.h"
#include "vk/Sampler.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

namespace vyn::comp {

Vynth::Vynth(std::shared_ptr<vk::Device> device, int nodeID, std::shared_ptr<VynthDef> vynthDef,
             std::shared_ptr<ImageMap> imageMap)
    : device(std::move(device)), nodeID_(nodeID), vynthDef(std::move(vynthDef)), imageMap(std::move(imageMap)) {}

// The command buffers are let go first because they refer to the descriptor sets. The pools are
// then destroyed without looking at the inFlight flags, so the GPU must have finished with this
// object's commands by now.
Vynth::~Vynth() {
    releaseCommandBuffers();
    for (DescriptorGeneration& generation : retiredDescriptors) {
        destroyGeneration(generation);
    }
    retiredDescriptors.clear();
    destroyGeneration(descriptors);
}

// Turns a parameter value into an image ID by dropping the fraction: 2.9 gives 2 and -0.5 gives 0.
// NaN, infinities and values outside the 32-bit range give no ID; they are tested first because
// converting them to an integer is undefined in C++.
std::optional<int32_t> Vynth::imageIDFor(float value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const float truncated = std::trunc(value);
    // -2^31 is exact in a float; 2^31 is the first value above the range.
    if (truncated < -2147483648.0f || truncated >= 2147483648.0f) {
        return std::nullopt;
    }
    return static_cast<int32_t>(truncated);
}

bool Vynth::create() {
    running_ = true;
    const auto& parameters = vynthDef->abstractVynthDef()->parameters();
    numberOfParameters_ = parameters.size();
    // At least one float is allocated, so the array has an element even for a definition without
    // parameters.
    parameterValues_ = std::make_unique<float[]>(std::max<size_t>(numberOfParameters_, 1));
    for (size_t i = 0; i < numberOfParameters_; ++i) {
        parameterValues_[i] = parameters[i].defaultValue();
    }
    // The defaults must be in place by now, since buildBuffers reads image IDs from them. The
    // descriptors in turn come before the commands, which bind them.
    if (!buildBuffers()) {
        spdlog::error("Vynth {} failed to build descriptors.", nodeID_);
        return false;
    }
    return buildCommandBuffers();
}

// Makes the buffers and the first choice of images, then hands over to buildGeneration. Without a
// descriptor set layout there is nothing to bind: the sets stay empty, and recording skips the
// bind calls when it sees that.
bool Vynth::buildBuffers() {
    if (vynthDef->descriptorSetLayout() == VK_NULL_HANDLE) {
        return true;
    }
    const size_t count = vynthDef->canvas()->numberOfImages();
    const uint32_t uniformSize = vynthDef->uniformBufferSize();
    if (uniformSize != 0) {
        // There is one uniform buffer per canvas image, so prepareFrame can write the one for its
        // own image while the GPU still reads those of other frames.
        for (size_t i = 0; i < count; ++i) {
            auto buffer = std::make_shared<vk::HostBuffer>(device, vk::Buffer::Kind::kUniform, uniformSize);
            if (!buffer->create()) {
                spdlog::error("Vynth {} failed to create uniform buffer of size {}", nodeID_, uniformSize);
                return false;
            }
            // Elements that prepareFrame steps over without writing keep this zero for good.
            std::memset(buffer->mappedAddress(), 0, uniformSize);
            uniformBuffers.push_back(std::move(buffer));
        }
    }
    const uint32_t computeSize = vynthDef->computeBufferSize();
    if (computeSize != 0) {
        // The storage buffers are also one per image, so the compute work for one image does not
        // overwrite data that the draw of another is reading.
        for (size_t i = 0; i < count; ++i) {
            auto buffer = std::make_shared<vk::DeviceBuffer>(device, vk::Buffer::Kind::kStorage, computeSize);
            if (!buffer->create()) {
                spdlog::error("Vynth {} failed to create compute storage buffer of size {}", nodeID_, computeSize);
                return false;
            }
            computeBuffers.push_back(std::move(buffer));
        }
    }

    const std::vector<VynthDef::ImageBinding>& bindings = vynthDef->imageBindings();
    // In boundImages a null entry stands for the empty image, not for an error.
    boundImages.assign(bindings.size(), nullptr);
    for (size_t b = 0; b < bindings.size(); ++b) {
        if (bindings[b].parameterized) {
            const int parameter = bindings[b].imageOrParameter;
            std::optional<int32_t> imageID;
            // A parameter index outside the range leaves the ID unset, which is handled like an ID
            // with no image.
            if (parameter >= 0 && static_cast<size_t>(parameter) < numberOfParameters_) {
                imageID = imageIDFor(parameterValues_[static_cast<size_t>(parameter)]);
            }
            // The entry remembers the ID last resolved for this binding, so updateDescriptors can
            // tell whether a new value really selects something else.
            parameterizedImageIDs.push_back(ParameterizedImage{parameter, imageID, b});
            std::shared_ptr<vk::DeviceImage> image;
            bool useEmptySampler = false;
            if (!resolveImage(b, imageID, image, useEmptySampler)) {
                return false;
            }
            // Null is stored in place of the empty image itself, because buildGeneration uses it
            // to decide on the sampler as well as the image.
            boundImages[b] = useEmptySampler ? nullptr : image;
        } else {
            std::shared_ptr<vk::DeviceImage> image = imageMap->getImage(bindings[b].imageOrParameter);
            // A constant image has no fallback: it has to be in the map when create runs, or
            // create fails.
            if (!image) {
                spdlog::error("Vynth {} failed to find constant image ID {}.", nodeID_, bindings[b].imageOrParameter);
                return false;
            }
            boundImages[b] = std::move(image);
        }
    }
    return buildGeneration(descriptors);
}

// Finds the image for binding b. A parameterized binding falls back to the empty image when there
// is no ID or the map has nothing under it, and fails only if the empty image is missing too. A
// constant binding returns what buildBuffers stored.
bool Vynth::resolveImage(size_t b, const std::optional<int32_t>& imageID, std::shared_ptr<vk::DeviceImage>& image,
                         bool& useEmptySampler) {
    const VynthDef::ImageBinding& binding = vynthDef->imageBindings()[b];
    if (!binding.parameterized) {
        image = boundImages[b];
        useEmptySampler = false;
        return image != nullptr;
    }
    image = imageID ? imageMap->getImage(*imageID) : nullptr;
    useEmptySampler = image == nullptr;
    if (useEmptySampler) {
        image = imageMap->emptyImage();
        if (!image) {
            spdlog::error("Vynth {} has no empty image to bind in place of image parameter {}.", nodeID_,
                          binding.imageOrParameter);
            return false;
        }
    }
    return true;
}

// Makes a pool and one descriptor set per canvas image from the current boundImages and buffers.
// Everything is built in a local object and moved out at the end, so a failure leaves the caller's
// generation as it was.
bool Vynth::buildGeneration(DescriptorGeneration& generation) {
    const VkDevice vkDevice = device->device();
    const size_t count = vynthDef->canvas()->numberOfImages();
    const std::vector<VynthDef::ImageBinding>& bindings = vynthDef->imageBindings();

    // The pool must hold the descriptors of all sets together. With 3 canvas images, 2 image
    // bindings and both kinds of buffer this gives 3 uniform, 6 sampler and 3 storage descriptors
    // for 3 sets. Unused types are left out because Vulkan does not accept a pool size with a
    // count of zero.
    std::vector<VkDescriptorPoolSize> sizes;
    if (!uniformBuffers.empty()) {
        sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, static_cast<uint32_t>(count)});
    }
    if (!bindings.empty()) {
        sizes.push_back({VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, static_cast<uint32_t>(count * bindings.size())});
    }
    if (!computeBuffers.empty()) {
        sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<uint32_t>(count)});
    }
    VkDescriptorPoolCreateInfo poolInfo = {};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.maxSets = static_cast<uint32_t>(count);
    poolInfo.poolSizeCount = static_cast<uint32_t>(sizes.size());
    poolInfo.pPoolSizes = sizes.data();
    DescriptorGeneration made;
    VkResult result = vkCreateDescriptorPool(vkDevice, &poolInfo, nullptr, &made.pool);
    if (result != VK_SUCCESS) {
        made.pool = VK_NULL_HANDLE;
        spdlog::error("Vynth {} failed to create Vulkan descriptor pool. ({}, {} sets)", nodeID_,
                      vk::resultName(result), count);
        return false;
    }
    // Allocation takes one layout per set, so the same handle is repeated count times.
    std::vector<VkDescriptorSetLayout> layouts(count, vynthDef->descriptorSetLayout());
    VkDescriptorSetAllocateInfo allocateInfo = {};
    allocateInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocateInfo.descriptorPool = made.pool;
    allocateInfo.descriptorSetCount = static_cast<uint32_t>(count);
    allocateInfo.pSetLayouts = layouts.data();
    made.sets.assign(count, VK_NULL_HANDLE);
    result = vkAllocateDescriptorSets(vkDevice, &allocateInfo, made.sets.data());
    if (result != VK_SUCCESS) {
        spdlog::error("Vynth {} failed to allocate Vulkan descriptor sets. ({}, {} sets)", nodeID_,
                      vk::resultName(result), count);
        // The pool already exists at this point and the caller never sees made, so it has to be
        // destroyed here or it would leak.
        destroyGeneration(made);
        return false;
    }

    // The images to bind, with the empty image and its sampler where a
    // parameterized ID has no image.
    std::vector<VkDescriptorImageInfo> imageInfos(bindings.size());
    for (size_t b = 0; b < bindings.size(); ++b) {
        std::shared_ptr<vk::DeviceImage> image = boundImages[b];
        std::shared_ptr<vk::Sampler> sampler = bindings[b].sampler;
        if (!image) {
            image = imageMap->emptyImage();
            if (!image) {
                spdlog::error("Vynth {} has no empty image to bind in place of image parameter {}.", nodeID_,
                              bindings[b].imageOrParameter);
                destroyGeneration(made);
                return false;
            }
            // Without a sampler meant for the empty image, the binding's own sampler is used with
            // it.
            if (vynthDef->emptyImageSampler()) {
                sampler = vynthDef->emptyImageSampler();
            }
        }
        imageInfos[b].sampler = sampler->sampler();
        imageInfos[b].imageView = image->view();
        imageInfos[b].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // The generation shares ownership of its images, so their views stay valid while its sets
        // can be in use, even if the map or boundImages moves on to others.
        made.images.push_back(std::move(image));
    }

    std::vector<VkWriteDescriptorSet> writes;
    writes.reserve(bindings.size() + 2);
    for (size_t i = 0; i < count; ++i) {
        writes.clear();
        // The writes only point at these two structures and at imageInfos, so all of them must
        // stay alive and in place until vkUpdateDescriptorSets has run for this set.
        VkDescriptorBufferInfo uniformInfo = {};
        VkDescriptorBufferInfo storageInfo = {};
        VkWriteDescriptorSet write = {};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = made.sets[i];
        write.descriptorCount = 1;
        if (!uniformBuffers.empty()) {
            uniformInfo = {uniformBuffers[i]->buffer(), 0, uniformBuffers[i]->size()};
            write.dstBinding = 0;
            write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            write.pBufferInfo = &uniformInfo;
            writes.push_back(write);
        }
        // The same write structure is reused and copied into the list each time. Clearing the old
        // pointer keeps an image write from carrying along the buffer of the one before.
        write.pBufferInfo = nullptr;
        for (size_t b = 0; b < bindings.size(); ++b) {
            write.dstBinding = bindings[b].binding;
            write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            write.pImageInfo = &imageInfos[b];
            writes.push_back(write);
        }
        write.pImageInfo = nullptr;
        if (!computeBuffers.empty()) {
            storageInfo = {computeBuffers[i]->buffer(), 0, computeBuffers[i]->size()};
            write.dstBinding = vynthDef->computeBufferBinding();
            write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            write.pBufferInfo = &storageInfo;
            writes.push_back(write);
        }
        vkUpdateDescriptorSets(vkDevice, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    }
    // The flags carry meaning only once the generation is retired; updateDescriptors fills them in
    // then.
    made.inFlight.assign(count, false);
    generation = std::move(made);
    return true;
}

// A null pool is skipped, so this also accepts a generation that was never built or was already
// destroyed. Clearing images gives up this generation's share in them.
void Vynth::destroyGeneration(DescriptorGeneration& generation) {
    if (generation.pool != VK_NULL_HANDLE) {
        // Destroying the pool frees its sets.
        vkDestroyDescriptorPool(device->device(), generation.pool, nullptr);
        generation.pool = VK_NULL_HANDLE;
    }
    generation.sets.clear();
    generation.images.clear();
}

// Looks up the image parameters again and, if an ID changed, replaces the descriptor sets with new
// ones. It returns true when nothing had to change and false only when the new generation could
// not be built, with the former images and IDs restored.
bool Vynth::updateDescriptors(uint32_t imageIndex) {
    bool changed = false;
    std::vector<std::shared_ptr<vk::DeviceImage>> previous = boundImages;
    std::vector<std::optional<int32_t>> previousIDs;
    previousIDs.reserve(parameterizedImageIDs.size());
    for (ParameterizedImage& entry : parameterizedImageIDs) {
        // The old ID is saved before any continue below, so position k in previousIDs matches
        // entry k when the loop further down restores them.
        previousIDs.push_back(entry.imageID);
        std::optional<int32_t> imageID;
        if (entry.parameterIndex >= 0 && static_cast<size_t>(entry.parameterIndex) < numberOfParameters_) {
            imageID = imageIDFor(parameterValues_[static_cast<size_t>(entry.parameterIndex)]);
        }
        // IDs are compared, not raw values: moving a parameter from 2.2 to 2.9 still selects image
        // 2 and needs no new sets.
        if (imageID == entry.imageID) {
            continue;
        }
        std::shared_ptr<vk::DeviceImage> image;
        bool useEmptySampler = false;
        if (!resolveImage(entry.bindingIndex, imageID, image, useEmptySampler)) {
            // Keeps the bindings it has; the next change tries again.
            continue;
        }
        entry.imageID = imageID;
        boundImages[entry.bindingIndex] = useEmptySampler ? nullptr : image;
        changed = true;
    }
    if (!changed) {
        return true;
    }
    // Sets are never rewritten while recorded commands may bind them: the
    // new images go into a new generation, and the current one retires until
    // every other image index has been prepared again. This index's last
    // frame has finished, so it no longer holds the old sets.
    DescriptorGeneration next;
    if (!buildGeneration(next)) {
        // Images and IDs are rolled back together, so the recorded IDs keep describing the sets
        // that are still bound and the next update finds the difference again.
        boundImages = std::move(previous);
        for (size_t k = 0; k < parameterizedImageIDs.size(); ++k) {
            parameterizedImageIDs[k].imageID = previousIDs[k];
        }
        return false;
    }
    // With 3 canvas images and imageIndex 1 the flags become true, false, true. Preparing images 0
    // and 2 later clears the rest, and prepareFrame then destroys the generation.
    descriptors.inFlight.assign(descriptors.sets.size(), true);
    descriptors.inFlight[imageIndex] = false;
    // The current generation is moved to the retired list before next takes its place; overwriting
    // it directly would lose its pool handle.
    retiredDescriptors.push_back(std::move(descriptors));
    descriptors = std::move(next);
    return true;
}

// Records new command buffers for every canvas image, not just the one being prepared, because the
// parameter values are part of each. It uses new buffer objects since earlier ones may still be
// executing. The dirty flag is cleared only at the very end, so if a rebuild fails the next
// prepareFrame tries again.
bool Vynth::buildCommandBuffers() {
    const base::AbstractVynthDef& def = *vynthDef->abstractVynthDef();
    const std::shared_ptr<Canvas>& canvas = vynthDef->canvas();
    const size_t count = canvas->numberOfImages();
    // Each parameter is a 4-byte float, so 5 parameters make a range of 20 bytes.
    const uint32_t pushConstantSize = static_cast<uint32_t>(4 * numberOfParameters_);
    // When compute and graphics use different queue families, the storage buffer has to change
    // owner before and after the dispatch; otherwise one ordinary barrier is enough.
    const bool separateFamilies = device->computeFamilyIndex() != device->graphicsFamilyIndex();

    std::shared_ptr<vk::CommandBuffer> compute;
    if (def.hasComputeStage()) {
        compute = std::make_shared<vk::CommandBuffer>(device, vynthDef->computeCommandPool());
        if (!compute->create(count, false)) {
            spdlog::error("failed creating compute command buffers for Vynth {}", nodeID_);
            computeCommands_ = std::move(compute);
            return false;
        }
        const Pipeline& pipeline = *vynthDef->computePipeline();
        bool recorded = true;
        {
            // Vulkan forbids recording into buffers of one pool from two threads at once, so the
            // pool's lock is held for the whole loop. The braces end it before computeCommands_ is
            // replaced.
            auto lock = vynthDef->computeCommandPool()->lock();
            for (size_t i = 0; i < count && recorded; ++i) {
                VkCommandBuffer commands = compute->buffer(i);
                // Vulkan reads inheritance info for secondary command buffers only. The compute
                // commands run outside a render pass, so no pass or framebuffer is named here.
                VkCommandBufferInheritanceInfo inheritance = {};
                inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
                VkCommandBufferBeginInfo begin = {};
                begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
                begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
                begin.pInheritanceInfo = &inheritance;
                VkResult result = vkBeginCommandBuffer(commands, &begin);
                if (result != VK_SUCCESS) {
                    spdlog::error("failed beginning compute command buffer {} for Vynth {}", i, nodeID_);
                    recorded = false;
                    break;
                }
                VkBufferMemoryBarrier barrier = {};
                barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
                if (!computeBuffers.empty()) {
                    barrier.buffer = computeBuffers[i]->buffer();
                    barrier.offset = 0;
                    barrier.size = VK_WHOLE_SIZE;
                }
                if (separateFamilies && !computeBuffers.empty()) {
                    // The buffer comes over from the graphics family, which
                    // read it in this image's previous frame.
                    barrier.srcAccessMask = 0;
                    barrier.dstAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                    barrier.srcQueueFamilyIndex = static_cast<uint32_t>(device->graphicsFamilyIndex());
                    barrier.dstQueueFamilyIndex = static_cast<uint32_t>(device->computeFamilyIndex());
                    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT,
                                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 1, &barrier, 0,
                                         nullptr);
                }
                if (numberOfParameters_ > 0) {
                    // The values are copied into the command buffer during this call. Changing
                    // parameterValues_ later has no effect on commands already recorded.
                    vkCmdPushConstants(commands, pipeline.layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0, pushConstantSize,
                                       parameterValues_.get());
                }
                vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline());
                if (!descriptors.sets.empty()) {
                    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout(), 0, 1,
                                            &descriptors.sets[i], 0, nullptr);
                }
                // A single work group is dispatched, so the number of invocations comes from the
                // local size set in the shader.
                vkCmdDispatch(commands, 1, 1, 1);
                if (!computeBuffers.empty()) {
                    if (separateFamilies) {
                        // This is the release half of handing the buffer back to graphics. The
                        // destination access is 0 because Vulkan ignores it in a release, just as
                        // the source access was in the acquire before the dispatch.
                        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                        barrier.dstAccessMask = 0;
                        barrier.srcQueueFamilyIndex = static_cast<uint32_t>(device->computeFamilyIndex());
                        barrier.dstQueueFamilyIndex = static_cast<uint32_t>(device->graphicsFamilyIndex());
                        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                             VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0, nullptr, 1, &barrier, 0,
                                             nullptr);
                    } else {
                        // One queue runs the compute submission, then the
                        // draw one: a barrier's scopes reach across
                        // submissions in order, so the draw shaders see the
                        // writes.
                        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
                        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                        vkCmdPipelineBarrier(
                            commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                            1, &barrier, 0, nullptr);
                    }
                }
                result = vkEndCommandBuffer(commands);
                if (result != VK_SUCCESS) {
                    spdlog::error("failed ending compute command buffer {} for Vynth {}", i, nodeID_);
                    // The loop condition tests this flag, so recording stops before the next
                    // image.
                    recorded = false;
                }
            }
        }
        // Replaced outside the pool's lock: the old set frees its buffers
        // under that lock when it goes.
        computeCommands_ = std::move(compute);
        if (!recorded) {
            return false;
        }
    }

    auto draw = std::make_shared<vk::CommandBuffer>(device, vynthDef->drawCommandPool());
    if (!draw->create(count, false)) {
        spdlog::error("failed creating draw command buffers for Vynth {}", nodeID_);
        drawCommands_ = std::move(draw);
        return false;
    }
    const Pipeline& pipeline = *vynthDef->drawPipeline();
    const VkBuffer vertexBuffer = vynthDef->vertexBuffer()->buffer();
    const VkDeviceSize vertexOffset = 0;
    const uint32_t indexCount = static_cast<uint32_t>(def.shape().numberOfIndices());
    bool recorded = true;
    {
        auto lock = vynthDef->drawCommandPool()->lock();
        for (size_t i = 0; i < count; ++i) {
            VkCommandBuffer commands = draw->buffer(i);
            VkCommandBufferInheritanceInfo inheritance = {};
            inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
            // Draw commands run inside the canvas's render pass, so the pass, its subpass and
            // framebuffer i are named here. That ties command buffer i to canvas image i, and it
            // may not be executed for another one.
            inheritance.renderPass = canvas->renderPass();
            inheritance.subpass = 0;
            inheritance.framebuffer = canvas->framebuffer(i);
            VkCommandBufferBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags =
                VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT | VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
            begin.pInheritanceInfo = &inheritance;
            if (vkBeginCommandBuffer(commands, &begin) != VK_SUCCESS) {
                spdlog::error("failed beginning draw command buffer {} for Vynth {}", i, nodeID_);
                recorded = false;
                break;
            }
            if (numberOfParameters_ > 0) {
                vkCmdPushConstants(commands, pipeline.layout(),
                                   VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, pushConstantSize,
                                   parameterValues_.get());
            }
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline());
            vkCmdBindVertexBuffers(commands, 0, 1, &vertexBuffer, &vertexOffset);
            // Indices are read as 16-bit values, so the index buffer must be filled with that
            // type.
            vkCmdBindIndexBuffer(commands, vynthDef->indexBuffer()->buffer(), 0, VK_INDEX_TYPE_UINT16);
            if (!descriptors.sets.empty()) {
                // Set i goes with command buffer i, so the draw reads the same uniform and storage
                // buffers as the compute commands for that image.
                vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.layout(), 0, 1,
                                        &descriptors.sets[i], 0, nullptr);
            }
            vkCmdDrawIndexed(commands, indexCount, 1, 0, 0, 0);
            if (vkEndCommandBuffer(commands) != VK_SUCCESS) {
                spdlog::error("failed ending draw command buffer {} for Vynth {}", i, nodeID_);
                recorded = false;
                break;
            }
        }
    }
    drawCommands_ = std::move(draw);
    if (!recorded) {
        return false;
    }
    commandBuffersDirty = false;
    return true;
}

// Brings everything for one image index up to date before its commands are submitted. The caller
// must make sure that the GPU has finished the previous frame of this index, because its uniform
// buffer is overwritten and retired sets may be destroyed here. False means that a uniform element
// was not recognised or that recording failed.
bool Vynth::prepareFrame(uint32_t imageIndex, double frameTime) {
    assert(imageIndex < vynthDef->canvas()->numberOfImages() && "prepareFrame: image index beyond the canvas");
    // The first frame after being cued becomes time zero. If it comes at 12.5 seconds, a frame at
    // 13.0 gets a time of 0.5.
    if (cued) {
        startTime = frameTime;
        cued = false;
    }
    // This index's previous frame has finished: it holds no retired set now.
    for (size_t g = 0; g < retiredDescriptors.size();) {
        DescriptorGeneration& generation = retiredDescriptors[g];
        if (imageIndex < generation.inFlight.size()) {
            generation.inFlight[imageIndex] = false;
        }
        // The generation goes once no index is flagged. After flags of true, false, true,
        // preparing image 2 leaves only image 0, and preparing image 0 ends it.
        if (std::none_of(generation.inFlight.begin(), generation.inFlight.end(), [](bool b) { return b; })) {
            destroyGeneration(generation);
            retiredDescriptors.erase(retiredDescriptors.begin() + static_cast<std::ptrdiff_t>(g));
        } else {
            ++g;
        }
    }
    if (!uniformBuffers.empty()) {
        const base::Manifest& manifest = vynthDef->abstractVynthDef()->uniformManifest();
        auto* position = static_cast<uint8_t*>(uniformBuffers[imageIndex]->mappedAddress());
        for (int e = 0; e < manifest.numberOfElements(); ++e) {
            switch (manifest.intrinsicForElement(e)) {
            case base::Intrinsic::kTime: {
                // The difference is taken in double and only then narrowed. A float near 100000
                // seconds moves in steps of about 0.008, too coarse for smooth frame times.
                const float time = static_cast<float>(frameTime - startTime);
                std::memcpy(position, &time, sizeof(time));
                break;
            }
            // Nothing is written for this element, but the position still moves past it below so
            // that later elements land at their own offsets.
            case base::Intrinsic::kPosition:
                break;
            default:
                spdlog::error("Unknown or invalid uniform Intrinsic in Vynth {}", nodeID_);
                return false;
            }
            // Clearing the two low bits rounds the stride down to a multiple of 4: 16 stays 16,
            // and 7 would become 4.
            position += manifest.strideForElement(e) & ~3u;
        }
    }
    // Any number of parameter changes between two frames costs one rebuild here. The descriptors
    // are updated first because recording binds the current sets. If that update fails, the
    // earlier sets stay in place and the new parameter values are still recorded with them.
    if (commandBuffersDirty) {
        updateDescriptors(imageIndex);
        return buildCommandBuffers();
    }
    return true;
}

// Looks the name up in the definition and passes the index on. An unknown name is logged and
// otherwise ignored.
void Vynth::setParameterByName(const std::string& name, float value) {
    const int index = vynthDef->abstractVynthDef()->indexForParameterName(name);
    if (index < 0) {
        spdlog::warn("Vynth {} failed to find parameter named {}", nodeID_, name);
        return;
    }
    setParameterByIndex(index, value);
}

// Stores the value and marks the commands for recording, even if the value is the same as before.
// Shaders see it once the next prepareFrame has recorded it. Nothing is locked here, so this must
// not run at the same time as prepareFrame.
void Vynth::setParameterByIndex(int index, float value) {
    if (index < 0 || static_cast<size_t>(index) >= numberOfParameters_) {
        spdlog::warn("Vynth {} has no parameter at index {}, value not set.", nodeID_, index);
        return;
    }
    parameterValues_[static_cast<size_t>(index)] = value;
    commandBuffersDirty = true;
}

// Gives up only this object's references, so a command buffer that someone else still holds lives
// on until that holder lets go.
void Vynth::releaseCommandBuffers() {
    computeCommands_.reset();
    drawCommands_.reset();
}

}  // namespace vyn::comp
