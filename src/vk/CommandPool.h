#ifndef SRC_VK_COMMANDPOOL_H_
#define SRC_VK_COMMANDPOOL_H_

#include <vulkan/vulkan.h>

#include <memory>
#include <mutex>

namespace vyn::vk {

class Device;

// One Vulkan command pool on the graphics queue family (its buffers are
// submitted to the graphics and, where it is the same family, the compute
// queue). Vulkan requires a pool and its buffers to be used by one thread at
// a time, and nodes are built on OSC and worker threads while the frame
// thread records: every allocation, recording and free of its buffers holds
// the pool's lock. CommandBuffer takes it for allocation and freeing; whoever
// records holds lock() from begin to end. Lock rule: never drop the last
// reference to a CommandBuffer of this pool while holding its lock (freeing
// takes the lock again).
class CommandPool {
public:
    explicit CommandPool(std::shared_ptr<Device> device);
    ~CommandPool();
    CommandPool(const CommandPool&) = delete;
    CommandPool& operator=(const CommandPool&) = delete;

    // Makes the pool, without flags: buffers are never reset one by one, a
    // new set is allocated for every recording. False without a log line.
    bool create();

    // Destroys the pool and with it every buffer allocated from it; after
    // Device::destroy only forgets it.
    void destroy();

    VkCommandPool commandPool() const { return pool; }

    // Holds the pool for allocating, recording or freeing. Any thread.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(poolMutex); }

private:
    std::shared_ptr<Device> device;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Guards the pool and every command buffer allocated from it.
    std::mutex poolMutex;
};

}  // namespace vyn::vk

#endif  // SRC_VK_COMMANDPOOL_H_
