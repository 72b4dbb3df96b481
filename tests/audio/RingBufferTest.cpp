#include "audio/RingBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace vyn::audio {
namespace {

// Positions wrap with a mask, so only powers of two can be ring sizes.
TEST(RingBufferTest, TakesOnlyPowerOfTwoSizes) {
    struct Case {
        size_t count;
        bool accepted;
    };
    for (Case c : std::vector<Case>{{0, false}, {1, true}, {2, true}, {3, false}, {6, false}, {8192, true},
                                    {3 * 8192, false}, {4 * 8192, true}}) {
        SCOPED_TRACE(c.count);
        std::vector<float> storage(c.count + 1);
        RingBuffer ring;
        EXPECT_EQ(ring.initialize(storage.data(), c.count), c.accepted);
        // A refused ring holds nothing and takes nothing.
        float sample = 1.0f;
        EXPECT_EQ(ring.write(&sample, 1), c.accepted ? 1u : 0u);
    }
}

// Writes and reads that cross the end of the storage come back whole and in
// order; a full ring takes only what fits and an empty one gives nothing.
TEST(RingBufferTest, WrapsAroundTheEndOfItsStorage) {
    std::vector<float> storage(8);
    RingBuffer ring;
    ASSERT_TRUE(ring.initialize(storage.data(), storage.size()));

    std::vector<float> values(20);
    std::iota(values.begin(), values.end(), 1.0f);
    EXPECT_EQ(ring.write(values.data(), 5), 5u);
    std::vector<float> out(8, 0.0f);
    EXPECT_EQ(ring.read(out.data(), 3), 3u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[2], 3.0f);

    // 2 unread, 6 free: a write of 9 stores 6 and wraps past the end.
    EXPECT_EQ(ring.writeAvailable(), 6u);
    EXPECT_EQ(ring.write(values.data() + 5, 9), 6u);
    EXPECT_EQ(ring.writeAvailable(), 0u);
    EXPECT_EQ(ring.write(values.data(), 1), 0u);
    EXPECT_EQ(ring.readAvailable(), 8u);

    // Reading more than is there gives what is there, across the wrap.
    std::fill(out.begin(), out.end(), 0.0f);
    EXPECT_EQ(ring.read(out.data(), 100), 8u);
    EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(ring.read(out.data(), 1), 0u);

    // Dropping the oldest samples, also more than are there.
    EXPECT_EQ(ring.write(values.data(), 7), 7u);
    EXPECT_EQ(ring.advanceRead(4), 4u);
    EXPECT_EQ(ring.read(out.data(), 1), 1u);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(ring.advanceRead(10), 2u);
    EXPECT_EQ(ring.readAvailable(), 0u);
    EXPECT_EQ(ring.writeAvailable(), 8u);
}

// One writer and one reader on their own threads, with chunk sizes that keep
// the positions drifting against each other across the wrap: every value
// arrives exactly once, in order.
TEST(RingBufferTest, OneWriterAndOneReaderLoseNothing) {
    constexpr size_t kTotal = 4'000'000;
    std::vector<float> storage(256);
    RingBuffer ring;
    ASSERT_TRUE(ring.initialize(storage.data(), storage.size()));

    // Values stay below 2^24 so floats hold them exactly.
    auto valueAt = [](size_t i) { return static_cast<float>(i % (1u << 24)); };

    std::thread writer([&] {
        std::vector<float> chunk(97);
        size_t next = 0;
        size_t size = 1;
        while (next < kTotal) {
            size = size % chunk.size() + 1;
            size_t count = std::min(size, kTotal - next);
            for (size_t k = 0; k < count; ++k) {
                chunk[k] = valueAt(next + k);
            }
            size_t written = 0;
            while (written < count) {
                size_t now = ring.write(chunk.data() + written, count - written);
                if (now == 0) {
                    std::this_thread::yield();
                }
                written += now;
            }
            next += count;
        }
    });

    std::vector<float> chunk(61);
    size_t expected = 0;
    size_t mismatches = 0;
    size_t size = 1;
    while (expected < kTotal) {
        size = size % chunk.size() + 1;
        size_t read = ring.read(chunk.data(), size);
        if (read == 0) {
            std::this_thread::yield();
        }
        for (size_t k = 0; k < read; ++k) {
            mismatches += chunk[k] != valueAt(expected + k);
        }
        expected += read;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(ring.readAvailable(), 0u);
}

}  // namespace
}  // namespace vyn::audio
