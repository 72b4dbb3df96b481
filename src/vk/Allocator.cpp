#include "vk/Allocator.h"

#include "vk/Result.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bitset>

namespace vyn::vk {

// The record behind the pointer that callers hold, from allocateFor until release deletes it. It
// keeps the heap and size so that release can subtract exactly what was added, and a non-null
// mapped means there is a mapping to undo.
struct Allocator::Allocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint32_t memoryType = 0;
    uint32_t heapIndex = 0;
    void* mapped = nullptr;
};

std::atomic<bool> Allocator::failNextCreate{false};

namespace {

// Protected memory works only with protected resources and queues, and lazily allocated memory
// only with transient attachments, so an ordinary resource must not land in either.
// findMemoryTypeIndex lifts the ban for a flag that the request itself requires.
constexpr VkMemoryPropertyFlags kNeverChosen =
    VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;

int bitCount(VkMemoryPropertyFlags flags) { return static_cast<int>(std::bitset<32>(flags).count()); }

// The flags a request requires, prefers and would rather not have.
void requestFlags(const Allocator::AllocationCreateInfo& request, VkMemoryPropertyFlags& required,
                  VkMemoryPropertyFlags& preferred, VkMemoryPropertyFlags& unwanted) {
    required = request.requiredFlags;
    preferred = request.preferredFlags;
    unwanted = 0;
    // Vulkan can map only host-visible memory, so for a mapped request the flag is a condition and
    // not a preference, whatever the usage says.
    if (request.mapped) {
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    }
    switch (request.usage) {
    case Allocator::MemoryUsage::kGpuOnly:
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        unwanted |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        break;
    case Allocator::MemoryUsage::kCpuOnly:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        unwanted |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    // Coherence is not required here, unlike for kCpuOnly, so code that writes through the mapping
    // cannot count on the chosen type being coherent.
    case Allocator::MemoryUsage::kCpuToGpu:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    }
    // A flag both required and unwanted is simply required.
    unwanted &= ~required;
}

}  // namespace

Allocator::Allocator(VkPhysicalDevice physicalDevice, VkDevice device)
    : physicalDevice(physicalDevice), device(device) {}

Allocator::~Allocator() { destroy(); }

bool Allocator::create() {
    if (failNextCreate.exchange(false)) {
        spdlog::error("Allocator failed to create: injected failure.");
        return false;
    }
    if (physicalDevice == VK_NULL_HANDLE || device == VK_NULL_HANDLE) {
        spdlog::error("Allocator failed to create: no device.");
        return false;
    }
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties);
    VkPhysicalDeviceProperties deviceProperties = {};
    vkGetPhysicalDeviceProperties(physicalDevice, &deviceProperties);
    limits = deviceProperties.limits;
    if (memoryProperties.memoryTypeCount == 0 || memoryProperties.memoryHeapCount == 0) {
        spdlog::error("Allocator failed to create: the device reports {} memory types and {} heaps.",
                      memoryProperties.memoryTypeCount, memoryProperties.memoryHeapCount);
        return false;
    }
    std::lock_guard<std::mutex> lock(statsMutex);
    heapBytes.assign(memoryProperties.memoryHeapCount, 0);
    allocationLimit = limits.maxMemoryAllocationCount;
    return true;
}

void Allocator::destroy() {
    std::unordered_set<Allocation*> leftOver;
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        if (live != 0) {
            spdlog::error("Allocator destroyed with {} allocations still live.", live);
        }
        leftOver.swap(records);
        live = 0;
        std::fill(heapBytes.begin(), heapBytes.end(), 0);
    }
    // Memory still held goes now, while the device lives: its owners find
    // the device's allocator gone when they are released, and free nothing.
    for (Allocation* allocation : leftOver) {
        if (allocation->mapped) {
            vkUnmapMemory(device, allocation->memory);
        }
        vkFreeMemory(device, allocation->memory, nullptr);
        delete allocation;
    }
    device = VK_NULL_HANDLE;
    physicalDevice = VK_NULL_HANDLE;
}

// Returns the index of the cheapest memory type that is allowed by typeBits and has every required
// flag, or -1 if there is none. Bit i of typeBits stands for type i, so 0b101 allows types 0 and
// 2.
int32_t Allocator::findMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                                       const AllocationCreateInfo& request) {
    VkMemoryPropertyFlags required = 0;
    VkMemoryPropertyFlags preferred = 0;
    VkMemoryPropertyFlags unwanted = 0;
    requestFlags(request, required, preferred, unwanted);
    int32_t best = -1;
    int bestCost = 0;
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if (!(typeBits & (1u << i)) || (flags & required) != required || (flags & kNeverChosen & ~required)) {
            continue;
        }
        // One point for each preferred flag that is missing and each unwanted flag that is
        // present. For an unmapped kGpuOnly request with no extra flags, a device-local type costs
        // 0, one that is also host-visible costs 1, and one that is only host-visible costs 2.
        int cost = bitCount(preferred & ~flags) + bitCount(unwanted & flags);
        // The strict comparison keeps the lowest index when costs are equal.
        if (best == -1 || cost < bestCost) {
            best = static_cast<int32_t>(i);
            bestCost = cost;
        }
    }
    return best;
}

// Gives an upper bound for a request before any Vulkan object exists. The result is 0 when no type
// fits, which makes createBuffer refuse every size.
VkDeviceSize Allocator::largestHeapFor(const AllocationCreateInfo& request) const {
    VkDeviceSize largest = 0;
    int32_t type = -1;
    // Every type that could serve the request, whatever the resource's type bits.
    uint32_t bits = ~0u;
    while ((type = findMemoryTypeIndex(memoryProperties, bits, request)) != -1) {
        VkDeviceSize size = memoryProperties.memoryHeaps[memoryProperties.memoryTypes[type].heapIndex].size;
        largest = std::max(largest, size);
        // Striking out the type just found makes the next search return another one, and ends the
        // loop once no fitting type is left.
        bits &= ~(1u << type);
    }
    return largest;
}

// Counts down once per allocation that has passed the checks before it. Armed with 3, it lets two
// allocations through, fails the third and then stays at 0, which means off.
bool Allocator::takeInjectedFailure() {
    std::lock_guard<std::mutex> lock(statsMutex);
    if (failCountdown == 0) {
        return false;
    }
    return --failCountdown == 0;
}

// A value of 1 fails the next allocation, and 0 disarms a countdown that is still running.
void Allocator::failAllocationForTesting(uint32_t nth) {
    std::lock_guard<std::mutex> lock(statsMutex);
    failCountdown = nth;
}

void Allocator::failNextCreateForTesting() { failNextCreate = true; }

void Allocator::limitAllocationsForTesting(uint32_t count) {
    std::lock_guard<std::mutex> lock(statsMutex);
    allocationLimit = count;
}

size_t Allocator::liveAllocations() const {
    std::lock_guard<std::mutex> lock(statsMutex);
    return live;
}

template <typename Bind>
VkResult Allocator::allocateFor(const VkMemoryRequirements& requirements, const AllocationCreateInfo& request,
                                Bind bind, const char* what, Allocation** allocation, AllocationInfo* info) {
    int32_t type = findMemoryTypeIndex(memoryProperties, requirements.memoryTypeBits, request);
    if (type < 0) {
        spdlog::error("Allocator found no memory type for {} of {} bytes (type bits 0x{:x}).", what,
                      requirements.size, requirements.memoryTypeBits);
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    uint32_t heap = memoryProperties.memoryTypes[type].heapIndex;
    if (requirements.size > memoryProperties.memoryHeaps[heap].size) {
        spdlog::error("Allocator refused {} of {} bytes: larger than heap {} of {} bytes.", what, requirements.size,
                      heap, memoryProperties.memoryHeaps[heap].size);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        if (live >= allocationLimit) {
            spdlog::error("Allocator refused {}: {} allocations reach the device's limit.", what, live);
            return VK_ERROR_TOO_MANY_OBJECTS;
        }
        // A driver need not enforce its heap's size (lavapipe serves anything
        // from host memory), so the heap's reported size is the bound: past
        // it the process would grow until the system stops it.
        const VkDeviceSize heapSize = memoryProperties.memoryHeaps[heap].size;
        if (requirements.size > heapSize - heapBytes[heap]) {
            spdlog::error("Allocator refused {} of {} bytes: heap {} of {} bytes has {} bytes in use.", what,
                          requirements.size, heap, heapSize, heapBytes[heap]);
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        // Counted in the step that checked them, so that callers racing past
        // the checks together cannot overshoot either limit; every failure
        // below gives the place and the bytes back.
        ++live;
        heapBytes[heap] += requirements.size;
    }
    if (takeInjectedFailure()) {
        unreserve(heap, requirements.size);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }

    VkMemoryAllocateInfo allocateInfo = {};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.allocationSize = requirements.size;
    allocateInfo.memoryTypeIndex = static_cast<uint32_t>(type);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult result = vkAllocateMemory(device, &allocateInfo, nullptr, &memory);
    if (result != VK_SUCCESS) {
        spdlog::error("Allocator failed to allocate {} bytes of memory type {} for {} ({}).", requirements.size,
                      type, what, resultName(result));
        unreserve(heap, requirements.size);
        return result;
    }
    // Dedicated memory: offset 0 meets every alignment.
    result = bind(memory);
    if (result != VK_SUCCESS) {
        spdlog::error("Allocator failed to bind memory for {} ({}).", what, resultName(result));
        vkFreeMemory(device, memory, nullptr);
        unreserve(heap, requirements.size);
        return result;
    }
    void* mapped = nullptr;
    if (request.mapped) {
        result = vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        if (result != VK_SUCCESS) {
            spdlog::error("Allocator failed to map {} bytes for {} ({}).", requirements.size, what,
                          resultName(result));
            vkFreeMemory(device, memory, nullptr);
            unreserve(heap, requirements.size);
            return result;
        }
    }

    auto* record = new Allocation{memory, requirements.size, static_cast<uint32_t>(type), heap, mapped};
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        records.insert(record);
    }
    *allocation = record;
    *info = AllocationInfo{record->memoryType, memory, 0, record->size, mapped};
    return VK_SUCCESS;
}

void Allocator::release(Allocation* allocation) {
    if (!allocation) {
        return;
    }
    if (allocation->mapped) {
        vkUnmapMemory(device, allocation->memory);
    }
    vkFreeMemory(device, allocation->memory, nullptr);
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        --live;
        heapBytes[allocation->heapIndex] -= allocation->size;
        records.erase(allocation);
    }
    delete allocation;
}

void Allocator::unreserve(uint32_t heap, VkDeviceSize size) {
    std::lock_guard<std::mutex> lock(statsMutex);
    --live;
    heapBytes[heap] -= size;
}

VkResult Allocator::createBuffer(const VkBufferCreateInfo& bufferInfo, const AllocationCreateInfo& request,
                                 VkBuffer* buffer, Allocation** allocation, AllocationInfo* info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    *info = AllocationInfo{};
    if (bufferInfo.size == 0) {
        spdlog::error("Allocator refused a buffer of 0 bytes.");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Stops an impossible size before it reaches the driver. The real memory type is still unknown
    // here, so the bound is the largest heap the request could use.
    VkDeviceSize largest = largestHeapFor(request);
    if (bufferInfo.size > largest) {
        spdlog::error("Allocator refused a buffer of {} bytes: larger than the largest fitting heap of {} bytes.",
                      bufferInfo.size, largest);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkBuffer made = VK_NULL_HANDLE;
    VkResult result = vkCreateBuffer(device, &bufferInfo, nullptr, &made);
    if (result != VK_SUCCESS) {
        spdlog::error("Allocator failed to create a buffer of {} bytes ({}).", bufferInfo.size, resultName(result));
        return result;
    }
    VkMemoryRequirements requirements = {};
    vkGetBufferMemoryRequirements(device, made, &requirements);
    result = allocateFor(
        requirements, request, [&](VkDeviceMemory memory) { return vkBindBufferMemory(device, made, memory, 0); },
        "a buffer", allocation, info);
    // allocateFor has already freed any memory it took, which leaves only the unbound or unusable
    // buffer to remove.
    if (result != VK_SUCCESS) {
        vkDestroyBuffer(device, made, nullptr);
        return result;
    }
    *buffer = made;
    return VK_SUCCESS;
}

void Allocator::destroyBuffer(VkBuffer buffer, Allocation* allocation) {
    if (buffer != VK_NULL_HANDLE) {
        // The resource goes before the memory it is bound to.
        vkDestroyBuffer(device, buffer, nullptr);
    }
    release(allocation);
}

VkResult Allocator::createImage(const VkImageCreateInfo& imageInfo, const AllocationCreateInfo& request,
                                VkImage* image, Allocation** allocation, AllocationInfo* info) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    *info = AllocationInfo{};
    const VkExtent3D& extent = imageInfo.extent;
    // One limit serves for all three extents. A 2D image has depth 1, so in practice its width and
    // height are what gets tested.
    uint32_t limit = imageInfo.imageType == VK_IMAGE_TYPE_1D   ? limits.maxImageDimension1D
                     : imageInfo.imageType == VK_IMAGE_TYPE_3D ? limits.maxImageDimension3D
                                                               : limits.maxImageDimension2D;
    if (extent.width == 0 || extent.height == 0 || extent.depth == 0 || imageInfo.mipLevels == 0 ||
        imageInfo.arrayLayers == 0) {
        spdlog::error("Allocator refused an image of {}x{}x{}: zero extent, mip levels or layers.", extent.width,
                      extent.height, extent.depth);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (extent.width > limit || extent.height > limit || extent.depth > limit ||
        imageInfo.arrayLayers > limits.maxImageArrayLayers) {
        spdlog::error("Allocator refused an image of {}x{}x{}: above the device's limit of {}.", extent.width,
                      extent.height, extent.depth, limit);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // Whether the device supports the format for this use at all, and how large.
    VkImageFormatProperties formatProperties = {};
    // The general limits say nothing about a particular format. This query fails if the
    // combination of format, tiling and usage is unsupported, and otherwise gives a maximum extent
    // that can be smaller than the general one.
    VkResult result = vkGetPhysicalDeviceImageFormatProperties(physicalDevice, imageInfo.format, imageInfo.imageType,
                                                               imageInfo.tiling, imageInfo.usage, imageInfo.flags,
                                                               &formatProperties);
    if (result != VK_SUCCESS) {
        spdlog::error("Allocator refused an image of {}x{} in format {}: unsupported for usage 0x{:x} ({}).",
                      extent.width, extent.height, static_cast<int>(imageInfo.format), imageInfo.usage,
                      resultName(result));
        return result;
    }
    if (extent.width > formatProperties.maxExtent.width || extent.height > formatProperties.maxExtent.height ||
        extent.depth > formatProperties.maxExtent.depth) {
        spdlog::error("Allocator refused an image of {}x{}x{} in format {}: above its limit of {}x{}x{}.",
                      extent.width, extent.height, extent.depth, static_cast<int>(imageInfo.format),
                      formatProperties.maxExtent.width, formatProperties.maxExtent.height,
                      formatProperties.maxExtent.depth);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkImage made = VK_NULL_HANDLE;
    result = vkCreateImage(device, &imageInfo, nullptr, &made);
    if (result != VK_SUCCESS) {
        spdlog::error("Allocator failed to create an image of {}x{} in format {} ({}).", extent.width, extent.height,
                      static_cast<int>(imageInfo.format), resultName(result));
        return result;
    }
    VkMemoryRequirements requirements = {};
    vkGetImageMemoryRequirements(device, made, &requirements);
    result = allocateFor(
        requirements, request, [&](VkDeviceMemory memory) { return vkBindImageMemory(device, made, memory, 0); },
        "an image", allocation, info);
    if (result != VK_SUCCESS) {
        vkDestroyImage(device, made, nullptr);
        return result;
    }
    *image = made;
    return VK_SUCCESS;
}

void Allocator::destroyImage(VkImage image, Allocation* allocation) {
    if (image != VK_NULL_HANDLE) {
        vkDestroyImage(device, image, nullptr);
    }
    release(allocation);
}

// Fills exactly count entries, so budgets must have room for them. With two heaps and a count of
// 4, entries 2 and 3 keep their default values.
void Allocator::getBudget(Budget* budgets, uint32_t count) const {
    std::lock_guard<std::mutex> lock(statsMutex);
    for (uint32_t i = 0; i < count; ++i) {
        budgets[i] = Budget{};
        if (i < heapBytes.size()) {
            // The three figures agree because memory is never shared out of larger blocks. They
            // cover this allocator's own allocations only, and the budget is the whole heap,
            // whatever else is using it.
            budgets[i].blockBytes = heapBytes[i];
            budgets[i].allocationBytes = heapBytes[i];
            budgets[i].usage = heapBytes[i];
            budgets[i].budget = memoryProperties.memoryHeaps[i].size;
        }
    }
}

}  // namespace vyn::vk
