#ifndef SRC_VK_ALLOCATOR_H_
#define SRC_VK_ALLOCATOR_H_

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace vyn::vk {

// The device memory allocator, one per logical device. Every buffer and image
// is created together with its own memory (one dedicated allocation per
// resource, so alignment and buffer-image granularity never constrain a
// neighbour), bound in the same call; host-visible memory is mapped once at
// creation and stays mapped. It tracks live allocations and per-heap bytes,
// for the status reply and to keep each heap within its reported size, which
// not every driver enforces. Every public operation may be called from any thread:
// the tracking is guarded by statsMutex, and the Vulkan calls it makes need no
// external synchronisation.
class Allocator {
public:
    // What the memory is for; each adds its own required and preferred
    // property flags to those given by the caller (see findMemoryTypeIndex).
    enum class MemoryUsage : uint32_t {
        kGpuOnly = 0,
        kCpuOnly = 1,
        kCpuToGpu = 2,
    };

    struct AllocationCreateInfo {
        // Map the memory for the allocation's whole life.
        bool mapped = false;
        MemoryUsage usage = MemoryUsage::kGpuOnly;
        VkMemoryPropertyFlags requiredFlags = 0;
        VkMemoryPropertyFlags preferredFlags = 0;
    };

    // An opaque allocation, owned by the allocator until destroyBuffer or
    // destroyImage returns it.
    struct Allocation;

    struct AllocationInfo {
        uint32_t memoryType = 0;
        VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
        // Offset of the resource in deviceMemory (always 0: dedicated memory).
        VkDeviceSize offset = 0;
        VkDeviceSize size = 0;
        // Start of the mapped memory, null unless the allocation was made mapped.
        void* mappedData = nullptr;
    };

    // One memory heap's figures.
    struct Budget {
        // Bytes of device memory objects allocated (or being allocated) from
        // the heap.
        VkDeviceSize blockBytes = 0;
        // Bytes of the resources placed in them (equal: dedicated memory).
        VkDeviceSize allocationBytes = 0;
        // Estimated use of the heap by this process: the tracked bytes.
        VkDeviceSize usage = 0;
        // What the process may use: the heap's size (no budget extension is
        // consulted).
        VkDeviceSize budget = 0;
    };

    Allocator(VkPhysicalDevice physicalDevice, VkDevice device);
    ~Allocator();
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // Reads the memory properties and limits. False after a log line.
    bool create();
    // Forgets the device; every allocation should have been returned first.
    // Memory still held is freed (after an error line): its buffers and
    // images are then unusable, and go with the device.
    void destroy();

    // Creates the buffer, allocates memory for it, binds it and, when asked,
    // maps it. Any failure undoes every step and leaves the outputs null.
    // Zero sizes and sizes above the largest fitting heap are refused before
    // any Vulkan call; memory that would take its heap past the heap's size
    // is refused before it is allocated (VK_ERROR_OUT_OF_DEVICE_MEMORY).
    VkResult createBuffer(const VkBufferCreateInfo& bufferInfo, const AllocationCreateInfo& allocationInfo,
                          VkBuffer* buffer, Allocation** allocation, AllocationInfo* info);
    // Destroys the buffer and frees its memory; null arguments are skipped.
    void destroyBuffer(VkBuffer buffer, Allocation* allocation);

    // As createBuffer, for images; zero extents and extents above the
    // device's limits are refused before any Vulkan call, and formats the
    // device does not support for the usage before the image is made. An
    // image whose memory would exceed its heap is destroyed again unallocated.
    VkResult createImage(const VkImageCreateInfo& imageInfo, const AllocationCreateInfo& allocationInfo,
                         VkImage* image, Allocation** allocation, AllocationInfo* info);
    void destroyImage(VkImage image, Allocation* allocation);

    // Fills budgets[0 .. count) with the figures of the heaps of those
    // indices; entries beyond the device's heaps are zero.
    void getBudget(Budget* budgets, uint32_t count) const;

    uint32_t heapCount() const { return memoryProperties.memoryHeapCount; }
    const VkPhysicalDeviceMemoryProperties& properties() const { return memoryProperties; }
    // Allocations made, or being made, and not yet returned.
    size_t liveAllocations() const;

    // The index of the best memory type among typeBits for the request, or -1.
    // Required flags (the caller's, HOST_VISIBLE for mapped memory and the
    // usage's) must all be present; among the qualifying types the one missing
    // the fewest preferred flags and carrying the fewest unwanted ones wins,
    // the lower index on ties. Protected and lazily allocated types are never
    // chosen. Usages: GPU-only prefers DEVICE_LOCAL and avoids HOST_VISIBLE;
    // CPU-only requires HOST_VISIBLE and HOST_COHERENT and avoids
    // DEVICE_LOCAL; CPU-to-GPU requires HOST_VISIBLE and prefers DEVICE_LOCAL.
    static int32_t findMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                                       const AllocationCreateInfo& request);

    // Test hook: the nth createBuffer or createImage call from now on (1: the
    // next) fails as if the device were out of memory, after the resource was
    // made and before memory is allocated, so that every undo step runs.
    // 0 cancels a pending failure.
    void failAllocationForTesting(uint32_t nth);
    // Test hook: the next create() of any allocator fails.
    static void failNextCreateForTesting();
    // Test hook: from now on at most count allocations are live at once, in
    // place of the device's maxMemoryAllocationCount (thousands, too many to
    // reach in a test).
    void limitAllocationsForTesting(uint32_t count);

private:
    // Allocates, binds and maps memory for requirements; shared by both kinds.
    // bind is called with the new memory; on any failure nothing is held.
    template <typename Bind>
    VkResult allocateFor(const VkMemoryRequirements& requirements, const AllocationCreateInfo& request, Bind bind,
                         const char* what, Allocation** allocation, AllocationInfo* info);
    void release(Allocation* allocation);
    // Gives back the place and the heap bytes allocateFor counted before a
    // failure.
    void unreserve(uint32_t heap, VkDeviceSize size);
    // The largest heap among the memory types that could serve the request.
    VkDeviceSize largestHeapFor(const AllocationCreateInfo& request) const;
    // True when this call is the injected failure.
    bool takeInjectedFailure();

    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkPhysicalDeviceMemoryProperties memoryProperties = {};
    VkPhysicalDeviceLimits limits = {};

    // Guards live, allocationLimit, heapBytes, records and failCountdown.
    mutable std::mutex statsMutex;
    // Allocations made and being made: counted before the memory is asked for.
    size_t live = 0;
    uint32_t allocationLimit = 0;
    // Per heap, the bytes of the allocations made and being made, counted
    // with live; never above the heap's size.
    std::vector<VkDeviceSize> heapBytes;
    // The allocations handed out and not yet returned.
    std::unordered_set<Allocation*> records;
    uint32_t failCountdown = 0;

    static std::atomic<bool> failNextCreate;
};

}  // namespace vyn::vk

#endif  // SRC_VK_ALLOCATOR_H_
