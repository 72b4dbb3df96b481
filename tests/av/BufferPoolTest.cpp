#include "av/BufferPool.h"

#include "av/Buffer.h"
#include "av/Frame.h"
#include "av/LogRecorder.h"
#include "av/Packet.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include <cstring>

namespace vyn::av {
namespace {

using test::LogRecorder;

// A pool's blocks hold width x height RGBA pixels, 4 bytes each.
TEST(BufferPoolTest, BlocksHoldWidthTimesHeightTimesFourBytes) {
    struct Case {
        int width;
        int height;
        size_t bytes;
    };
    for (const Case& c : {Case{1, 1, 4}, Case{800, 600, 1920000}, Case{3, 7, 84}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        BufferPool pool(c.width, c.height);
        std::shared_ptr<Buffer> buffer = pool.getBuffer();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->size(), c.bytes);
        EXPECT_EQ(buffer->width(), c.width);
        EXPECT_EQ(buffer->height(), c.height);
        // The whole block is writable.
        std::memset(buffer->data(), 0xab, buffer->size());
    }
}

// Buffers held at once are different blocks; a block whose last reference
// went is handed out again instead of a new allocation.
TEST(BufferPoolTest, ReusesBlocksOnceTheirLastReferenceGoes) {
    BufferPool pool(64, 48);
    std::shared_ptr<Buffer> first = pool.getBuffer();
    std::shared_ptr<Buffer> second = pool.getBuffer();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->data(), second->data());

    uint8_t* firstBlock = first->data();
    uint8_t* secondBlock = second->data();
    first.reset();
    second.reset();
    // Steady state: taking and dropping one buffer a frame cycles through the
    // blocks already made.
    for (int frame = 0; frame < 10; ++frame) {
        std::shared_ptr<Buffer> buffer = pool.getBuffer();
        ASSERT_TRUE(buffer);
        EXPECT_TRUE(buffer->data() == firstBlock || buffer->data() == secondBlock);
    }
}

// An encoder's frame keeps its own reference: the block stays out of the pool
// until the frame goes too, and its pixels stay valid for other holders.
TEST(BufferPoolTest, FrameHoldsItsOwnReferenceToTheBlock) {
    BufferPool pool(4, 2);
    std::shared_ptr<Buffer> buffer = pool.getBuffer();
    ASSERT_TRUE(buffer);
    uint8_t* block = buffer->data();
    for (size_t i = 0; i < buffer->size(); ++i) {
        block[i] = static_cast<uint8_t>(i);
    }

    auto frame = std::make_unique<Frame>();
    ASSERT_TRUE(frame->createFromBuffer(buffer));
    const AVFrame* laid = frame->get();
    EXPECT_EQ(laid->width, 4);
    EXPECT_EQ(laid->height, 2);
    EXPECT_EQ(laid->linesize[0], 16);
    EXPECT_EQ(laid->format, AV_PIX_FMT_RGBA);
    EXPECT_EQ(laid->data[0], block);
    EXPECT_EQ(laid->extended_data, laid->data);
    ASSERT_NE(laid->buf[0], nullptr);
    EXPECT_EQ(laid->buf[0]->data, block);

    // The frame goes while another holder keeps the Buffer: pixels intact.
    std::shared_ptr<Buffer> holder = buffer;
    frame.reset();
    for (size_t i = 0; i < holder->size(); ++i) {
        ASSERT_EQ(holder->data()[i], static_cast<uint8_t>(i));
    }

    // Now only the frame holds the block: dropping every Buffer keeps it out
    // of the pool until the frame goes.
    frame = std::make_unique<Frame>();
    ASSERT_TRUE(frame->createFromBuffer(holder));
    buffer.reset();
    holder.reset();
    std::shared_ptr<Buffer> other = pool.getBuffer();
    ASSERT_TRUE(other);
    EXPECT_NE(other->data(), block);
    EXPECT_EQ(frame->get()->data[0][5], 5);
    frame.reset();
    other.reset();
    std::shared_ptr<Buffer> again = pool.getBuffer();
    ASSERT_TRUE(again);
    // The two blocks are both free now; one of them is handed out.
    (void)again;
}

// Blocks outlive their pool until their last reference goes.
TEST(BufferPoolTest, BlocksOutliveThePool) {
    std::shared_ptr<Buffer> buffer;
    {
        BufferPool pool(16, 16);
        buffer = pool.getBuffer();
    }
    ASSERT_TRUE(buffer);
    std::memset(buffer->data(), 7, buffer->size());
    EXPECT_EQ(buffer->data()[buffer->size() - 1], 7);
}

// Sizes are checked before FFmpeg allocates: a pool of no or of too many
// bytes reports its failure once and then only answers with empty buffers.
TEST(BufferPoolTest, UnusableSizesGiveAFailedPool) {
    struct Case {
        int width;
        int height;
    };
    for (const Case& c : {Case{0, 0}, Case{-1, 10}, Case{10, 0}, Case{32768, 16384}, Case{2147483647, 2147483647}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        LogRecorder log;
        BufferPool pool(c.width, c.height);
        EXPECT_EQ(log.count(spdlog::level::err, "failed to create BufferPool."), 1u) << log.dump();
        EXPECT_FALSE(pool.getBuffer());
        EXPECT_FALSE(pool.getBuffer());
        EXPECT_EQ(log.count(spdlog::level::err, "BufferPool failed to create buffer."), 2u) << log.dump();
    }
}

TEST(BufferPoolTest, LargestBlockBelowTwoToTheThirtyFirstIsAccepted) {
    // 16383 x 32767 x 4 = 2,147,352,576 bytes < 2^31: accepted without
    // allocating (FFmpeg allocates blocks only when handed out).
    LogRecorder log;
    BufferPool pool(16383, 32767);
    EXPECT_EQ(log.count(spdlog::level::err, "failed to create BufferPool."), 0u) << log.dump();
}

TEST(PacketTest, CreatesAnEmptyPacket) {
    Packet packet;
    EXPECT_EQ(packet.get(), nullptr);
    ASSERT_TRUE(packet.create());
    ASSERT_NE(packet.get(), nullptr);
    EXPECT_EQ(packet.get()->size, 0);
    EXPECT_EQ(packet.get()->data, nullptr);
}

TEST(FrameTest, CreatesAnEmptyFrameForDecoding) {
    Frame frame;
    EXPECT_EQ(frame.get(), nullptr);
    ASSERT_TRUE(frame.create());
    ASSERT_NE(frame.get(), nullptr);
    EXPECT_EQ(frame.get()->data[0], nullptr);
    EXPECT_EQ(frame.get()->buf[0], nullptr);
}

}  // namespace
}  // namespace vyn::av
