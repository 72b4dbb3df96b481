#ifndef SRC_COMP_COMPOSITOR_H_
#define SRC_COMP_COMPOSITOR_H_

#include "base/DefinitionOrder.h"

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyn::audio {
class Ingress;
}  // namespace vyn::audio

namespace vyn::base {
class AbstractVynthDef;
}  // namespace vyn::base

namespace vyn::vk {
class CommandBuffer;
class CommandPool;
class Device;
class HostBuffer;
}  // namespace vyn::vk

namespace vyn::comp {

class AudioStager;
class Canvas;
class ImageMap;
class SamplerFactory;
class ShaderCompiler;
class StageManager;
class Vynth;
class VynthDef;

// The renderer's central object: the built VynthDefs by name, the running
// Vynths in render (cue) order under their node IDs, the image table, the
// sampler cache, the image upload manager, the audio stagers, the shader
// compiler, one command pool for compute and one for drawing, and the primary
// command buffers the frame drivers submit. Later nodes draw over earlier
// ones; all compute work of a frame runs, in the same order, before its
// drawing.
//
// Locks: vynthDefMutex guards vynthDefs (a load's or free's ticket claims a
// name inside it, the definition order's lock innermost); vynthMutex guards
// vynths, vynthMap and audioStagers. The two are never held together. Under
// vynthMutex the frame thread also takes the stage manager's pending lock
// (audio staging), the image table's lock and the command pools' locks (node
// re-recording); nothing takes vynthMutex while holding one of those. The
// primaries and the per-frame collections belong to the frame thread (and to
// the main thread in create and destroy, when no frame loop runs).
class Compositor {
public:
    // A parameter set by name, and one set by its index in the definition.
    using NamedParameters = std::vector<std::pair<std::string, float>>;
    using IndexedParameters = std::vector<std::pair<int32_t, float>>;
    // (node ID, run flag): 0 pauses the node, anything else runs it.
    using RunPairs = std::vector<std::pair<int32_t, int32_t>>;

    // Main thread. Stores the device and the canvas and constructs (without
    // creating) the compiler, the pools, the stage manager and the tables.
    Compositor(std::shared_ptr<vk::Device> device, std::shared_ptr<Canvas> canvas);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Main thread, before the frame loop (it submits on the graphics queue
    // and waits): the compiler handle, the pools, the stage manager, the 1x1
    // transparent empty image (uploaded and filed before this returns) and
    // the first primaries (which only clear). False after an error line.
    bool create();
    // Main thread, after the frame loop has ended with the device idle.
    // Releases every node, the primaries, the pools' references, the stage
    // manager and the definitions. Safe to call twice or before create.
    void destroy();

    // Job-runner workers. Builds the definition's pipelines outside every lock
    // and files it by name, replacing one of that name (running nodes keep
    // theirs). False, table unchanged, when the build fails, or when the
    // load's ticket cannot claim the name: a load or free taken after this
    // load has come first (an info line). Whichever holder lets go of a
    // definition last, its destruction asks the stage manager for a
    // submission, so that the driver frees its pipelines between frames.
    bool buildVynthDef(std::shared_ptr<const base::AbstractVynthDef> abstractVynthDef,
                       const base::DefinitionOrder::Ticket* ticket = nullptr);
    // OSC threads. Forgets the named definitions; running nodes keep theirs.
    // With the free's ticket, a name that a later load has claimed stays.
    void freeVynthDefs(const std::vector<std::string>& names, const base::DefinitionOrder::Ticket* ticket = nullptr);

    // OSC threads. Builds a node of the named definition with the parameters
    // and appends it to the render order, replacing (and freeing) a node of
    // the same ID. A negative nodeID takes the next server ID (-2, -3, ...).
    // False after an error line (unknown definition: no server ID is used).
    bool cue(const std::string& defName, int32_t nodeID, const NamedParameters& named,
             const IndexedParameters& indexed);
    // OSC threads. Sets the node's parameters, by name then by index.
    void setNodeParameters(int32_t nodeID, const NamedParameters& named, const IndexedParameters& indexed);
    // OSC threads. Pauses or runs each node; a paused node keeps its place.
    void setNodeRun(const RunPairs& runPairs);
    // OSC threads. Frees each node.
    void freeNodes(const std::vector<int32_t>& nodeIDs);

    // OSC threads. Nodes filed, running or paused.
    int32_t numberOfVynths();
    // OSC threads. The device's memory use and budget in bytes.
    bool getGraphicsMemoryBudget(size_t& usedBytes, size_t& budgetBytes);
    // OSC threads. The image's allocation size in bytes and its extent; false,
    // the out-values untouched, when the table has no image of that ID. An
    // allocation beyond the int32 range reports INT32_MAX.
    bool queryImage(int32_t imageID, int32_t& sizeInBytes, int32_t& width, int32_t& height);

    // Main thread, before the frame loop (the silent first upload waits).
    // Makes an audio stager for the 2-channel ingress and files its image
    // under imageID, replacing any image of that ID. False after an error line.
    bool addAudioIngress(std::shared_ptr<audio::Ingress> ingress, int32_t imageID);

    // Job-runner workers. Uploads the width x height RGBA pixels of the buffer
    // into a new image and, once the upload has finished, files it under
    // imageID (staging thread). The completion is called exactly once on
    // every path: on the staging thread after the upload, or at once on this
    // thread after an error line.
    void stageImage(int32_t imageID, int32_t width, int32_t height, std::shared_ptr<vk::HostBuffer> buffer,
                    std::function<void()> completion);

    // Frame thread, once per frame, after the frame driver has waited for the
    // previous frame of imageIndex. Stages audio, prepares every running node
    // and, after a change, re-records the primaries. A node whose own step
    // fails is left out of the frame. True when a draw primary exists to
    // submit: after a failed re-recording, the previous one.
    bool prepareFrame(uint32_t imageIndex, double frameTime);
    // create and prepareFrame. Records new primaries from this frame's
    // secondaries; on failure the previous primaries stay and the re-record
    // flag is raised again, so the next frame retries.
    bool rebuildCommandBuffers();

    // Frame thread. The primaries to submit: compute null when no running
    // node has a compute stage.
    const std::shared_ptr<vk::CommandBuffer>& computePrimary() const { return computePrimary_; }
    const std::shared_ptr<vk::CommandBuffer>& drawPrimary() const { return drawPrimary_; }
    // Frame drivers (submission, wake-up callback).
    const std::shared_ptr<StageManager>& stageManager() const { return stageManager_; }
    const std::shared_ptr<ImageMap>& imageMap() const { return imageMap_; }

    // Releases the shader compiler's handle; a later build makes a new one.
    void releaseCompiler();

private:
    // The node list: a std::list, so that the positions filed in vynthMap
    // stay valid while other nodes come and go.
    using VynthList = std::list<std::shared_ptr<Vynth>>;

    // Unfiles and releases the node at it; vynthMutex held. The caller drops
    // the node returned after unlocking: when it is the last reference, the
    // node's GPU objects, and maybe its definition's, are destroyed then.
    std::shared_ptr<Vynth> removeNode(VynthList::iterator it);
    // Makes a primary set on pool that keeps the secondaries alive and, under
    // the pool's lock, records each canvas image's buffer with record between
    // begin and end. False after an error line naming the kind.
    bool recordPrimary(const char* kind, const std::shared_ptr<vk::CommandPool>& pool,
                       const std::vector<std::shared_ptr<vk::CommandBuffer>>& secondaries,
                       std::shared_ptr<vk::CommandBuffer>& primary,
                       const std::function<void(VkCommandBuffer, size_t)>& record);
    bool recordComputePrimary(std::shared_ptr<vk::CommandBuffer>& primary);
    bool recordDrawPrimary(std::shared_ptr<vk::CommandBuffer>& primary);

    std::shared_ptr<vk::Device> device;
    // The frame driver's render target, shared with it and every VynthDef.
    std::shared_ptr<Canvas> canvas;
    std::array<float, 3> clearColor = {0.0f, 0.0f, 0.0f};
    std::unique_ptr<ShaderCompiler> shaderCompiler;
    // Shared with every VynthDef (its Vynths allocate their secondaries from
    // them) and every command buffer allocated from them.
    std::shared_ptr<vk::CommandPool> computeCommandPool;
    std::shared_ptr<vk::CommandPool> drawCommandPool;
    // Shared with the frame drivers, which submit its batches.
    std::shared_ptr<StageManager> stageManager_;
    // Shared with every VynthDef.
    std::shared_ptr<SamplerFactory> samplerFactory;
    // Shared with every Vynth, which looks its images up here.
    std::shared_ptr<ImageMap> imageMap_;
    // The primaries must be re-recorded at the next prepareFrame; taken and
    // cleared in one exchange before the nodes are collected.
    std::atomic<bool> commandBuffersDirty{true};
    std::atomic<int32_t> nodeSerial{-2};

    std::mutex vynthDefMutex;
    std::unordered_map<std::string, std::shared_ptr<VynthDef>> vynthDefs;

    std::mutex vynthMutex;
    VynthList vynths;
    std::unordered_map<int32_t, VynthList::iterator> vynthMap;
    std::vector<std::shared_ptr<AudioStager>> audioStagers;

    // Shared with the frame drivers, which hold the primaries they submitted.
    std::shared_ptr<vk::CommandBuffer> drawPrimary_;
    std::vector<std::shared_ptr<vk::CommandBuffer>> drawCommands;
    std::shared_ptr<vk::CommandBuffer> computePrimary_;
    std::vector<std::shared_ptr<vk::CommandBuffer>> computeCommands;
    // Per canvas image: the secondaries collected for its last frame, kept
    // until that image is prepared again.
    std::vector<std::vector<std::shared_ptr<vk::CommandBuffer>>> frameComputeCommands;
    std::vector<std::vector<std::shared_ptr<vk::CommandBuffer>>> frameDrawCommands;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_COMPOSITOR_H_
