#include "audio/PortAudio.h"

#include "audio/Ingress.h"
#include "infra/Logger.h"
#include "support/JackPeer.h"
#include "support/JackServer.h"
#include "support/OwnProcess.h"
#include "support/StdoutCapture.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vyn::audio {
namespace {

using namespace std::chrono_literals;
using test::JackPeer;
using test::JackServer;

constexpr const char* kClient = "VynaluxSynth";

// Counts the xruns the JACK server reports while this client is open: cycles
// in which some client did not finish in time, so that a period of samples
// reached no one. A loaded machine causes them; no reader can make up for
// them. Without a process callback the client stays out of the graph and
// cannot cause one itself.
class XrunCounter {
public:
    XrunCounter() = default;
    ~XrunCounter() {
        if (client) {
            jack_client_close(client);
        }
    }
    XrunCounter(const XrunCounter&) = delete;
    XrunCounter& operator=(const XrunCounter&) = delete;

    bool open() {
        client = jack_client_open("xrun_counter", JackNoStartServer, nullptr);
        return client && jack_set_xrun_callback(client, &XrunCounter::onXrun, this) == 0 && jack_activate(client) == 0;
    }

    int count() const { return xruns.load(); }

    // Waits until more than `seen` xruns have been reported: the server sends
    // its notice a cycle or more after the lost period. False after the timeout.
    bool waitForMoreThan(int seen, std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count() <= seen) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    static int onXrun(void* self) {
        static_cast<XrunCounter*>(self)->xruns.fetch_add(1);
        return 0;
    }

    jack_client_t* client = nullptr;
    std::atomic<int> xruns{0};
};

// How interleaved stereo frames from `start` on depart from the feed of
// FedSamplesArriveInterleavedInOrder, taken up at the first of them (channel
// 0 counting up by one a frame, channel 1 half above it): the count of
// frames that differ and the first of them with their neighbours. Empty when
// they follow the feed throughout.
std::string departureFromFeed(const std::vector<float>& samples, size_t start) {
    float first = samples[start];
    size_t frames = (samples.size() - start) / 2;
    auto expected = [first](size_t frame) { return first + static_cast<float>(frame); };
    auto matches = [&](size_t frame) {
        return samples[start + 2 * frame] == expected(frame) &&
               samples[start + 2 * frame + 1] == expected(frame) + 0.5f;
    };
    size_t mismatches = 0;
    size_t firstMismatch = frames;
    for (size_t frame = 0; frame < frames; ++frame) {
        if (!matches(frame) && mismatches++ == 0) {
            firstMismatch = frame;
        }
    }
    if (mismatches == 0) {
        return {};
    }
    std::ostringstream text;
    text << mismatches << " of " << frames << " frames differ from the feed taken up at " << first << ":\n";
    size_t from = firstMismatch < 2 ? 0 : firstMismatch - 2;
    for (size_t frame = from; frame < std::min(frames, firstMismatch + 3); ++frame) {
        text << "  frame " << frame << ": " << samples[start + 2 * frame] << ", " << samples[start + 2 * frame + 1];
        if (!matches(frame)) {
            text << " instead of " << expected(frame) << ", " << expected(frame) + 0.5f;
        }
        text << "\n";
    }
    return text.str();
}

// Each test gets its own JACK server (unless it wants none) and reads the log
// lines of the default logger from standard output.
class PortAudioTest : public ::testing::Test {
protected:
    void SetUp() override { logger.initLogging(0); }

    // Failure messages went to the captured standard output with the log:
    // show both where the test runner can see them, with what jackd said
    // (its xruns among it).
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << capture.text() << "jackd output:\n" << server.log();
        }
    }

    ::testing::AssertionResult startServer(JackServer::Options options = {}) {
        if (server.start(options)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "jackd did not start:\n" << server.log();
    }

    bool logged(const std::string& level, const std::string& message) {
        return capture.text().find("[" + level + "] " + message + "\n") != std::string::npos;
    }

    // Waits until the reader holds at least frames frames of the Ingress.
    static bool waitForFrames(Ingress& ingress, size_t frames, std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ingress.availableFrames() < frames) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    test::StdoutCapture capture;
    infra::Logger logger;
    JackServer server;
};

// Without channels nothing is initialised, so nothing is terminated either.
TEST_F(PortAudioTest, NoChannelsSkipsInitialisation) {
    PortAudio audio(0, 0);
    EXPECT_TRUE(audio.create());
    EXPECT_TRUE(logged("info", "No input or output audio channels selected, skipping PortAudio initialization"));
    EXPECT_EQ(audio.ingress(), nullptr);
    audio.destroy();
    EXPECT_EQ(capture.text().find("Terminating PortAudio subsystem."), std::string::npos);
}

// The stream registers as the JACK client "VynaluxSynth" with one input port
// per requested channel and an Ingress at the device's rate; every step of
// start-up logs its line, in order.
TEST_F(PortAudioTest, InputAppearsAsTheVynaluxSynthClient) {
    ASSERT_TRUE(startServer({44100, 256, 4, 2}));
    JackPeer observer("observer", {}, 0.0f);
    ASSERT_TRUE(observer.open());
    for (int channels : {1, 2, 4}) {
        SCOPED_TRACE(channels);
        PortAudio audio(channels, 0);
        ASSERT_TRUE(audio.create());
        ASSERT_NE(audio.ingress(), nullptr);
        EXPECT_EQ(audio.ingress()->channels(), channels);
        EXPECT_EQ(audio.ingress()->sampleRate(), 44100);
        EXPECT_EQ(observer.portsOf(kClient, JackPortIsInput).size(), static_cast<size_t>(channels));
        EXPECT_TRUE(observer.portsOf(kClient, JackPortIsOutput).empty());
        // Samples flow: the dummy capture ports deliver silence, but they do arrive.
        EXPECT_TRUE(waitForFrames(*audio.ingress(), 1024));
        audio.destroy();
        EXPECT_TRUE(observer.portsOf(kClient, JackPortIsInput).empty());
    }

    std::string text = capture.text();
    std::vector<std::string> lines = {
        "[info] Initializing PortAudio subsystem: PortAudio V19",
        "[info] Setting PortAudio JACK client name to VynaluxSynth\n",
        "[info] Initializing PortAudio subsystem.\n",
        "[info] Audio input system max channels: 4, low latency: ",
        ", default sample rate: 44100\n",
        "[info] Terminating PortAudio subsystem.\n",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << text;
        at = found == std::string::npos ? at : found + line.size();
    }
    EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
}

// Frames fed into the client's inputs arrive in the Ingress interleaved, in
// order and without a gap while the reader keeps draining.
TEST_F(PortAudioTest, FedSamplesArriveInterleavedInOrder) {
    ASSERT_TRUE(startServer());
    PortAudio audio(2, 0);
    ASSERT_TRUE(audio.create());
    std::shared_ptr<Ingress> ingress = audio.ingress();
    ASSERT_NE(ingress, nullptr);
    EXPECT_EQ(ingress->sampleRate(), 48000);

    XrunCounter xruns;
    ASSERT_TRUE(xruns.open());
    // Channel 0 plays n, channel 1 plays n + 0.5, n counting frames from 1.
    JackPeer feeder("feeder", {0.0f, 0.5f}, 1.0f);
    ASSERT_TRUE(feeder.open());
    ASSERT_TRUE(feeder.connectOutputsTo(kClient));

    // Drain like a frame loop would, for about half a second of audio after
    // the feed shows up; the silence from before the connection goes first.
    // A stretch in which the machine's load made JACK lose a period (an xrun),
    // or kept the reader away until the ring was full, has gaps that are not
    // the stream's: it is drained again, taking the feed up where it is then.
    constexpr size_t kStretchFrames = 24000;
    constexpr size_t kNotYet = SIZE_MAX;
    std::vector<float> chunk(Ingress::kFrames * 2);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string departure;
    int stretches = 0;
    bool lostToLoad = false;
    while (true) {
        ++stretches;
        int xrunsBefore = xruns.count();
        bool ringFilled = false;
        std::vector<float> received;
        size_t start = kNotYet;
        size_t scanned = 1;
        auto stretchDeadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < stretchDeadline) {
            size_t samples = ingress->extractFrames(chunk.data(), Ingress::kFrames);
            received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<long>(samples));
            if (start == kNotYet) {
                // Both channels connected: the second channel is no longer silent.
                for (; scanned < received.size(); scanned += 2) {
                    if (received[scanned] != 0.0f) {
                        start = scanned - 1;
                        break;
                    }
                }
            }
            // A full ring may have dropped what came next.
            ringFilled = ringFilled || (start != kNotYet && samples == chunk.size());
            if (start != kNotYet && received.size() - start >= 2 * kStretchFrames) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_NE(start, kNotYet) << "the fed samples never arrived: " << received.size() / 2
                                  << " frames read, all with a silent second channel; " << xruns.count() << " xruns";
        ASSERT_GE(received.size() - start, 2 * kStretchFrames)
            << "only " << (received.size() - start) / 2 << " fed frames arrived in 10 s; " << xruns.count() << " xruns";
        departure = departureFromFeed(received, start);
        if (departure.empty()) {
            break;
        }
        // The notice of an xrun can come after its gap was read: wait for it.
        lostToLoad = ringFilled || xruns.waitForMoreThan(xrunsBefore, 2s);
        if (!lostToLoad || std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    EXPECT_EQ(departure, "") << "in stretch " << stretches
                             << (lostToLoad ? ": every stretch for 20 s had gaps from xruns or a full ring"
                                            : ", with no xrun reported and the ring never full")
                             << "; " << xruns.count() << " xruns in all";
}

// A reader that stops draining leaves the ring full of the oldest unread
// frames: newer input is dropped, nothing is overwritten, and reading resumes
// with frames that arrived after the reader made room.
TEST_F(PortAudioTest, UndrainedRingKeepsTheOldestFramesAndDropsNewerOnes) {
    ASSERT_TRUE(startServer());
    PortAudio audio(2, 0);
    ASSERT_TRUE(audio.create());
    std::shared_ptr<Ingress> ingress = audio.ingress();
    JackPeer feeder("feeder", {0.0f, 0.5f}, 1.0f);
    ASSERT_TRUE(feeder.open());
    ASSERT_TRUE(feeder.connectOutputsTo(kClient));

    // Drain until a fully fed frame has been read; remember its value.
    std::vector<float> chunk(Ingress::kFrames * 2);
    float last = 0.0f;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (last == 0.0f && std::chrono::steady_clock::now() < deadline) {
        size_t samples = ingress->extractFrames(chunk.data(), Ingress::kFrames);
        if (samples >= 2 && chunk[samples - 1] != 0.0f) {
            last = chunk[samples - 2];
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(last, 0.0f) << "the fed samples never arrived";

    // 8192 frames last 171 ms at 48 kHz: wait well past that.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(ingress->availableFrames(), Ingress::kFrames);
    ASSERT_EQ(ingress->extractFrames(chunk.data(), Ingress::kFrames), chunk.size());
    size_t mismatches = 0;
    for (size_t frame = 0; frame < Ingress::kFrames; ++frame) {
        float expected = last + 1.0f + static_cast<float>(frame);
        mismatches += chunk[2 * frame] != expected || chunk[2 * frame + 1] != expected + 0.5f;
    }
    EXPECT_EQ(mismatches, 0u) << "first kept frame " << chunk[0] << " after " << last;

    // What arrives next continues past the dropped stretch (the feed ran on
    // for about 430 ms, far more than one period, while the ring was full).
    ASSERT_TRUE(waitForFrames(*ingress, 1));
    ASSERT_EQ(ingress->extractFrames(chunk.data(), 1), 2u);
    EXPECT_GT(chunk[0], last + static_cast<float>(Ingress::kFrames) + 4800.0f);
}

// Channel counts that are not a power of two cannot make the ring; more than
// the device offers are refused; in both cases the library was initialised
// and destroy() terminates it.
TEST_F(PortAudioTest, RefusesChannelCountsItCannotServe) {
    ASSERT_TRUE(startServer({48000, 512, 4, 2}));
    struct Case {
        int input;
        int output;
        std::vector<std::string> errors;
    };
    std::vector<Case> cases = {
        {3, 0, {"Ingress failed to create ring buffer.", "PortAudio failed to create Ingress object."}},
        {8, 0, {"Requested 8 input channels, but audio input configured to support maximum of 4 channels."}},
        {0, 3, {"Requested 3 output channels, but audio output configured to support maximum of 2 channels."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors.front());
        size_t before = capture.text().size();
        PortAudio audio(c.input, c.output);
        EXPECT_FALSE(audio.create());
        audio.destroy();
        audio.destroy();
        std::string text = capture.text().substr(before);
        size_t at = 0;
        for (const std::string& error : c.errors) {
            size_t found = text.find("[error] " + error + "\n", at);
            EXPECT_NE(found, std::string::npos) << text;
            at = found == std::string::npos ? at : found;
        }
        // Terminated once, however often destroy() runs.
        const std::string terminatingLine = "[info] Terminating PortAudio subsystem.\n";
        size_t terminating = text.find(terminatingLine);
        ASSERT_NE(terminating, std::string::npos);
        EXPECT_EQ(text.find(terminatingLine, terminating + terminatingLine.size()), std::string::npos);
    }
}

// With output only there is no Ingress; the stream runs at the output
// device's rate and plays silence.
TEST_F(PortAudioTest, OutputOnlyPlaysSilenceWithoutIngress) {
    ASSERT_TRUE(startServer({44100, 512, 2, 2}));
    PortAudio audio(0, 2);
    ASSERT_TRUE(audio.create());
    EXPECT_EQ(audio.ingress(), nullptr);
    std::string text = capture.text();
    size_t line = text.find("[info] Audio output max channels: 2, low latency: ");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(", default sample rate: 44100\n", line), std::string::npos);
    EXPECT_EQ(text.find("Audio input"), std::string::npos);

    JackPeer listener("listener", {}, 0.0f, 2, 44100 / 2);
    ASSERT_TRUE(listener.open());
    ASSERT_EQ(listener.portsOf(kClient, JackPortIsOutput).size(), 2u);
    ASSERT_TRUE(listener.connectInputsFrom(kClient));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (listener.capturedFrames() < 44100 / 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(listener.capturedFrames(), 44100u / 2);
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<float> samples = listener.capture(channel);
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.0f), static_cast<long>(samples.size())) << channel;
    }
}

// Input and output together share one stream at the common rate.
TEST_F(PortAudioTest, DuplexStreamFeedsTheIngress) {
    ASSERT_TRUE(startServer());
    PortAudio audio(2, 2);
    ASSERT_TRUE(audio.create());
    ASSERT_NE(audio.ingress(), nullptr);
    EXPECT_TRUE(waitForFrames(*audio.ingress(), 2048));
    JackPeer observer("observer", {}, 0.0f);
    ASSERT_TRUE(observer.open());
    EXPECT_EQ(observer.portsOf(kClient, JackPortIsInput).size(), 2u);
    EXPECT_EQ(observer.portsOf(kClient, JackPortIsOutput).size(), 2u);
}

// A second create() is refused with a warning and leaves the running stream alone.
TEST_F(PortAudioTest, SecondCreateIsRefused) {
    ASSERT_TRUE(startServer());
    PortAudio audio(2, 0);
    ASSERT_TRUE(audio.create());
    std::shared_ptr<Ingress> ingress = audio.ingress();
    EXPECT_FALSE(audio.create());
    EXPECT_TRUE(logged("warning", "Duplicate calls to PortAudio::create()"));
    EXPECT_EQ(audio.ingress(), ingress);
    ingress->discardFrames(ingress->availableFrames());
    EXPECT_TRUE(waitForFrames(*ingress, 2048));
}

// Without a JACK server the JACK host API is missing: create() fails with its
// line, and destroy() still terminates the initialised library.
TEST_F(PortAudioTest, NoJackServerFailsCleanly) {
    JackServer::selectAbsentServer();
    PortAudio audio(2, 0);
    EXPECT_FALSE(audio.create());
    EXPECT_TRUE(logged("error", "PortAudio failed to find JACK, is it running? Host API not found.")) << capture.text();
    EXPECT_EQ(audio.ingress(), nullptr);
    audio.destroy();
    EXPECT_TRUE(logged("info", "Terminating PortAudio subsystem."));
}

// Stopping audio returns promptly when the JACK server has already gone,
// whether it shut down (true) or was killed (false), and says why the stream
// was left open. The library stays attached to the gone server for the rest
// of the process, where no later stream could open: each case runs in a
// process of its own.
class PortAudioServerGoneTest : public PortAudioTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PortAudioServerGoneTest, DestroyReturnsAfterTheServerIsGone) {
    if (!test::inOwnProcess()) {
        return;
    }
    ASSERT_TRUE(startServer());
    PortAudio audio(2, 2);
    ASSERT_TRUE(audio.create());
    ASSERT_TRUE(waitForFrames(*audio.ingress(), 1024));
    if (GetParam()) {
        server.stop();
    } else {
        server.kill();
    }
    // Give the client a moment to hear of it.
    std::this_thread::sleep_for(300ms);
    auto begin = std::chrono::steady_clock::now();
    audio.destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_TRUE(logged("info", "Terminating PortAudio subsystem."));
    EXPECT_TRUE(logged("warning", "PortAudio lost its JACK server, leaving the stream open."));
}

// A server that hangs (frozen here) no longer runs the stream callback while
// the client still believes in it: the stop would wait for minutes, so
// destroy() notices the silence and leaves the stream open (in a process of
// its own, as above).
TEST_F(PortAudioTest, DestroyReturnsWhenTheServerHangs) {
    if (!test::inOwnProcess()) {
        return;
    }
    ASSERT_TRUE(startServer());
    PortAudio audio(2, 0);
    ASSERT_TRUE(audio.create());
    ASSERT_TRUE(waitForFrames(*audio.ingress(), 1024));
    server.freeze();

    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        // A stop that waits would hold the test for minutes: end it instead.
        for (int i = 0; i < 100 && !returned; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        if (!returned) {
            std::cerr << "PortAudio::destroy still waits after 10 s\n";
            std::_Exit(1);
        }
    });
    auto begin = std::chrono::steady_clock::now();
    audio.destroy();
    returned = true;
    auto took = std::chrono::steady_clock::now() - begin;
    watchdog.join();
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(logged("info", "Terminating PortAudio subsystem."));
    EXPECT_TRUE(logged("warning", "PortAudio lost its JACK server, leaving the stream open."));
    server.kill();
}

INSTANTIATE_TEST_SUITE_P(ShutDownOrKilled, PortAudioServerGoneTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ShutDown" : "Killed";
                         });

}  // namespace
}  // namespace vyn::audio
