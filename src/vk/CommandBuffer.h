#ifndef SRC_VK_COMMANDBUFFER_H_
#define SRC_VK_COMMANDBUFFER_H_

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::comp {
class Vynth;
}  // namespace vyn::comp

namespace vyn::vk {

class CommandPool;
class Device;

// A set of command buffers of one level allocated together from one pool,
// as a rule one per frame image, and what their commands use: a secondary
// set keeps the Vynth it records, a primary set the secondary sets it
// executes. Those references go only when the set is destroyed, so a node or
// a secondary set freed while a frame in flight uses it stays valid until the
// primary of that frame is replaced. Sets are recorded for simultaneous use
// and never reset: re-recording allocates a new set.
class CommandBuffer {
public:
    CommandBuffer(std::shared_ptr<Device> device, std::shared_ptr<CommandPool> pool);
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    // Allocates count buffers of the level under the pool's lock. False after
    // an error line; the null handles are freed by destroy. Any thread.
    bool create(uint64_t count, bool isPrimary);

    VkCommandBuffer buffer(size_t index) const { return buffers[index]; }
    size_t count() const { return buffers.size(); }

    // Keeps node alive with the set, replacing a node kept before. The
    // Vynth's own type stays opaque here: only the reference is held.
    void associateVynth(std::shared_ptr<comp::Vynth> node);
    // Appends the secondaries, in their order, to those kept before.
    void associateSecondaryCommands(const std::vector<std::shared_ptr<CommandBuffer>>& secondaries);

    const std::shared_ptr<comp::Vynth>& vynth() const { return keptNode; }
    const std::vector<std::shared_ptr<CommandBuffer>>& secondaries() const { return keptSecondaries; }

    // Drops the kept references, then frees the buffers to the pool in one
    // call under its lock; safe to call twice, and after Device::destroy,
    // when nothing is freed. Never call it, nor drop the last reference,
    // while holding the pool's lock.
    void destroy();

private:
    std::shared_ptr<Device> device;
    // Keeps the pool alive while buffers of it exist.
    std::shared_ptr<CommandPool> pool;
    std::vector<VkCommandBuffer> buffers;
    // The node whose commands a secondary set records; shared with the
    // compositor's render list, which may drop it first.
    std::shared_ptr<comp::Vynth> keptNode;
    // The secondary sets a primary set executes; shared with their Vynths.
    std::vector<std::shared_ptr<CommandBuffer>> keptSecondaries;
};

}  // namespace vyn::vk

#endif  // SRC_VK_COMMANDBUFFER_H_
