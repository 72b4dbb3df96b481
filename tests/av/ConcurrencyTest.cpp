#include "av/Buffer.h"
#include "av/BufferPool.h"
#include "av/LogRecorder.h"
#include "av/TestImages.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vyn::av {
namespace {

using test::LogRecorder;
using test::TempDir;

// Job-runner workers decode different files at the same time, and screenshots
// encode on the render thread meanwhile: each codec object has its own
// contexts, so parallel round trips all come back exact.
TEST(AvConcurrencyTest, ParallelEncodesAndDecodesStayApart) {
    TempDir dir;
    LogRecorder log;
    constexpr int kThreads = 6;
    constexpr int kRounds = 5;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char* extensions[] = {"png", "bmp", "tiff"};
            for (int round = 0; round < kRounds; ++round) {
                int width = 17 + t;
                int height = 9 + round;
                std::vector<uint8_t> pixels = test::patternRgba(width, height);
                pixels[0] = static_cast<uint8_t>(t * 16 + round);
                std::filesystem::path file =
                    dir.path() / ("t" + std::to_string(t) + "_" + std::to_string(round) + "." + extensions[t % 3]);
                test::EncodeResult encoded = test::encodeImage(file, "", width, height, pixels);
                test::DecodeResult decoded = test::decodeImage(file);
                failures[t] += !encoded.valid || !decoded.extracted || decoded.pixels != pixels;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0)) << log.dump();
}

// Buffers are taken on the render thread and dropped by encoders on other
// threads; their blocks still come back to the pool.
TEST(AvConcurrencyTest, BlocksReturnFromOtherThreads) {
    BufferPool pool(32, 32);
    std::set<uint8_t*> blocks;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::shared_ptr<Buffer>> buffers;
        for (int i = 0; i < 4; ++i) {
            buffers.push_back(pool.getBuffer());
            ASSERT_TRUE(buffers.back());
            blocks.insert(buffers.back()->data());
        }
        std::vector<std::thread> droppers;
        for (auto& buffer : buffers) {
            droppers.emplace_back([held = std::move(buffer)]() mutable { held.reset(); });
        }
        for (std::thread& dropper : droppers) {
            dropper.join();
        }
    }
    // Four blocks in flight at a time: never more than four were made.
    EXPECT_EQ(blocks.size(), 4u);
}

}  // namespace
}  // namespace vyn::av
