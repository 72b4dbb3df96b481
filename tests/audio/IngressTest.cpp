#include "audio/Ingress.h"

#include "infra/Logger.h"
#include "support/StdoutCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyn::audio {
namespace {

// Interleaved frames whose samples count up from first: frame i, channel c
// holds first + i * channels + c.
std::vector<float> countingFrames(size_t frames, int channels, float first) {
    std::vector<float> samples(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = first + static_cast<float>(i);
    }
    return samples;
}

// The ring holds channels x 8192 samples and that count must be a power of two.
TEST(IngressTest, CreatesItsRingOnlyForPowerOfTwoChannelCounts) {
    for (int channels : {1, 2, 3, 4, 6, 8}) {
        SCOPED_TRACE(channels);
        test::StdoutCapture capture;
        infra::Logger logger;
        logger.initLogging(0);
        Ingress ingress(channels, 44100);
        bool powerOfTwo = (channels & (channels - 1)) == 0;
        EXPECT_EQ(ingress.create(), powerOfTwo);
        EXPECT_EQ(capture.text().find("[error] Ingress failed to create ring buffer.\n") != std::string::npos,
                  !powerOfTwo);
        EXPECT_EQ(ingress.channels(), channels);
        EXPECT_EQ(ingress.sampleRate(), 44100);
        EXPECT_EQ(ingress.availableFrames(), 0u);
    }
}

// A block larger than the free space keeps its oldest whole frames and drops
// the rest; what was already in the ring stays untouched.
TEST(IngressTest, FullRingDropsTheNewestFramesOfABlock) {
    Ingress ingress(2, 48000);
    ASSERT_TRUE(ingress.create());
    std::vector<float> backlog = countingFrames(Ingress::kFrames - 100, 2, 1.0f);
    EXPECT_EQ(ingress.ingestSamples(backlog.data(), Ingress::kFrames - 100), backlog.size());

    std::vector<float> block = countingFrames(512, 2, -2000000.0f);
    EXPECT_EQ(ingress.ingestSamples(block.data(), 512), 200u);
    EXPECT_EQ(ingress.availableFrames(), Ingress::kFrames);
    EXPECT_EQ(ingress.ingestSamples(block.data(), 512), 0u);

    std::vector<float> out(Ingress::kFrames * 2);
    EXPECT_EQ(ingress.extractFrames(out.data(), Ingress::kFrames), out.size());
    EXPECT_TRUE(std::equal(backlog.begin(), backlog.end(), out.begin()));
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 200, out.begin() + static_cast<long>(backlog.size())));
}

// Extraction copies whole frames, oldest first, and counts samples; discarding
// drops the oldest frames. Many rounds move the positions across the wrap.
TEST(IngressTest, ReaderTakesWholeFramesOldestFirst) {
    Ingress ingress(2, 48000);
    ASSERT_TRUE(ingress.create());
    std::vector<float> out(2000, 0.0f);
    float next = 0.0f;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::vector<float> block = countingFrames(700, 2, next);
        ASSERT_EQ(ingress.ingestSamples(block.data(), 700), 1400u);
        EXPECT_EQ(ingress.availableFrames(), 700u);

        ingress.discardFrames(400);
        EXPECT_EQ(ingress.availableFrames(), 300u);
        // Asking for 800 frames with 300 there copies 600 samples.
        EXPECT_EQ(ingress.extractFrames(out.data(), 800), 600u);
        EXPECT_TRUE(std::equal(block.begin() + 800, block.end(), out.begin()));
        EXPECT_EQ(ingress.availableFrames(), 0u);
        EXPECT_EQ(ingress.extractFrames(out.data(), 800), 0u);
        next += 1400.0f;
    }
}

}  // namespace
}  // namespace vyn::audio
