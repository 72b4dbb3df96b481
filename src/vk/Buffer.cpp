#include "vk/Buffer.h"

#include "vk/Device.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

namespace vyn::vk {

Buffer::Buffer(std::shared_ptr<Device> device, Kind kind, uint64_t size)
    : device(std::move(device)), bufferKind(kind), bufferSize(size) {}

Buffer::~Buffer() { destroy(); }

VkBufferUsageFlags Buffer::usageOf(Kind kind) {
    switch (kind) {
    case Kind::kIndex:
        return VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    case Kind::kUniform:
        return VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    case Kind::kVertex:
        return VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    case Kind::kStaging:
        return VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    case Kind::kStorage:
        return VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    }
    return 0;
}

Allocator::AllocationCreateInfo Buffer::allocationRequest(Kind kind, bool hostVisible) {
    Allocator::AllocationCreateInfo request;
    if (hostVisible) {
        request.mapped = true;
        // Staging memory is only a copy source, so it asks for kCpuOnly, which avoids device-local
        // types; a host-visible uniform buffer is read by the GPU in place and gets kCpuToGpu,
        // which prefers them.
        request.usage = kind == Kind::kStaging ? Allocator::MemoryUsage::kCpuOnly : Allocator::MemoryUsage::kCpuToGpu;
        // Coherence is asked for explicitly because kCpuToGpu by itself requires only
        // HOST_VISIBLE, and writes through the mapping are never flushed.
        request.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        request.preferredFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    } else {
        request.usage = Allocator::MemoryUsage::kGpuOnly;
        request.preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    }
    return request;
}

bool Buffer::createBuffer(bool hostVisible) {
    // Read as unsigned so that negative values are refused too.
    if (static_cast<uint32_t>(bufferKind) > static_cast<uint32_t>(Kind::kStorage)) {
        spdlog::error("buffer created with unsupported buffer type.");
        return false;
    }
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = bufferSize;
    info.usage = usageOf(bufferKind);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = device->allocator()->createBuffer(info, allocationRequest(bufferKind, hostVisible), &vkBuffer,
                                                        &allocation, &allocationInfo);
    if (result != VK_SUCCESS) {
        spdlog::error("failed to allocate buffer memory of {} bytes. ({})", bufferSize, resultName(result));
        return false;
    }
    return true;
}

void Buffer::destroy() {
    if (vkBuffer != VK_NULL_HANDLE) {
        if (Allocator* allocator = device->allocator()) {
            allocator->destroyBuffer(vkBuffer, allocation);
        } else {
            // The device was destroyed first: the buffer died with it, and
            // its allocator freed the memory; nothing is left to release.
            spdlog::debug("Buffer of {} bytes released after its device.", bufferSize);
        }
        vkBuffer = VK_NULL_HANDLE;
        allocation = nullptr;
        allocationInfo = Allocator::AllocationInfo{};
    }
}

HostBuffer::HostBuffer(std::shared_ptr<Device> device, Kind kind, uint64_t size)
    : Buffer(std::move(device), kind, size) {}

bool HostBuffer::create() { return createBuffer(true); }

DeviceBuffer::DeviceBuffer(std::shared_ptr<Device> device, Kind kind, uint64_t size)
    : Buffer(std::move(device), kind, size) {}

bool DeviceBuffer::create() { return createBuffer(false); }

}  // namespace vyn::vk
