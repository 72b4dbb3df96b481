#ifndef SRC_COMP_VYNTH_H_
#define SRC_COMP_VYNTH_H_

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyn::vk {
class CommandBuffer;
class Device;
class DeviceBuffer;
class DeviceImage;
class HostBuffer;
}  // namespace vyn::vk

namespace vyn::comp {

class ImageMap;
class VynthDef;

// One running node of a VynthDef: its parameter values, and once per canvas
// image a uniform buffer (the time), a compute output buffer (with a compute
// stage), a descriptor set and recorded compute and draw secondaries. The
// parameters travel as push constants recorded into the secondaries, so a
// parameter change re-records them at the next frame; the only per-frame
// write is the time into the prepared image's uniform buffer.
//
// Descriptor sets are never rewritten: a changed parameterized image gets a
// fresh generation of sets (written before anything binds them), and the
// previous generation, with the images it bound, is kept until every other
// image index has been prepared again, i.e. until the frames that may still
// execute it have finished.
//
// Threads: create and the first parameter settings on the thread that cues
// the node, before it is filed; afterwards every call under the compositor's
// node mutex (OSC threads for parameters, running and release, the frame
// thread for prepareFrame).
class Vynth {
public:
    Vynth(std::shared_ptr<vk::Device> device, int nodeID, std::shared_ptr<VynthDef> vynthDef,
          std::shared_ptr<ImageMap> imageMap);
    ~Vynth();
    Vynth(const Vynth&) = delete;
    Vynth& operator=(const Vynth&) = delete;

    // Buffers, descriptors and the first recording; false after an error line.
    bool create();

    // Per-frame work before image index imageIndex is rendered at frameTime
    // (seconds on the frame driver's clock): the first call starts the node's
    // clock; writes the time, and after a parameter change switches images and
    // re-records. The frame driver has waited for this index's previous frame.
    bool prepareFrame(uint32_t imageIndex, double frameTime);

    // A name the definition lacks warns and changes nothing.
    void setParameterByName(const std::string& name, float value);
    // An index outside the parameters (a client's) warns and changes nothing.
    void setParameterByIndex(int index, float value);

    // Drops the secondaries, which hold this node: call it before letting go.
    void releaseCommandBuffers();

    int nodeID() const { return nodeID_; }
    bool running() const { return running_; }
    void setRunning(bool running) { running_ = running; }
    // Null without a compute stage, and after releaseCommandBuffers.
    const std::shared_ptr<vk::CommandBuffer>& computeCommands() const { return computeCommands_; }
    const std::shared_ptr<vk::CommandBuffer>& drawCommands() const { return drawCommands_; }

    // Parameter values in declaration order.
    size_t numberOfParameters() const { return numberOfParameters_; }
    const float* parameterValues() const { return parameterValues_.get(); }

    // The image ID a parameter value selects: the value truncated toward
    // zero, or none for a value that is not finite or not an int32.
    static std::optional<int32_t> imageIDFor(float value);

private:
    // One pool with one set per canvas image, and the images those sets bind
    // (kept alive while the sets may be in use).
    struct DescriptorGeneration {
        VkDescriptorPool pool = VK_NULL_HANDLE;
        std::vector<VkDescriptorSet> sets;
        std::vector<std::shared_ptr<vk::DeviceImage>> images;
        // Per image index: whether a frame of it may still use the sets.
        std::vector<bool> inFlight;
    };

    // A parameterized image: which parameter selects it, the image ID bound
    // now (none: the empty image) and its place in the VynthDef's bindings.
    struct ParameterizedImage {
        int parameterIndex;
        std::optional<int32_t> imageID;
        size_t bindingIndex;
    };

    bool buildBuffers();
    bool updateDescriptors(uint32_t imageIndex);
    bool buildCommandBuffers();

    // Makes a generation of sets and writes every binding from the images
    // bound now. False after an error line, holding nothing new.
    bool buildGeneration(DescriptorGeneration& generation);
    // The image and sampler bound at binding index b: the looked-up image, or
    // for an unknown parameterized ID the empty image with the empty sampler.
    bool resolveImage(size_t b, const std::optional<int32_t>& imageID, std::shared_ptr<vk::DeviceImage>& image,
                      bool& useEmptySampler);
    void destroyGeneration(DescriptorGeneration& generation);

    std::shared_ptr<vk::Device> device;
    int nodeID_;
    bool cued = true;
    double startTime = 0.0;
    // Keeps the definition (pipelines, layout, pools) alive while the node lives.
    std::shared_ptr<VynthDef> vynthDef;
    // Shared with the compositor; images are looked up when they are bound.
    std::shared_ptr<ImageMap> imageMap;
    DescriptorGeneration descriptors;
    std::vector<DescriptorGeneration> retiredDescriptors;
    // The images bound now, per binding of the VynthDef's image list (null
    // where the empty image stands in).
    std::vector<std::shared_ptr<vk::DeviceImage>> boundImages;
    std::vector<ParameterizedImage> parameterizedImageIDs;
    std::vector<std::shared_ptr<vk::HostBuffer>> uniformBuffers;
    std::vector<std::shared_ptr<vk::DeviceBuffer>> computeBuffers;
    // The newest recordings; primaries that execute older ones hold those.
    std::shared_ptr<vk::CommandBuffer> computeCommands_;
    std::shared_ptr<vk::CommandBuffer> drawCommands_;
    bool running_ = false;
    std::unique_ptr<float[]> parameterValues_;
    size_t numberOfParameters_ = 0;
    bool commandBuffersDirty = true;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_VYNTH_H_
