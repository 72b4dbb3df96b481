/*
 * Tests the buffer classes from the request they form to the memory they hold. The first test
 * checks the static mapping from kind to usage and memory flags without a device; the rest create
 * real buffers and follow the allocator's live count to see that memory is taken once and given
 * back. Failures are provoked through bad kinds, an injected allocation failure and a zero size,
 * and are recognised by their log messages.
 */
#include "vk/Buffer.h"

#include "vk/Allocator.h"
#include "vk/Device.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace vyn::vk {
namespace {

using BufferTest = test::GpuTest;

TEST(BufferKindTest, UsageAndMemoryPerKind) {
    struct Case {
        Buffer::Kind kind;
        VkBufferUsageFlags usage;
        Allocator::MemoryUsage hostMemory;
    };
    const Case cases[] = {
        {Buffer::Kind::kIndex, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
        {Buffer::Kind::kUniform, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
        {Buffer::Kind::kVertex, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
        {Buffer::Kind::kStaging, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, Allocator::MemoryUsage::kCpuOnly},
        {Buffer::Kind::kStorage, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, Allocator::MemoryUsage::kCpuToGpu},
    };
    // Usage depends on the kind alone. For host memory only staging differs, asking for kCpuOnly;
    // the device request is the same for every kind.
    for (const Case& c : cases) {
        EXPECT_EQ(Buffer::usageOf(c.kind), c.usage);
        Allocator::AllocationCreateInfo host = Buffer::allocationRequest(c.kind, true);
        EXPECT_EQ(host.usage, c.hostMemory);
        EXPECT_TRUE(host.mapped);
        EXPECT_EQ(host.requiredFlags, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        EXPECT_EQ(host.preferredFlags, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
        Allocator::AllocationCreateInfo gpu = Buffer::allocationRequest(c.kind, false);
        EXPECT_EQ(gpu.usage, Allocator::MemoryUsage::kGpuOnly);
        EXPECT_FALSE(gpu.mapped);
        EXPECT_EQ(gpu.requiredFlags, 0u);
        EXPECT_EQ(gpu.preferredFlags, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
}

// Every kind of host buffer is mapped at creation; what the CPU writes
// through the address reads back unchanged, and release returns the memory.
TEST_F(BufferTest, HostBuffersOfEveryKindAreMapped) {
    for (int kind = 0; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        HostBuffer buffer(device, static_cast<Buffer::Kind>(kind), 4096);
        // Constructing only records the parameters; the handle and address appear with create.
        EXPECT_EQ(buffer.buffer(), VK_NULL_HANDLE);
        EXPECT_EQ(buffer.mappedAddress(), nullptr);
        ASSERT_TRUE(buffer.create());
        EXPECT_NE(buffer.buffer(), VK_NULL_HANDLE);
        EXPECT_EQ(buffer.size(), 4096u);
        EXPECT_EQ(buffer.kind(), static_cast<Buffer::Kind>(kind));
        ASSERT_NE(buffer.mappedAddress(), nullptr);
        std::vector<uint32_t> pattern(1024);
        // 1024 words fill the 4096 bytes. The kind sits in the upper half, so kind 2 writes
        // 0x20000 to 0x203ff and no two kinds share a value.
        std::iota(pattern.begin(), pattern.end(), static_cast<uint32_t>(kind) << 16);
        std::memcpy(buffer.mappedAddress(), pattern.data(), 4096);
        std::vector<uint32_t> back(1024);
        std::memcpy(back.data(), buffer.mappedAddress(), 4096);
        EXPECT_EQ(back, pattern);
        EXPECT_EQ(device->allocator()->liveAllocations(), 1u);
        buffer.destroy();
        EXPECT_EQ(buffer.buffer(), VK_NULL_HANDLE);
        EXPECT_EQ(buffer.mappedAddress(), nullptr);
        // A second destroy must do nothing; the live count below would show a double release.
        buffer.destroy();
        EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
    }
}

TEST_F(BufferTest, DeviceBufferForComputeOutput) {
    DeviceBuffer buffer(device, Buffer::Kind::kStorage, 1024);
    ASSERT_TRUE(buffer.create());
    EXPECT_NE(buffer.buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(device->allocator()->liveAllocations(), 1u);
}

// The kind is only checked by create, read as unsigned; nothing is allocated.
TEST_F(BufferTest, UnsupportedKindsAreRefused) {
    // 5 is just past the last kind, and -1 read as unsigned is the largest value, so both lie
    // above the range.
    for (int kind : {5, -1}) {
        HostBuffer buffer(device, static_cast<Buffer::Kind>(kind), 64);
        EXPECT_FALSE(buffer.create());
        EXPECT_EQ(buffer.buffer(), VK_NULL_HANDLE);
    }
    DeviceBuffer buffer(device, static_cast<Buffer::Kind>(5), 64);
    EXPECT_FALSE(buffer.create());
    // Two host buffers and one device buffer.
    EXPECT_EQ(log->count(spdlog::level::err, "buffer created with unsupported buffer type."), 3u);
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
}

TEST_F(BufferTest, FailedAllocationLeavesNothingToRelease) {
    // Makes the very next allocation fail.
    device->allocator()->failAllocationForTesting(1);
    HostBuffer host(device, Buffer::Kind::kUniform, 256);
    EXPECT_FALSE(host.create());
    EXPECT_EQ(host.buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(host.mappedAddress(), nullptr);
    EXPECT_EQ(log->count(spdlog::level::err, "failed to allocate buffer memory of 256 bytes."), 1u);

    // The injected failure was spent on host, so this one comes from the zero size itself.
    HostBuffer empty(device, Buffer::Kind::kStaging, 0);
    EXPECT_FALSE(empty.create());
    EXPECT_EQ(log->count(spdlog::level::err, "failed to allocate buffer memory of 0 bytes."), 1u);

    // destroy after a failed create must be harmless, as there is no handle or memory to release.
    host.destroy();
    EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
}

}  // namespace
}  // namespace vyn::vk
