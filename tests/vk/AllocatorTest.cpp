#include "vk/Allocator.h"

#include "vk/Device.h"

#include "support/GpuTest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace vyn::vk {
namespace {

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags LA = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;

// Makes a memory table in which type i has the flags types[i] and every type lies in the single 1
// GiB heap. The Vulkan array holds VK_MAX_MEMORY_TYPES entries, so types must not be longer than
// that.
VkPhysicalDeviceMemoryProperties table(const std::vector<VkMemoryPropertyFlags>& types) {
    VkPhysicalDeviceMemoryProperties properties = {};
    properties.memoryHeapCount = 1;
    properties.memoryHeaps[0] = {uint64_t{1} << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    properties.memoryTypeCount = static_cast<uint32_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        properties.memoryTypes[i] = {types[i], 0};
    }
    return properties;
}

Allocator::AllocationCreateInfo request(Allocator::MemoryUsage usage, bool mapped, VkMemoryPropertyFlags required,
                                        VkMemoryPropertyFlags preferred) {
    Allocator::AllocationCreateInfo info;
    info.usage = usage;
    info.mapped = mapped;
    info.requiredFlags = required;
    info.preferredFlags = preferred;
    return info;
}

// What the buffers and images ask for: device memory, staging or read-back
// memory, and CPU-written memory the GPU reads.
const Allocator::AllocationCreateInfo kGpu = request(Allocator::MemoryUsage::kGpuOnly, false, 0, DL);
// Visible and coherent are required, so CPU writes need no explicit flush. Cached is only
// preferred: a device without such a type still gets an allocation.
const Allocator::AllocationCreateInfo kStaging = request(Allocator::MemoryUsage::kCpuOnly, true, HV | HC, CA);
const Allocator::AllocationCreateInfo kUpload = request(Allocator::MemoryUsage::kCpuToGpu, true, HV | HC, CA);

TEST(AllocatorTest, MemoryTypeChoice) {
    struct Case {
        const char* name;
        std::vector<VkMemoryPropertyFlags> types;
        // Bit i admits type i, as in VkMemoryRequirements::memoryTypeBits, so 0b1010 leaves types
        // 1 and 3 and ~0u leaves them all.
        uint32_t typeBits;
        Allocator::AllocationCreateInfo request;
        // The index of the chosen type, or -1 when no admitted type will do.
        int32_t expected;
    };
    // A discrete GPU: video memory, plain and cached system memory, and a
    // small device-local window the CPU can write.
    const std::vector<VkMemoryPropertyFlags> discrete = {DL, HV | HC, HV | HC | CA, DL | HV | HC};
    // A unified-memory GPU: everything device-local.
    const std::vector<VkMemoryPropertyFlags> unified = {DL, DL | HV | HC, DL | HV | HC | CA, DL | LA};
    // This machine: one type with every flag.
    const std::vector<VkMemoryPropertyFlags> lavapipe = {DL | HV | HC | CA};
    // The flags decide each row. For kUpload on the discrete table, type 2 is cached but not
    // device-local and type 3 is the reverse; the tie goes to 2. With 0b1010 kStaging loses cached
    // type 2 and settles for 1. With 0b0001 only type 0 is left, which lacks the required host
    // flags, so the answer is -1. With 0b1000 on the unified table, type 3 has the preferred
    // device-local flag but is still refused for being lazily allocated.
    const Case cases[] = {
        {"discrete, device memory", discrete, ~0u, kGpu, 0},
        {"discrete, staging prefers cached system memory", discrete, ~0u, kStaging, 2},
        {"discrete, upload takes the lower of two equal costs", discrete, ~0u, kUpload, 2},
        {"discrete, type bits exclude the best", discrete, 0b1010, kStaging, 1},
        {"discrete, device memory only where the CPU sees it", discrete, 0b1000, kGpu, 3},
        {"discrete, no host-visible type allowed", discrete, 0b0001, kStaging, -1},
        {"unified, device memory", unified, ~0u, kGpu, 0},
        {"unified, staging", unified, ~0u, kStaging, 2},
        {"unified, lazily allocated memory is never chosen", unified, 0b1000, kGpu, -1},
        {"lavapipe, device memory", lavapipe, ~0u, kGpu, 0},
        {"lavapipe, staging", lavapipe, ~0u, kStaging, 0},
        {"lavapipe, upload", lavapipe, ~0u, kUpload, 0},
        {"no types", {}, ~0u, kGpu, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Allocator::findMemoryTypeIndex(table(c.types), c.typeBits, c.request), c.expected) << c.name;
    }
}

VkBufferCreateInfo bufferInfo(VkDeviceSize size) {
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return info;
}

// A plain sampled 2D image of 4 bytes per texel. The refusal tests start from it and change the
// size, or the format and usage.
VkImageCreateInfo imageInfo(uint32_t width, uint32_t height) {
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

using AllocatorLiveTest = test::GpuTest;

// Follows one mapped buffer and one unmapped image from creation to release, checking the
// allocator's count and budget while both live and again when both are gone.
TEST_F(AllocatorLiveTest, BuffersAndImagesGetBoundMappedMemory) {
    Allocator* allocator = device->allocator();
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocator::Allocation* bufferAllocation = nullptr;
    Allocator::AllocationInfo bufferMemory;
    ASSERT_EQ(allocator->createBuffer(bufferInfo(1000), kStaging, &buffer, &bufferAllocation, &bufferMemory),
              VK_SUCCESS);
    EXPECT_NE(buffer, VK_NULL_HANDLE);
    EXPECT_NE(bufferMemory.mappedData, nullptr);
    // The allocation may be larger than the 1000 bytes asked for, since memory requirements can
    // round up.
    EXPECT_GE(bufferMemory.size, 1000u);

    VkImage image = VK_NULL_HANDLE;
    Allocator::Allocation* imageAllocation = nullptr;
    Allocator::AllocationInfo imageMemory;
    ASSERT_EQ(allocator->createImage(imageInfo(64, 48), kGpu, &image, &imageAllocation, &imageMemory), VK_SUCCESS);
    // kGpu does not ask for mapping, so no address is expected even where the memory type is
    // host-visible.
    EXPECT_EQ(imageMemory.mappedData, nullptr);
    // 64 x 48 texels at 4 bytes is exactly 12288, with no room for padding.
    EXPECT_EQ(imageMemory.size, 12288u);
    EXPECT_EQ(allocator->liveAllocations(), 2u);

    Allocator::Budget budget;
    allocator->getBudget(&budget, 1);
    // Usage must be the sum of the allocated sizes, not of the requested ones, and the budget the
    // full size of heap 0.
    EXPECT_EQ(budget.usage, bufferMemory.size + imageMemory.size);
    EXPECT_EQ(budget.budget, allocator->properties().memoryHeaps[0].size);

    allocator->destroyBuffer(buffer, bufferAllocation);
    allocator->destroyImage(image, imageAllocation);
    EXPECT_EQ(allocator->liveAllocations(), 0u);
    allocator->getBudget(&budget, 1);
    EXPECT_EQ(budget.usage, 0u);
}

// Refused before any Vulkan call: lavapipe would accept the oversized image
// silently, and the validation layer (which the fixture watches) would object.
TEST_F(AllocatorLiveTest, RefusesZeroAndOversizedRequests) {
    Allocator* allocator = device->allocator();
    VkDeviceSize heap = allocator->properties().memoryHeaps[0].size;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    Allocator::Allocation* allocation = nullptr;
    Allocator::AllocationInfo info;
    // All six requests share these output variables, which start null and are expected to be null
    // after the last refusal.
    EXPECT_NE(allocator->createBuffer(bufferInfo(0), kStaging, &buffer, &allocation, &info), VK_SUCCESS);
    // One byte more than the whole heap.
    EXPECT_NE(allocator->createBuffer(bufferInfo(heap + 1), kStaging, &buffer, &allocation, &info), VK_SUCCESS);
    EXPECT_NE(allocator->createImage(imageInfo(0, 16), kGpu, &image, &allocation, &info), VK_SUCCESS);
    // At 4 bytes per texel this is 40,000,000,000 bytes, more than 32 bits can hold.
    EXPECT_NE(allocator->createImage(imageInfo(100000, 100000), kGpu, &image, &allocation, &info), VK_SUCCESS);
    uint32_t limit = device->deviceLimits().maxImageDimension2D;
    // One texel high, so the total size is small and the width limit is what it breaks.
    EXPECT_NE(allocator->createImage(imageInfo(limit + 1, 1), kGpu, &image, &allocation, &info), VK_SUCCESS);
    // A compressed format cannot be rendered to.
    VkImageCreateInfo compressed = imageInfo(64, 64);
    compressed.format = VK_FORMAT_BC1_RGB_UNORM_BLOCK;
    compressed.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    EXPECT_NE(allocator->createImage(compressed, kGpu, &image, &allocation, &info), VK_SUCCESS);
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    EXPECT_EQ(allocation, nullptr);
    EXPECT_EQ(allocator->liveAllocations(), 0u);
    // Two buffers and four images, with one error logged for each.
    EXPECT_EQ(log->count(spdlog::level::err, "Allocator refused"), 6u);
}

// The heap's reported size bounds what is in use: lavapipe would serve more
// from host memory without a word. Up to the size exactly is allowed; a byte
// past it is refused with a line naming the heap, its size and its use, for
// buffers and images alike, until freeing makes room again.
TEST_F(AllocatorLiveTest, HeapSizeBoundsTheBytesInUse) {
    Allocator* allocator = device->allocator();
    ASSERT_EQ(allocator->heapCount(), 1u);
    const VkDeviceSize heap = allocator->properties().memoryHeaps[0].size;
    Allocator::Budget budget;
    allocator->getBudget(&budget, 1);
    ASSERT_EQ(budget.usage, 0u);
    const VkDeviceSize half = heap / 2;

    struct Made {
        VkBuffer buffer = VK_NULL_HANDLE;
        Allocator::Allocation* allocation = nullptr;
        Allocator::AllocationInfo info;
    } first, second, small;
    ASSERT_EQ(allocator->createBuffer(bufferInfo(half), kGpu, &first.buffer, &first.allocation, &first.info),
              VK_SUCCESS);
    ASSERT_EQ(allocator->createBuffer(bufferInfo(heap - half), kUpload, &second.buffer, &second.allocation,
                                      &second.info),
              VK_SUCCESS);
    allocator->getBudget(&budget, 1);
    EXPECT_EQ(budget.usage, heap);

    EXPECT_EQ(allocator->createBuffer(bufferInfo(4096), kStaging, &small.buffer, &small.allocation, &small.info),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(small.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(small.allocation, nullptr);
    VkImage image = VK_NULL_HANDLE;
    Allocator::Allocation* imageAllocation = nullptr;
    Allocator::AllocationInfo imageMemory;
    EXPECT_EQ(allocator->createImage(imageInfo(64, 48), kGpu, &image, &imageAllocation, &imageMemory),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    const std::string inUse = fmt::format(" bytes: heap 0 of {} bytes has {} bytes in use.", heap, heap);
    EXPECT_EQ(log->count(spdlog::level::err, "Allocator refused a buffer of 4096" + inUse), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "Allocator refused an image of 12288" + inUse), 1u);
    EXPECT_EQ(allocator->liveAllocations(), 2u);
    allocator->getBudget(&budget, 1);
    EXPECT_EQ(budget.usage, heap);

    // Freeing makes room, and the bound holds again after it.
    allocator->destroyBuffer(first.buffer, first.allocation);
    ASSERT_EQ(allocator->createBuffer(bufferInfo(4096), kStaging, &small.buffer, &small.allocation, &small.info),
              VK_SUCCESS);
    EXPECT_EQ(allocator->createBuffer(bufferInfo(half), kGpu, &first.buffer, &first.allocation, &first.info),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(log->count(spdlog::level::err,
                         fmt::format("Allocator refused a buffer of {} bytes: heap 0 of {} bytes has {} bytes in use.",
                                     half, heap, heap - half + 4096)),
              1u);
    allocator->destroyBuffer(small.buffer, small.allocation);
    allocator->destroyBuffer(second.buffer, second.allocation);
    allocator->getBudget(&budget, 1);
    EXPECT_EQ(budget.usage, 0u);
    EXPECT_EQ(allocator->liveAllocations(), 0u);
}

// The injected failure comes after the resource was made and its place and
// bytes were counted: the resource is destroyed again (the validation layer
// reports leaks at device destruction), and the place and every heap's bytes
// are given back, for buffers and images alike.
TEST_F(AllocatorLiveTest, InjectedFailureUndoesEveryStep) {
    Allocator* allocator = device->allocator();
    // Per heap, the bytes in use as the budget reports them.
    auto bytesInUse = [allocator] {
        std::vector<Allocator::Budget> budgets(allocator->heapCount());
        allocator->getBudget(budgets.data(), allocator->heapCount());
        std::vector<std::array<VkDeviceSize, 3>> bytes;
        for (const Allocator::Budget& budget : budgets) {
            bytes.push_back({budget.usage, budget.blockBytes, budget.allocationBytes});
        }
        return bytes;
    };
    const std::vector<std::array<VkDeviceSize, 3>> unused = bytesInUse();

    allocator->failAllocationForTesting(2);
    VkBuffer buffers[3] = {};
    Allocator::Allocation* bufferAllocations[3] = {};
    Allocator::AllocationInfo info;
    EXPECT_EQ(allocator->createBuffer(bufferInfo(64), kStaging, &buffers[0], &bufferAllocations[0], &info), VK_SUCCESS);
    const std::vector<std::array<VkDeviceSize, 3>> oneBuffer = bytesInUse();
    EXPECT_NE(oneBuffer, unused);
    EXPECT_EQ(allocator->createBuffer(bufferInfo(64), kStaging, &buffers[1], &bufferAllocations[1], &info),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(buffers[1], VK_NULL_HANDLE);
    EXPECT_EQ(bufferAllocations[1], nullptr);
    EXPECT_EQ(info.mappedData, nullptr);
    EXPECT_EQ(allocator->liveAllocations(), 1u);
    EXPECT_EQ(bytesInUse(), oneBuffer);
    EXPECT_EQ(allocator->createBuffer(bufferInfo(64), kStaging, &buffers[2], &bufferAllocations[2], &info), VK_SUCCESS);
    EXPECT_EQ(allocator->liveAllocations(), 2u);

    const std::vector<std::array<VkDeviceSize, 3>> twoBuffers = bytesInUse();
    allocator->failAllocationForTesting(1);
    VkImage image = VK_NULL_HANDLE;
    Allocator::Allocation* imageAllocation = nullptr;
    EXPECT_EQ(allocator->createImage(imageInfo(64, 48), kGpu, &image, &imageAllocation, &info),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    EXPECT_EQ(imageAllocation, nullptr);
    EXPECT_EQ(allocator->liveAllocations(), 2u);
    EXPECT_EQ(bytesInUse(), twoBuffers);

    for (int i = 0; i < 3; ++i) {
        allocator->destroyBuffer(buffers[i], bufferAllocations[i]);
    }
    EXPECT_EQ(allocator->liveAllocations(), 0u);
    EXPECT_EQ(bytesInUse(), unused);
}

// Four threads create, write and destroy buffers through one allocator at the same time, 50 rounds
// each. A lost update to shared bookkeeping could show in the final live count.
TEST_F(AllocatorLiveTest, ConcurrentUse) {
    Allocator* allocator = device->allocator();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                VkBuffer buffer = VK_NULL_HANDLE;
                Allocator::Allocation* allocation = nullptr;
                Allocator::AllocationInfo info;
                // The size depends on the thread, 256, 320, 384 or 448 bytes, so requests of
                // different sizes overlap.
                if (allocator->createBuffer(bufferInfo(256 + 64 * t), kUpload, &buffer, &allocation, &info) !=
                    VK_SUCCESS) {
                    ++failures;
                    // A failed create leaves nothing to write to or destroy.
                    continue;
                }
                static_cast<unsigned char*>(info.mappedData)[0] = static_cast<unsigned char>(i);
                allocator->destroyBuffer(buffer, allocation);
            }
        });
    }
    // The counts below are final only once every thread has finished.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(allocator->liveAllocations(), 0u);
}

struct MadeBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocator::Allocation* allocation = nullptr;
};

// kRaceThreads threads, started together, each ask for kRacePerThread buffers
// of size bytes at once; returns the buffers made.
constexpr int kRaceThreads = 8;
constexpr int kRacePerThread = 2;
std::vector<MadeBuffer> raceForBuffers(Allocator* allocator, VkDeviceSize size,
                                       const Allocator::AllocationCreateInfo& request) {
    std::atomic<int> started{0};
    std::vector<std::vector<MadeBuffer>> made(kRaceThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kRaceThreads; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            while (started.load() < kRaceThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRacePerThread; ++i) {
                MadeBuffer one;
                Allocator::AllocationInfo info;
                if (allocator->createBuffer(bufferInfo(size), request, &one.buffer, &one.allocation, &info) ==
                    VK_SUCCESS) {
                    made[t].push_back(one);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<MadeBuffer> all;
    for (const std::vector<MadeBuffer>& list : made) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

void destroyAll(Allocator* allocator, const std::vector<MadeBuffer>& buffers) {
    for (const MadeBuffer& one : buffers) {
        allocator->destroyBuffer(one.buffer, one.allocation);
    }
}

// However many callers ask at once, the live allocations never pass the
// limit: each caller's check and its count are one step. Every round, 8
// threads started together ask for 16 buffers against a limit of 6; exactly
// 6 are made and the other 10 refused.
TEST_F(AllocatorLiveTest, ConcurrentCallersStopAtTheAllocationLimit) {
    Allocator* allocator = device->allocator();
    constexpr uint32_t kLimit = 6;
    constexpr int kRounds = 20;
    allocator->limitAllocationsForTesting(kLimit);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<MadeBuffer> made = raceForBuffers(allocator, 256, kUpload);
        EXPECT_EQ(made.size(), kLimit) << "round " << round;
        EXPECT_EQ(allocator->liveAllocations(), made.size()) << "round " << round;
        destroyAll(allocator, made);
    }
    EXPECT_EQ(log->count(spdlog::level::err, "allocations reach the device's limit."),
              static_cast<size_t>(kRounds * (kRaceThreads * kRacePerThread - static_cast<int>(kLimit))));
}

// However many callers ask at once, the bytes in use never pass the heap's
// size: each caller's check and its count are one step. Every round, 8
// threads started together ask for 16 buffers of an eighth of the heap each;
// exactly 8 are made and the other 8 refused.
TEST_F(AllocatorLiveTest, ConcurrentCallersStopAtTheHeapSize) {
    Allocator* allocator = device->allocator();
    const VkDeviceSize eighth = allocator->properties().memoryHeaps[0].size / 8;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<MadeBuffer> made = raceForBuffers(allocator, eighth, kGpu);
        EXPECT_EQ(made.size(), 8u) << "round " << round;
        Allocator::Budget budget;
        allocator->getBudget(&budget, 1);
        EXPECT_EQ(budget.usage, made.size() * eighth) << "round " << round;
        destroyAll(allocator, made);
    }
    EXPECT_EQ(log->count(spdlog::level::err, "bytes in use."), static_cast<size_t>(kRounds * 8));
}

}  // namespace
}  // namespace vyn::vk
