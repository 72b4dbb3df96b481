#include "comp/AudioStager.h"

#include "audio/Ingress.h"
#include "audio/PortAudio.h"
#include "comp/StageManager.h"
#include "support/StageTest.h"
#include "support/JackPeer.h"
#include "support/JackServer.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vyn::comp {
namespace {

using namespace std::chrono_literals;

// Every test has a stage manager of three slots, as a frame loop over three
// images would.
class AudioStagerTest : public test::StageTest {
protected:
    void SetUp() override {
        test::StageTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        stageManager = std::make_shared<StageManager>(device);
        ASSERT_TRUE(stageManager->create(3));
    }

    void TearDown() override {
        if (stageManager) {
            stageManager->destroy();
            stageManager.reset();
        }
        test::StageTest::TearDown();
    }

    static std::shared_ptr<audio::Ingress> makeIngress(int channels, int sampleRate) {
        auto ingress = std::make_shared<audio::Ingress>(channels, sampleRate);
        EXPECT_TRUE(ingress->create());
        return ingress;
    }

    // The audio image's texels as (R, G) float pairs.
    std::vector<float> audioTexels(const AudioStager& stager) {
        std::vector<uint8_t> bytes = readBack(*stager.image(), 8);
        std::vector<float> texels(bytes.size() / sizeof(float));
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    std::shared_ptr<StageManager> stageManager;
};

// The image exists at the input's rate over 60 and is readable, all zeros,
// as soon as createBuffers returns: no frame ever samples it undefined.
TEST_F(AudioStagerTest, ImageHoldsSilenceFromTheStart) {
    struct Case {
        int sampleRate;
        uint32_t width;
    };
    for (Case c : {Case{48000, 800}, Case{44100, 735}}) {
        SCOPED_TRACE(c.sampleRate);
        AudioStager stager(makeIngress(2, c.sampleRate));
        EXPECT_EQ(stager.image(), nullptr);
        ASSERT_TRUE(stager.createBuffers(device, *stageManager));
        ASSERT_NE(stager.image(), nullptr);
        EXPECT_EQ(stager.width(), c.width);
        EXPECT_EQ(stager.image()->extent().width, c.width);
        EXPECT_EQ(stager.image()->extent().height, 1u);
        EXPECT_EQ(stager.image()->format(), VK_FORMAT_R32G32_SFLOAT);
        EXPECT_NE(stager.image()->view(), VK_NULL_HANDLE);
        EXPECT_EQ(audioTexels(stager), std::vector<float>(2 * c.width, 0.0f));
        stager.destroy();
        stager.destroy();
    }
}

// Each buffer the stager cannot make is named in its error line, and the
// stager is left holding nothing; a rate below 60 Hz gives no stage at all.
TEST_F(AudioStagerTest, CreationFailuresNameWhatFailed) {
    struct Case {
        int sampleRate;
        uint32_t failingAllocation;
        const char* line;
    };
    for (Case c : {Case{48000, 2, "AudioStager failed to create HostBuffer of 6400 bytes"},
                   Case{48000, AudioStager::kStagingBuffers + 1,
                        "AudioStager failed to create DeviceImage of 800 pixels wide"},
                   Case{30, 0, "AudioStager failed to create HostBuffer of 0 bytes"}}) {
        SCOPED_TRACE(c.line);
        AudioStager stager(makeIngress(2, c.sampleRate));
        device->allocator()->failAllocationForTesting(c.failingAllocation);
        EXPECT_FALSE(stager.createBuffers(device, *stageManager));
        device->allocator()->failAllocationForTesting(0);
        EXPECT_EQ(log->count(spdlog::level::err, c.line), 1u);
        EXPECT_EQ(stager.image(), nullptr);
        EXPECT_EQ(device->allocator()->liveAllocations(), 0u);
    }
}

// At 48000 Hz a stage is 800 frames: it is taken only when more than that has
// arrived, at most two stages' worth stays (the oldest surplus dropped), and
// the older of those is staged. Frames are a ramp, so the image shows which.
TEST_F(AudioStagerTest, StagesTheOlderOfAtMostTwoStages) {
    struct Case {
        size_t available;
        bool staged;
        size_t remaining;
        size_t firstStaged;
    };
    for (Case c : {Case{500, false, 500, 0}, Case{800, false, 800, 0}, Case{801, true, 1, 0},
                   Case{3000, true, 800, 1400}}) {
        SCOPED_TRACE(c.available);
        auto ingress = makeIngress(2, 48000);
        AudioStager stager(ingress);
        ASSERT_TRUE(stager.createBuffers(device, *stageManager));
        std::vector<float> samples(2 * c.available);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(i + 1);
        }
        ASSERT_EQ(ingress->ingestSamples(samples.data(), c.available), samples.size());

        stager.stageAudio(*stageManager);
        EXPECT_EQ(ingress->availableFrames(), c.remaining);
        ASSERT_TRUE(stageManager->submitAndWait());
        std::vector<float> expected(1600, 0.0f);
        if (c.staged) {
            expected.assign(samples.begin() + static_cast<long>(2 * c.firstStaged),
                            samples.begin() + static_cast<long>(2 * (c.firstStaged + 800)));
        }
        EXPECT_EQ(audioTexels(stager), expected);
    }
}

// Whatever the channel count, a stage fills the 800 texels with the first
// channel in R and the second in G (mono in both) and takes exactly 800
// frames from the input.
TEST_F(AudioStagerTest, MapsEveryChannelCountOntoTwoComponents) {
    for (int channels : {1, 2, 4, 8}) {
        SCOPED_TRACE(channels);
        auto ingress = makeIngress(channels, 48000);
        AudioStager stager(ingress);
        ASSERT_TRUE(stager.createBuffers(device, *stageManager));
        constexpr size_t kFrames = 1000;
        auto value = [](size_t frame, int channel) { return static_cast<float>(1000 * channel) + frame; };
        std::vector<float> samples;
        for (size_t frame = 0; frame < kFrames; ++frame) {
            for (int channel = 0; channel < channels; ++channel) {
                samples.push_back(value(frame, channel));
            }
        }
        ingress->ingestSamples(samples.data(), kFrames);
        stager.stageAudio(*stageManager);
        EXPECT_EQ(ingress->availableFrames(), kFrames - 800);
        ASSERT_TRUE(stageManager->submitAndWait());
        std::vector<float> texels = audioTexels(stager);
        ASSERT_EQ(texels.size(), 1600u);
        for (size_t x = 0; x < 800; ++x) {
            ASSERT_EQ(texels[2 * x], value(x, 0)) << x;
            ASSERT_EQ(texels[2 * x + 1], value(x, channels == 1 ? 0 : 1)) << x;
        }
    }
}

// Frames stage back to back without waiting for earlier uploads: a staging
// buffer still being copied from is never written (a frame may skip staging
// then, and its input stays), the validation layer sees nothing wrong, and
// once the uploads have drained the image holds, whole, the newest stage
// taken. Frame n feeds n + 1, so a stage differs from the silence before.
TEST_F(AudioStagerTest, StagesEveryFrameWithoutWaiting) {
    auto ingress = makeIngress(2, 48000);
    AudioStager stager(ingress);
    ASSERT_TRUE(stager.createBuffers(device, *stageManager));
    std::vector<float> block(2 * 801);
    // Feeds one stage and a frame more; true when the stage was taken.
    auto feed = [&](float value) {
        std::fill(block.begin(), block.end(), value);
        ingress->discardFrames(ingress->availableFrames());
        ingress->ingestSamples(block.data(), 801);
        stager.stageAudio(*stageManager);
        return ingress->availableFrames() == 1;
    };
    float newest = 0.0f;
    int taken = 0;
    for (int frame = 0; frame < 30; ++frame) {
        const float value = static_cast<float>(frame + 1);
        if (feed(value)) {
            newest = value;
            ++taken;
        }
        ASSERT_TRUE(stageManager->submitTransferCommands());
    }
    ASSERT_TRUE(stageManager->submitAndWait());
    // The first frame finds every staging buffer free; which later ones
    // skip depends on how far the GPU got.
    ASSERT_GE(taken, 1);
    EXPECT_EQ(audioTexels(stager), std::vector<float>(1600, newest)) << taken << " of 30 frames staged";

    EXPECT_TRUE(feed(99.0f));
    ASSERT_TRUE(stageManager->submitAndWait());
    EXPECT_EQ(audioTexels(stager), std::vector<float>(1600, 99.0f));
}

// Audio for real: a JACK server with the dummy driver, the server's audio
// input as the JACK client "VynaluxSynth", and a peer feeding it constants;
// the frame loop's stages bring those values into the audio image.
TEST_F(AudioStagerTest, JackInputArrivesInTheImage) {
    test::JackServer server;
    ASSERT_TRUE(server.start({48000, 256, 4, 2})) << server.log();
    const std::vector<float> constants = {0.25f, -0.5f, 0.75f, -1.0f};
    for (int channels : {1, 2, 4}) {
        SCOPED_TRACE(channels);
        audio::PortAudio audio(channels, 0);
        ASSERT_TRUE(audio.create());
        ASSERT_NE(audio.ingress(), nullptr);
        AudioStager stager(audio.ingress());
        ASSERT_TRUE(stager.createBuffers(device, *stageManager));
        ASSERT_EQ(stager.width(), 800u);

        test::JackPeer feeder("feeder", std::vector<float>(constants.begin(), constants.begin() + channels), 0.0f);
        ASSERT_TRUE(feeder.open());
        ASSERT_TRUE(feeder.connectOutputsTo("VynaluxSynth"));
        float red = constants[0];
        float green = channels == 1 ? constants[0] : constants[1];

        // A frame loop at about 60 frames a second until a whole stage of
        // fed audio shows (the silence from before the connection goes first).
        bool arrived = false;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!arrived && std::chrono::steady_clock::now() < deadline) {
            stager.stageAudio(*stageManager);
            ASSERT_TRUE(stageManager->submitTransferCommands());
            std::vector<float> texels = audioTexels(stager);
            arrived = true;
            for (size_t x = 0; x < 800 && arrived; ++x) {
                arrived = texels[2 * x] == red && texels[2 * x + 1] == green;
            }
            std::this_thread::sleep_for(16ms);
        }
        EXPECT_TRUE(arrived);
        feeder.close();
        audio.destroy();
        // Wait for the last stage's upload before the stager's buffers go.
        ASSERT_TRUE(stageManager->submitAndWait());
    }
}

}  // namespace
}  // namespace vyn::comp
