#include "comp/Compositor.h"

#include "audio/Ingress.h"
#include "base/AbstractVynthDef.h"
#include "comp/AudioStager.h"
#include "comp/Canvas.h"
#include "comp/ImageMap.h"
#include "comp/SamplerFactory.h"
#include "comp/ShaderCompiler.h"
#include "comp/StageManager.h"
#include "comp/Vynth.h"
#include "comp/VynthDef.h"
#include "vk/Buffer.h"
#include "vk/CommandBuffer.h"
#include "vk/CommandPool.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <cstring>
#include <limits>

namespace vyn::comp {

Compositor::Compositor(std::shared_ptr<vk::Device> device, std::shared_ptr<Canvas> canvas)
    : device(std::move(device)), canvas(std::move(canvas)) {
    shaderCompiler = std::make_unique<ShaderCompiler>();
    computeCommandPool = std::make_shared<vk::CommandPool>(this->device);
    drawCommandPool = std::make_shared<vk::CommandPool>(this->device);
    stageManager_ = std::make_shared<StageManager>(this->device);
    samplerFactory = std::make_shared<SamplerFactory>(this->device);
    imageMap_ = std::make_shared<ImageMap>();
    const size_t images = this->canvas->numberOfImages();
    frameComputeCommands.resize(images);
    frameDrawCommands.resize(images);
}

Compositor::~Compositor() { destroy(); }

bool Compositor::create() {
    if (!shaderCompiler->loadCompiler()) {
        spdlog::error("Compositor unable to load shader compiler.");
        return false;
    }
    if (!computeCommandPool->create()) {
        spdlog::error("Compositor failed creating compute command pool.");
        return false;
    }
    if (!drawCommandPool->create()) {
        spdlog::error("Compositor failed creating draw command pool.");
        return false;
    }
    if (!stageManager_->create(canvas->numberOfImages())) {
        spdlog::error("Compositor failed to create stage manager.");
        return false;
    }

    // The empty image: one transparent black RGBA pixel that Vynths bind
    // where a parameterized image ID has no image. It is uploaded and filed
    // before create returns, so no Vynth, in any frame mode, finds the slot
    // empty.
    auto emptyStaging = std::make_shared<vk::HostBuffer>(device, vk::Buffer::Kind::kStaging, 4);
    if (!emptyStaging->create()) {
        spdlog::error("Compositor failed to create empty staging image.");
        return false;
    }
    std::memset(emptyStaging->mappedAddress(), 0, 4);
    auto emptyImage = std::make_shared<vk::DeviceImage>(device, VK_FORMAT_R8G8B8A8_UNORM);
    if (!emptyImage->create(1, 1)) {
        spdlog::error("Compositor failed to create empty device image.");
        return false;
    }
    std::shared_ptr<ImageMap> table = imageMap_;
    auto fileEmptyImage = [table, emptyImage] {
        if (emptyImage->createView()) {
            table->setEmptyImage(emptyImage);
            spdlog::info("Compositor finished staging the empty image");
        } else {
            spdlog::error("Compositor failed to create ImageView for empty image");
        }
    };
    // create runs before the frame loop owns the graphics queue: submit the
    // upload here and wait until its completion has run.
    if (!stageManager_->stageImage(emptyStaging, emptyImage, fileEmptyImage) || !stageManager_->submitAndWait()) {
        spdlog::error("Compositor failed to stage the empty image.");
        return false;
    }
    if (!imageMap_->emptyImage()) {
        // The completion has logged why.
        return false;
    }

    // With no node yet: no compute primary, and draw primaries that only clear.
    commandBuffersDirty.store(false);
    rebuildCommandBuffers();
    return true;
}

void Compositor::destroy() {
    if (device && device->device() != VK_NULL_HANDLE) {
        // The frame loop has ended; what it submitted must finish before the
        // nodes, primaries and definitions it executes go.
        vkDeviceWaitIdle(device->device());
    }
    // The nodes go after unlocking, as everywhere: a node may hold the last
    // reference to its definition, whose destruction wakes the frame loop.
    VynthList nodes;
    {
        std::lock_guard<std::mutex> lock(vynthMutex);
        vynthMap.clear();
        // Breaks each node's circle with its secondaries.
        for (const std::shared_ptr<Vynth>& vynth : vynths) {
            vynth->releaseCommandBuffers();
        }
        nodes.swap(vynths);
        audioStagers.clear();
    }
    nodes.clear();
    computePrimary_.reset();
    computeCommands.clear();
    for (auto& commands : frameComputeCommands) {
        commands.clear();
    }
    drawPrimary_.reset();
    drawCommands.clear();
    for (auto& commands : frameDrawCommands) {
        commands.clear();
    }
    computeCommandPool.reset();
    drawCommandPool.reset();
    if (stageManager_) {
        stageManager_->destroy();
    }
    imageMap_.reset();
    samplerFactory.reset();
    std::unordered_map<std::string, std::shared_ptr<VynthDef>> defs;
    {
        std::lock_guard<std::mutex> lock(vynthDefMutex);
        defs.swap(vynthDefs);
    }
    // The VynthDefs, and with the last of them the pools and the sampler
    // cache, go here, outside the lock.
    defs.clear();
}

bool Compositor::buildVynthDef(std::shared_ptr<const base::AbstractVynthDef> abstractVynthDef,
                               const base::DefinitionOrder::Ticket* ticket) {
    assert(abstractVynthDef && "buildVynthDef needs a definition");
    const std::string name = abstractVynthDef->name();
    // lavapipe frees a destroyed pipeline only at its queue's next
    // submission, and in snapshot mode the next frame may never come: each
    // definition replaced or freed would stay in memory until then. So once
    // a definition is destroyed, by whichever of its holders lets go last,
    // the frame loop is asked for a submission.
    std::weak_ptr<StageManager> stages = stageManager_;
    std::shared_ptr<VynthDef> vynthDef(
        new VynthDef(device, canvas, computeCommandPool, drawCommandPool, samplerFactory, std::move(abstractVynthDef)),
        [stages](VynthDef* def) {
            delete def;
            if (std::shared_ptr<StageManager> manager = stages.lock()) {
                manager->requestSubmission();
            }
        });
    // Built outside every lock: compiling and pipeline creation are slow.
    if (!vynthDef->build(*shaderCompiler)) {
        return false;
    }
    bool filed = false;
    std::shared_ptr<VynthDef> replaced;
    {
        std::lock_guard<std::mutex> lock(vynthDefMutex);
        filed = ticket == nullptr || ticket->claim(base::DefinitionOrder::Table::kCompositor, name);
        if (filed) {
            std::shared_ptr<VynthDef>& entry = vynthDefs[name];
            replaced = std::move(entry);
            entry = std::move(vynthDef);
        }
    }
    if (!filed) {
        spdlog::info("VynthDef {} built but dropped: a later load or free of that name came first.", name);
    }
    // A replaced definition that no node uses, or this one when it was not
    // filed, goes here, outside the lock.
    return filed;
}

void Compositor::freeVynthDefs(const std::vector<std::string>& names, const base::DefinitionOrder::Ticket* ticket) {
    std::vector<std::shared_ptr<VynthDef>> freed;
    {
        std::lock_guard<std::mutex> lock(vynthDefMutex);
        for (const std::string& name : names) {
            if (ticket && !ticket->claim(base::DefinitionOrder::Table::kCompositor, name)) {
                // Loaded again by a load taken after this free.
                continue;
            }
            auto it = vynthDefs.find(name);
            if (it == vynthDefs.end()) {
                spdlog::warn("unable to free VynthDef {}, name not found.", name);
                continue;
            }
            freed.push_back(std::move(it->second));
            vynthDefs.erase(it);
        }
    }
    // Definitions that no running node keeps are destroyed after unlocking.
}

bool Compositor::cue(const std::string& defName, int32_t nodeID, const NamedParameters& named,
                     const IndexedParameters& indexed) {
    std::shared_ptr<VynthDef> vynthDef;
    {
        std::lock_guard<std::mutex> lock(vynthDefMutex);
        auto it = vynthDefs.find(defName);
        if (it != vynthDefs.end()) {
            vynthDef = it->second;
        }
    }
    if (!vynthDef) {
        spdlog::error("VynthDef {} not found when building Vynth {}.", defName, nodeID);
        return false;
    }
    if (nodeID < 0) {
        // One atomic step per server ID: concurrent cues never share one.
        nodeID = nodeSerial.fetch_sub(1);
    }

    // Built outside both locks; the node is not filed yet, so nothing else sees it.
    auto vynth = std::make_shared<Vynth>(device, nodeID, std::move(vynthDef), imageMap_);
    if (!vynth->create()) {
        spdlog::error("failed to build Vynth {} from VynthDef {}.", nodeID, defName);
        vynth->releaseCommandBuffers();
        return false;
    }
    for (const auto& [name, value] : named) {
        vynth->setParameterByName(name, value);
    }
    for (const auto& [index, value] : indexed) {
        vynth->setParameterByIndex(index, value);
    }

    // Declared before the lock: a node replaced here goes after unlocking.
    std::shared_ptr<Vynth> clobbered;
    {
        std::lock_guard<std::mutex> lock(vynthMutex);
        auto it = vynthMap.find(nodeID);
        if (it != vynthMap.end()) {
            spdlog::info("clobbering existing Vynth {}", nodeID);
            clobbered = removeNode(it->second);
        }
        vynthMap[nodeID] = vynths.insert(vynths.end(), std::move(vynth));
        // Raised under the node lock, where prepareFrame takes it, so the
        // frame that collects this node also re-records the primaries, or a
        // later one does.
        commandBuffersDirty.store(true);
    }
    spdlog::info("Vynth id {} from def {} cueued.", nodeID, defName);
    return true;
}

void Compositor::setNodeParameters(int32_t nodeID, const NamedParameters& named, const IndexedParameters& indexed) {
    std::lock_guard<std::mutex> lock(vynthMutex);
    auto it = vynthMap.find(nodeID);
    if (it == vynthMap.end()) {
        spdlog::warn("Compositor attempted to set parameters on nonexistent nodeID {}", nodeID);
        return;
    }
    Vynth& vynth = **it->second;
    for (const auto& [name, value] : named) {
        vynth.setParameterByName(name, value);
    }
    for (const auto& [index, value] : indexed) {
        vynth.setParameterByIndex(index, value);
    }
    // The node re-records its secondaries at the next frame; the primaries
    // must then execute the new ones.
    commandBuffersDirty.store(true);
}

void Compositor::setNodeRun(const RunPairs& runPairs) {
    std::lock_guard<std::mutex> lock(vynthMutex);
    for (const auto& [nodeID, run] : runPairs) {
        auto it = vynthMap.find(nodeID);
        if (it == vynthMap.end()) {
            spdlog::warn("Compositor attempted to set pause/play on nonexistent nodeID {}", nodeID);
            continue;
        }
        (*it->second)->setRunning(run != 0);
    }
    commandBuffersDirty.store(true);
}

void Compositor::freeNodes(const std::vector<int32_t>& nodeIDs) {
    // Declared before the lock: the nodes removed go after unlocking.
    std::vector<std::shared_ptr<Vynth>> removed;
    std::lock_guard<std::mutex> lock(vynthMutex);
    bool removedRunning = false;
    for (int32_t nodeID : nodeIDs) {
        auto it = vynthMap.find(nodeID);
        if (it == vynthMap.end()) {
            spdlog::warn("Compositor attempted to free nonexistent nodeID {}", nodeID);
            continue;
        }
        removedRunning = removedRunning || (*it->second)->running();
        removed.push_back(removeNode(it->second));
    }
    // A paused node is in no primary: freeing only paused ones changes nothing drawn.
    if (removedRunning) {
        commandBuffersDirty.store(true);
    }
}

std::shared_ptr<Vynth> Compositor::removeNode(VynthList::iterator it) {
    // Frames in flight keep the node through the secondaries that recorded it.
    std::shared_ptr<Vynth> node = std::move(*it);
    node->releaseCommandBuffers();
    vynthMap.erase(node->nodeID());
    vynths.erase(it);
    return node;
}

int32_t Compositor::numberOfVynths() {
    std::lock_guard<std::mutex> lock(vynthMutex);
    return static_cast<int32_t>(vynths.size());
}

bool Compositor::getGraphicsMemoryBudget(size_t& usedBytes, size_t& budgetBytes) {
    uint64_t used = 0;
    uint64_t budget = 0;
    if (!device->getGraphicsMemoryBudget(used, budget)) {
        return false;
    }
    usedBytes = static_cast<size_t>(used);
    budgetBytes = static_cast<size_t>(budget);
    return true;
}

bool Compositor::queryImage(int32_t imageID, int32_t& sizeInBytes, int32_t& width, int32_t& height) {
    if (!imageMap_) {
        return false;
    }
    std::shared_ptr<vk::DeviceImage> image = imageMap_->getImage(imageID);
    if (!image) {
        return false;
    }
    // The reply carries an int32: larger allocations report the largest one.
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    sizeInBytes = static_cast<int32_t>(image->size() > kLargest ? kLargest : image->size());
    width = static_cast<int32_t>(image->extent().width);
    height = static_cast<int32_t>(image->extent().height);
    return true;
}

bool Compositor::addAudioIngress(std::shared_ptr<audio::Ingress> ingress, int32_t imageID) {
    assert(ingress && "addAudioIngress needs an Ingress");
    auto stager = std::make_shared<AudioStager>(std::move(ingress));
    if (!stager->createBuffers(device, *stageManager_)) {
        spdlog::error("Compositor failed to create AudioStager buffers.");
        return false;
    }
    // Filed before the node lock is taken: that lock is never held around the table's.
    imageMap_->addImage(imageID, stager->image());
    std::lock_guard<std::mutex> lock(vynthMutex);
    audioStagers.push_back(std::move(stager));
    return true;
}

void Compositor::stageImage(int32_t imageID, int32_t width, int32_t height, std::shared_ptr<vk::HostBuffer> buffer,
                            std::function<void()> completion) {
    // The copy reads width x height RGBA texels from the buffer: a smaller
    // buffer would be read past its end.
    const bool sized = width > 0 && height > 0;
    if (!sized || !buffer || buffer->size() < static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4) {
        spdlog::error("Compositor failed to create staging target image {}. ({}x{}, staging buffer of {} bytes)",
                      imageID, width, height, buffer ? buffer->size() : 0);
        completion();
        return;
    }
    auto image = std::make_shared<vk::DeviceImage>(device, VK_FORMAT_R8G8B8A8_UNORM);
    if (!image->create(static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
        spdlog::error("Compositor failed to create staging target image {}.", imageID);
        completion();
        return;
    }
    std::shared_ptr<ImageMap> table = imageMap_;
    // Runs on the staging thread once the upload has finished; touches only
    // the image table and the caller's completion.
    auto transferred = [table, image, imageID, completion] {
        if (image->createView()) {
            table->addImage(imageID, image);
            spdlog::info("Compositor finished staging image id {}", imageID);
        } else {
            spdlog::error("Compositor failed to create ImageView for image {}", imageID);
        }
        completion();
    };
    if (!stageManager_->stageImage(std::move(buffer), image, std::move(transferred))) {
        spdlog::error("Compositor encountered error while staging image {}.", imageID);
        completion();
    }
}

bool Compositor::prepareFrame(uint32_t imageIndex, double frameTime) {
    assert(imageIndex < frameDrawCommands.size() && "prepareFrame for an image the canvas lacks");
    // Cleared, not freed: the lists keep their capacity from frame to frame.
    computeCommands.clear();
    drawCommands.clear();
    bool rebuild = false;
    {
        std::lock_guard<std::mutex> lock(vynthMutex);
        // Taken and cleared in one step, under the lock every change raises
        // it under: a change either comes before this and is collected now,
        // or after the collection and raises the flag for the next frame.
        rebuild = commandBuffersDirty.exchange(false);
        for (const std::shared_ptr<AudioStager>& stager : audioStagers) {
            stager->stageAudio(*stageManager_);
        }
        for (const std::shared_ptr<Vynth>& vynth : vynths) {
            if (!vynth->running()) {
                continue;
            }
            if (!vynth->prepareFrame(imageIndex, frameTime)) {
                // Its newest command buffers may be half recorded: leave the
                // node out of this frame, and rebuild again at the next one,
                // when it may have recorded successfully.
                rebuild = true;
                commandBuffersDirty.store(true);
                continue;
            }
            if (const std::shared_ptr<vk::CommandBuffer>& compute = vynth->computeCommands()) {
                compute->associateVynth(vynth);
                computeCommands.push_back(compute);
            }
            const std::shared_ptr<vk::CommandBuffer>& draw = vynth->drawCommands();
            draw->associateVynth(vynth);
            drawCommands.push_back(draw);
        }
    }
    // Keeps this image's secondaries until the image is prepared again, when
    // the frame driver has waited for this frame.
    frameComputeCommands[imageIndex] = computeCommands;
    frameDrawCommands[imageIndex] = drawCommands;
    if (rebuild) {
        rebuildCommandBuffers();
    }
    return drawPrimary_ != nullptr;
}

bool Compositor::rebuildCommandBuffers() {
    std::shared_ptr<vk::CommandBuffer> compute;
    if (!computeCommands.empty() && !recordComputePrimary(compute)) {
        commandBuffersDirty.store(true);
        return false;
    }
    std::shared_ptr<vk::CommandBuffer> draw;
    if (!recordDrawPrimary(draw)) {
        commandBuffersDirty.store(true);
        return false;
    }
    // Both recorded: only now do they replace the previous primaries, which
    // free their buffers here, outside the pools' locks (frame drivers still
    // hold the ones they submitted).
    computePrimary_ = std::move(compute);
    drawPrimary_ = std::move(draw);
    return true;
}

bool Compositor::recordPrimary(const char* kind, const std::shared_ptr<vk::CommandPool>& pool,
                               const std::vector<std::shared_ptr<vk::CommandBuffer>>& secondaries,
                               std::shared_ptr<vk::CommandBuffer>& primary,
                               const std::function<void(VkCommandBuffer, size_t)>& record) {
    const size_t images = canvas->numberOfImages();
    primary = std::make_shared<vk::CommandBuffer>(device, pool);
    if (!primary->create(images, true)) {
        spdlog::critical("failed creating primary {} command buffers for Compositor.", kind);
        return false;
    }
    primary->associateSecondaryCommands(secondaries);
    spdlog::debug("rebuilding Compositor {} command buffer with {} secondary command buffers", kind,
                  secondaries.size());
    // Nodes record into the same pool on other threads: hold it while recording.
    auto lock = pool->lock();
    for (size_t i = 0; i < images; ++i) {
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        // Resubmitted every frame while earlier submissions may still run.
        begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
        VkResult result = vkBeginCommandBuffer(primary->buffer(i), &begin);
        if (result != VK_SUCCESS) {
            spdlog::error("Compositor failed beginning primary {} command buffer. ({})", kind, vk::resultName(result));
            return false;
        }
        record(primary->buffer(i), i);
        result = vkEndCommandBuffer(primary->buffer(i));
        if (result != VK_SUCCESS) {
            spdlog::error("Compositor failed ending primary {} command buffer. ({})", kind, vk::resultName(result));
            return false;
        }
    }
    return true;
}

bool Compositor::recordComputePrimary(std::shared_ptr<vk::CommandBuffer>& primary) {
    std::vector<VkCommandBuffer> secondaries(computeCommands.size());
    return recordPrimary("compute", computeCommandPool, computeCommands, primary,
                         [&](VkCommandBuffer commands, size_t image) {
                             for (size_t s = 0; s < computeCommands.size(); ++s) {
                                 secondaries[s] = computeCommands[s]->buffer(image);
                             }
                             vkCmdExecuteCommands(commands, static_cast<uint32_t>(secondaries.size()),
                                                  secondaries.data());
                         });
}

bool Compositor::recordDrawPrimary(std::shared_ptr<vk::CommandBuffer>& primary) {
    std::vector<VkCommandBuffer> secondaries(drawCommands.size());
    VkClearValue clear = {};
    clear.color.float32[0] = clearColor[0];
    clear.color.float32[1] = clearColor[1];
    clear.color.float32[2] = clearColor[2];
    clear.color.float32[3] = 1.0f;
    return recordPrimary("draw", drawCommandPool, drawCommands, primary, [&](VkCommandBuffer commands, size_t image) {
        VkRenderPassBeginInfo pass = {};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        pass.renderPass = canvas->renderPass();
        pass.framebuffer = canvas->framebuffer(image);
        pass.renderArea.offset = {0, 0};
        pass.renderArea.extent = {canvas->width(), canvas->height()};
        pass.clearValueCount = 1;
        pass.pClearValues = &clear;
        if (drawCommands.empty()) {
            vkCmdBeginRenderPass(commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
        } else {
            vkCmdBeginRenderPass(commands, &pass, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
            for (size_t s = 0; s < drawCommands.size(); ++s) {
                secondaries[s] = drawCommands[s]->buffer(image);
            }
            vkCmdExecuteCommands(commands, static_cast<uint32_t>(secondaries.size()), secondaries.data());
        }
        vkCmdEndRenderPass(commands);
    });
}

void Compositor::releaseCompiler() { shaderCompiler->releaseCompiler(); }

}  // namespace vyn::comp
