#ifndef SRC_VK_BUFFER_H_
#define SRC_VK_BUFFER_H_

#include "vk/Allocator.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

namespace vyn::vk {

class Device;

// One Vulkan buffer of one kind with its memory, taken from the device's
// allocator in the call that creates the buffer. Created and written by one
// thread at a time; released once no submitted command reads it.
class Buffer {
public:
    enum class Kind : int32_t {
        kIndex = 0,
        kUniform = 1,
        kVertex = 2,
        kStaging = 3,
        kStorage = 4,
    };

    Buffer(std::shared_ptr<Device> device, Kind kind, uint64_t size);
    virtual ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Makes the buffer and its memory. False after an error line, holding nothing.
    virtual bool create() = 0;

    // Releases the buffer with its memory; safe to call twice, and after
    // Device::destroy, when nothing is left to release.
    void destroy();

    VkBuffer buffer() const { return vkBuffer; }
    uint64_t size() const { return bufferSize; }
    Kind kind() const { return bufferKind; }

    // The Vulkan usage of a kind, 0 for a value outside the five kinds.
    static VkBufferUsageFlags usageOf(Kind kind);
    // What a buffer of the kind asks the allocator for.
    static Allocator::AllocationCreateInfo allocationRequest(Kind kind, bool hostVisible);

protected:
    // The work of both create()s: host-visible memory is mapped and coherent,
    // device memory GPU-only, preferably device-local.
    bool createBuffer(bool hostVisible);

    std::shared_ptr<Device> device;
    Kind bufferKind;
    uint64_t bufferSize;
    VkBuffer vkBuffer = VK_NULL_HANDLE;
    Allocator::Allocation* allocation = nullptr;
    Allocator::AllocationInfo allocationInfo;
};

// A buffer in host-visible, host-coherent memory that stays mapped for its
// whole life: the CPU writes through mappedAddress with no map or flush call.
class HostBuffer : public Buffer {
public:
    HostBuffer(std::shared_ptr<Device> device, Kind kind, uint64_t size);
    ~HostBuffer() override = default;

    bool create() override;

    // The start of the buffer's memory, null until create succeeds.
    void* mappedAddress() const { return allocationInfo.mappedData; }
};

// A buffer in device-local memory that only the GPU touches.
class DeviceBuffer : public Buffer {
public:
    DeviceBuffer(std::shared_ptr<Device> device, Kind kind, uint64_t size);
    ~DeviceBuffer() override = default;

    bool create() override;
};

}  // namespace vyn::vk

#endif  // SRC_VK_BUFFER_H_
