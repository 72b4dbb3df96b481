#include "comp/Async.h"

#include "av/TestImages.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/AsyncEvents.h"
#include "comp/Compositor.h"
#include "comp/ImageMap.h"
#include "comp/StageManager.h"
#include "support/StageTest.h"
#include "support/TempDir.h"
#include "vk/Device.h"
#include "vk/DeviceImage.h"
#include "vk/Framebuffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vyn::comp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AsyncEvents;

const char* const kVGens = R"(
name: Rgba
rates: [frame, shape, pixel]
inputs: [r, g, b, a]
outputs: [out]
dimensions: [{inputs: 1, outputs: 4}]
shader: "@out = vec4(@r, @g, @b, @a);"
---
name: Broken
rates: [pixel]
inputs: [r, g, b, a]
outputs: [out]
dimensions: [{inputs: 1, outputs: 4}]
shader: "@out = noSuchFunction(@r, @g, @b, @a);"
)";

std::string vynthDefYaml(const std::string& name, const std::string& vgen) {
    return fmt::format(R"(name: {}
shape: {{name: Quad, widthEdges: 1, heightEdges: 1}}
vgens:
  - {{className: {}, rate: pixel, inputs: [{{type: constant, dimension: 1, value: 1.0}},
     {{type: constant, dimension: 1, value: 0.5}}, {{type: constant, dimension: 1, value: 0.25}},
     {{type: constant, dimension: 1, value: 1.0}}], outputs: [{{dimension: 4}}]}}
)",
                       name, vgen);
}

const char* const kPlusVGen = R"(
name: Plus
rates: [pixel]
inputs: [a, b]
outputs: [out]
dimensions: [{inputs: 1, outputs: 1}]
shader: "@out = @a + @b;"
)";

// A definition of the name with one parameter of that name, whose red is
// a chain of vgens - 1 "Plus" VGens: the longer the chain, the slower the build.
std::string chainYaml(const std::string& name, const std::string& parameter, int vgens) {
    std::string text = fmt::format(
        "name: {}\nshape: {{name: Quad}}\nparameters: [{{name: {}, defaultValue: 0.0}}]\nvgens:\n", name, parameter);
    std::string red = "{type: constant, dimension: 1, value: 0.5}";
    for (int i = 0; i + 1 < vgens; ++i) {
        text += fmt::format(
            "  - {{className: Plus, rate: pixel, inputs: [{}, {{type: parameter, dimension: 1, index: "
            "0}}], outputs: [{{dimension: 1}}]}}\n",
            red);
        red = fmt::format("{{type: vgen, vgenIndex: {}, outputIndex: 0, dimension: 1}}", i);
    }
    return text + fmt::format(
                      "  - {{className: Rgba, rate: pixel, inputs: [{}, {{type: constant, dimension: 1, "
                      "value: 0.0}}, {{type: constant, dimension: 1, value: 0.0}}, {{type: constant, "
                      "dimension: 1, value: 1.0}}], outputs: [{{dimension: 4}}]}}\n",
                      red);
}

// The runner over a created compositor on a validated lavapipe device. No
// frame loop runs: the test thread submits the staged uploads, as the frame
// loop would, while it waits for completions, and is the only user of the
// graphics queue.
class AsyncGpuTest : public vyn::test::StageTest {
protected:
    void SetUp() override {
        vyn::test::StageTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        framebuffer = std::make_unique<vk::Framebuffer>(device);
        ASSERT_TRUE(framebuffer->create(16, 12, 3));
        compositor = std::make_shared<Compositor>(device, framebuffer->canvas());
        ASSERT_TRUE(compositor->create());
        archetypes = std::make_shared<base::Archetypes>();
        runner = std::make_shared<Async>(archetypes, compositor, device);
        runner->run(2);
    }

    void TearDown() override {
        if (runner) {
            runner->stop();
            runner.reset();
        }
        if (device) {
            vkDeviceWaitIdle(device->device());
        }
        if (compositor) {
            compositor->destroy();
            compositor.reset();
        }
        archetypes.reset();
        framebuffer.reset();
        vyn::test::StageTest::TearDown();
    }

    // Waits for count events, submitting staged uploads meanwhile.
    bool waitPumping(size_t count, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = Clock::now() + timeout;
        while (!events.waitFor(count, 2ms)) {
            EXPECT_TRUE(compositor->stageManager()->submitTransferCommands());
            if (Clock::now() > deadline) {
                return false;
            }
        }
        return true;
    }

    bool waitForLog(const std::string& fragment, std::chrono::milliseconds timeout = 10s) {
        return log->waitFor(fragment, timeout);
    }

    // A PNG of width x height pattern pixels in the test's directory.
    std::string writeImage(const std::string& name, int width, int height) {
        const auto file = dir.path() / name;
        vyn::test::writePng(file, width, height, 6, vyn::test::patternRgba(width, height));
        return file.string();
    }

    struct Extent {
        int32_t size = 0;
        int32_t width = -1;
        int32_t height = -1;
        bool found = false;
    };
    Extent query(int32_t imageID) {
        Extent extent;
        extent.found = compositor->queryImage(imageID, extent.size, extent.width, extent.height);
        return extent;
    }

    Async::LoadCompletion recordCount(const std::string& name) {
        return [this, name](int32_t count) { events.record(fmt::format("{} {}", name, count)); };
    }
    Async::Completion recordDone(const std::string& name) {
        return [this, name] { events.record(name); };
    }

    vyn::test::TempDir dir;
    std::unique_ptr<vk::Framebuffer> framebuffer;
    std::shared_ptr<Compositor> compositor;
    std::shared_ptr<base::Archetypes> archetypes;
    std::shared_ptr<Async> runner;
    AsyncEvents events;
};

// The predefined definitions load as main queues them: the VGen directory,
// whose completion (on a worker) queues the VynthDef directory; every
// VynthDef is built and can start a node.
TEST_F(AsyncGpuTest, RepositoryDefinitionsLoadAndBuildOnTheWorkers) {
    const std::string root = VYN_SOURCE_DIR;
    std::weak_ptr<Async> weakRunner = runner;
    runner->vgenLoadDirectory(root + "/vgens", [this, weakRunner, root](int32_t count) {
        events.record(fmt::format("vgens {}", count));
        if (auto async = weakRunner.lock()) {
            async->vynthDefLoadDirectory(root + "/vynthdefs", recordCount("vynthdefs"));
        }
    });
    runner->vynthDefLoadDirectory(root + "/vynthdefs/testPattern.yaml", recordCount("not a directory"));
    ASSERT_TRUE(events.waitFor(3, 120s));
    // The first two jobs run side by side; the VynthDef load comes last.
    auto recorded = events.all();
    EXPECT_EQ(recorded[2].name, "vynthdefs 8");
    EXPECT_NE(recorded[2].thread, std::this_thread::get_id());
    auto names = events.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"not a directory -1",
                                               fmt::format("vgens {}", archetypes->numberOfAbstractVGens()),
                                               "vynthdefs 8"}));
    EXPECT_GT(archetypes->numberOfAbstractVGens(), 0u);
    // audioScope samples image 1 (the audio input in the server): an image
    // read fills it here.
    runner->readImageIntoNewBuffer(1, writeImage("one.png", 8, 2), -1, -1, recordDone("image 1"));
    ASSERT_TRUE(waitPumping(4));
    EXPECT_EQ(archetypes->numberOfAbstractVynthDefs(), 8u);
    for (const char* name : {"audioScope", "colorField", "gradient", "imageViewer", "noiseClouds", "plasma",
                             "testPattern", "wireGrid"}) {
        EXPECT_TRUE(compositor->cue(name, -1, {}, {})) << name;
    }
    EXPECT_EQ(compositor->numberOfVynths(), 8);

    runner->vynthDefLoadFile(root + "/vynthdefs/plasma.yaml", recordCount("file"));
    runner->vynthDefLoadFile(root + "/vynthdefs", recordCount("directory as file"));
    ASSERT_TRUE(events.waitFor(6, 60s));
    names = events.names();
    std::sort(names.begin() + 4, names.end());
    EXPECT_EQ(names[4], "directory as file -1");
    EXPECT_EQ(names[5], "file 1");
}

// Text counts the VynthDefs it yielded, built or not; a file or directory
// counts only those the compositor built.
TEST_F(AsyncGpuTest, TextCountsYieldedDefinitionsFilesCountBuiltOnes) {
    ASSERT_EQ(archetypes->parseAbstractVGensFromString(kVGens), 2);
    const std::string yaml = vynthDefYaml("good", "Rgba") + "---\n" + vynthDefYaml("bad", "Broken");
    dir.write("defs/both.yaml", yaml);
    runner->vynthDefParseString(yaml, recordCount("text"));
    runner->vynthDefLoadFile((dir.path() / "defs/both.yaml").string(), recordCount("file"));
    runner->vynthDefLoadDirectory((dir.path() / "defs").string(), recordCount("directory"));
    ASSERT_TRUE(events.waitFor(3, 60s));
    auto names = events.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"directory 1", "file 1", "text 2"}));
    EXPECT_TRUE(compositor->cue("good", 3, {}, {}));
    EXPECT_FALSE(compositor->cue("bad", 4, {}, {}));
}

// Loads and frees of one name end in the order they were queued or taken,
// whenever each job ends: a free taken while the load still waits in the
// queue wins, and of two loads of one name built side by side on the two
// workers, the one queued last stays, although the one queued first ends
// last.
TEST_F(AsyncGpuTest, LoadsAndFreesOfOneNameEndInTheOrderTheyWereTaken) {
    ASSERT_EQ(archetypes->parseAbstractVGensFromString(kVGens), 2);
    ASSERT_EQ(archetypes->parseAbstractVGensFromString(kPlusVGen), 1);
    {
        // Its workers start only once the free has been taken.
        Async held(archetypes, compositor, device);
        held.vynthDefParseString(chainYaml("x", "queued", 2), recordCount("queued load"));
        const auto ticket = archetypes->vynthDefOrder().take();
        archetypes->freeAbstractVynthDefs({"x"}, ticket.get());
        compositor->freeVynthDefs({"x"}, ticket.get());
        held.run(1);
        ASSERT_TRUE(events.waitFor(1));
    }
    EXPECT_FALSE(archetypes->getAbstractVynthDefNamed("x"));
    EXPECT_FALSE(compositor->cue("x", 1, {}, {}));

    runner->vynthDefParseString(chainYaml("x", "slow", 150), recordCount("slow"));
    runner->vynthDefParseString(chainYaml("x", "quick", 1), recordCount("quick"));
    ASSERT_TRUE(events.waitFor(3, 60s));
    const auto registered = archetypes->getAbstractVynthDefNamed("x");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->parameters()[0].name(), "quick");
    ASSERT_TRUE(compositor->cue("x", 2, {{"quick", 1.0f}}, {}));
    EXPECT_EQ(log->count(spdlog::level::warn, "failed to find parameter"), 0u);
}

// An image file is decoded at the size asked for (-1 derives a dimension from
// the image's aspect), uploaded, and queryable in the table when the read's
// completion runs on the staging thread; its pixels are the decoder's.
TEST_F(AsyncGpuTest, ImageReadsDecodeUploadAndFileTheImage) {
    struct Case {
        int imageWidth, imageHeight;
        int32_t width, height;
        int32_t expectedWidth, expectedHeight;
    };
    const std::vector<Case> cases = {
        {400, 200, -1, 100, 200, 100}, {400, 200, 100, -1, 100, 50}, {333, 100, 100, -1, 100, 30},
        {64, 48, -1, -1, 64, 48},      {64, 48, 32, 16, 32, 16},     {64, 48, 100, 7, 100, 7},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(fmt::format("{}x{} read at {}x{}", c.imageWidth, c.imageHeight, c.width, c.height));
        const std::string path = writeImage(fmt::format("image{}.png", i), c.imageWidth, c.imageHeight);
        const auto imageID = static_cast<int32_t>(10 + i);
        Extent atCompletion;
        runner->readImageIntoNewBuffer(imageID, path, c.width, c.height, [this, imageID, &atCompletion] {
            atCompletion = query(imageID);
            events.record("read");
        });
        ASSERT_TRUE(waitPumping(i + 1));
        EXPECT_TRUE(log->contains(fmt::format("Async ImageDecoder opened image at {} with dimensions {}x{}", path,
                                              c.imageWidth, c.imageHeight)));
        EXPECT_TRUE(atCompletion.found);
        EXPECT_EQ(atCompletion.width, c.expectedWidth);
        EXPECT_EQ(atCompletion.height, c.expectedHeight);
        EXPECT_GE(atCompletion.size, c.expectedWidth * c.expectedHeight * 4);

        const auto image = compositor->imageMap()->getImage(imageID);
        ASSERT_NE(image, nullptr);
        const auto expected = vyn::test::decodeImage(path, c.expectedWidth, c.expectedHeight);
        ASSERT_TRUE(expected.extracted);
        EXPECT_EQ(readBack(*image, 4), expected.pixels);
    }
    const auto recorded = events.all();
    EXPECT_NE(recorded[0].thread, std::this_thread::get_id());
    EXPECT_EQ(log->count(spdlog::level::info, "Thread name: StageManager"), 1u);
}

// Sizes that are unusable, or beyond what the device can make, fail before
// any buffer is made; so do unreadable files. Each read still completes, on
// its worker, and the ID keeps the image it had.
TEST_F(AsyncGpuTest, FailedReadsCompleteAndKeepTheOldImage) {
    const std::string path = writeImage("image.png", 400, 200);
    runner->readImageIntoNewBuffer(5, path, 8, 4, recordDone("first"));
    ASSERT_TRUE(waitPumping(1));
    ASSERT_TRUE(query(5).found);

    const int64_t largest = device->deviceLimits().maxImageDimension2D;
    struct Case {
        int32_t width, height;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {0, 10, "0x10"},
        {10, 0, "10x0"},
        {-2, 10, "-2x10"},
        {10, -5, "10x-5"},
        {static_cast<int32_t>(largest + 1), 10, fmt::format("{}x10", largest + 1)},
        {10, INT32_MAX, fmt::format("10x{}", INT32_MAX)},
        // Derived: 400 x 200 at height 2 x largest gives 4 x largest wide.
        {-1, static_cast<int32_t>(2 * largest), fmt::format("{}x{}", 4 * largest, 2 * largest)},
        {INT32_MAX, -1, fmt::format("{}x{}", INT32_MAX, INT32_MAX / 2)},
        // 400 x 200 at width 1 gives height 0.
        {1, -1, "1x0"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        runner->readImageIntoNewBuffer(5, path, cases[i].width, cases[i].height, recordDone("failed"));
    }
    const std::string junk = dir.write("junk.png", "not an image").string();
    runner->readImageIntoNewBuffer(5, junk, -1, -1, recordDone("junk"));
    runner->readImageIntoNewBuffer(5, (dir.path() / "missing.png").string(), -1, -1, recordDone("missing"));
    ASSERT_TRUE(events.waitFor(1 + cases.size() + 2));
    for (const Case& c : cases) {
        EXPECT_EQ(log->count(spdlog::level::err,
                             fmt::format("Async failed to create image buffer with dimensions {}", c.shown)),
                  1u)
            << c.shown;
    }
    const auto recorded = events.all();
    for (size_t i = 1; i < recorded.size(); ++i) {
        EXPECT_NE(recorded[i].thread, recorded[0].thread) << "a failed read completes on its worker";
    }
    const Extent kept = query(5);
    EXPECT_EQ(kept.width, 8);
    EXPECT_EQ(kept.height, 4);
}

// A sync asked for after an image read waits for the read's upload, and
// answers after the read's own completion.
TEST_F(AsyncGpuTest, SyncWaitsForPendingUploads) {
    const std::string path = writeImage("image.png", 64, 48);
    runner->readImageIntoNewBuffer(2, path, -1, -1, recordDone("read"));
    runner->sync(recordDone("sync"));
    ASSERT_TRUE(waitForLog("Async sync watcher threads idle, waiting for all staging completed."));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.size(), 0u) << "nothing completes before the upload is submitted";
    ASSERT_TRUE(waitPumping(2));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"read", "sync"}));
}

// Stop returns at once while the watcher waits for an upload that will never
// complete; neither the read nor the sync completes, and the compositor drops
// the upload at destroy.
TEST_F(AsyncGpuTest, StopWhileAnUploadIsPending) {
    const std::string path = writeImage("image.png", 64, 48);
    runner->readImageIntoNewBuffer(2, path, -1, -1, recordDone("read"));
    runner->sync(recordDone("sync"));
    ASSERT_TRUE(waitForLog("Async sync watcher threads idle, waiting for all staging completed."));
    const auto start = Clock::now();
    runner->stop();
    EXPECT_LT(Clock::now() - start, 1s);
    compositor->destroy();
    EXPECT_EQ(events.size(), 0u);
    EXPECT_FALSE(query(2).found);
}

// Reads, definition texts and syncs from several threads while uploads are
// submitted: every completion exactly once, and every sync after the reads
// its thread asked for before it.
TEST_F(AsyncGpuTest, StressReadsAndSyncsFromSeveralThreads) {
    ASSERT_EQ(archetypes->parseAbstractVGensFromString(kVGens), 2);
    constexpr int kThreads = 4;
    constexpr int kJobs = 12;
    const std::string path = writeImage("image.png", 40, 20);
    std::vector<std::atomic<int>> calls(kThreads * kJobs);
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int j = 0; j < kJobs; ++j) {
                const int slot = t * kJobs + j;
                auto done = [this, &calls, slot] {
                    calls[slot].fetch_add(1);
                    events.record("done");
                };
                if (j % 4 == 3) {
                    runner->sync([&calls, &early, slot, first = t * kJobs, done] {
                        for (int k = first; k < slot; ++k) {
                            early += calls[k].load() != 1;
                        }
                        done();
                    });
                } else if (j % 4 == 2) {
                    runner->vynthDefParseString(vynthDefYaml(fmt::format("def{}", slot), "Rgba"),
                                                [done](int32_t count) {
                                                    EXPECT_EQ(count, 1);
                                                    done();
                                                });
                } else {
                    runner->readImageIntoNewBuffer(100 + slot, path, 20 + j, -1, done);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(waitPumping(calls.size(), 120s));
    std::this_thread::sleep_for(50ms);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].load(), 1) << "job " << i;
    }
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(query(100 + 1).width, 21);
    EXPECT_EQ(query(100 + 1).height, 10);
}

}  // namespace
}  // namespace vyn::comp
