#include "comp/Compositor.h"

#include "audio/Ingress.h"
#include "audio/PortAudio.h"
#include "comp/CompositorFixture.h"
#include "comp/ImageMap.h"
#include "comp/StageManager.h"
#include "support/JackPeer.h"
#include "support/JackServer.h"
#include "vk/CommandBuffer.h"
#include "vk/Device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vyn::comp::test {
namespace {

using namespace std::chrono_literals;

constexpr Pixel kBlack = {0, 0, 0, 255};
constexpr Pixel kRed = {255, 0, 0, 255};
constexpr Pixel kBlue = {0, 0, 255, 255};
// Half-transparent green blended over the opaque layer below it: the colour
// and the alpha both go through source-alpha blending.
constexpr Pixel kHalfGreenOverBlack = {0, 128, 0, 191};
constexpr Pixel kHalfGreenOverRed = {128, 128, 0, 191};

// A definition of that name, without parameters, that draws one opaque
// colour: red, green and blue given as YAML numbers.
std::string opaque(const std::string& name, const std::string& red, const std::string& green, const std::string& blue) {
    return "name: " + name + R"(
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: Rgba, rate: pixel, inputs: [{type: constant, dimension: 1, value: )" +
           red + R"(},
     {type: constant, dimension: 1, value: )" +
           green + "}, {type: constant, dimension: 1, value: " + blue + R"(},
     {type: constant, dimension: 1, value: 1.0}], outputs: [{dimension: 4}]}
)";
}

std::string opaqueBlue(const std::string& name) { return opaque(name, "0.0", "0.0", "1.0"); }
std::string opaqueRed(const std::string& name) { return opaque(name, "1.0", "0.0", "0.0"); }

// A definition of that name whose shaders generate but which cannot be built
// here: 33 parameters, one float more than lavapipe's 128 bytes of push
// constants hold.
std::string unbuildable(const std::string& name) {
    std::string text = opaque(name, "0.0", "1.0", "0.0") + "parameters:\n";
    for (int i = 0; i < 33; ++i) {
        text += "  - {name: p" + std::to_string(i) + ", defaultValue: 0.0}\n";
    }
    return text;
}

// Later nodes draw over earlier ones with source-alpha blending; a node
// re-cued under its ID replaces the old one at the end of the order; a paused
// node draws nothing but keeps its place; with every node freed the frame
// is the clear colour, opaque black.
TEST_F(CompositorTest, RenderOrderBlendingPauseAndFree) {
    EXPECT_FRAME(renderFrame(), kBlack);
    EXPECT_EQ(compositor->computePrimary(), nullptr);

    ASSERT_TRUE(compositor->cue("solid", 10, {{"r", 1.0f}}, {}));
    ASSERT_TRUE(compositor->cue("solid", 11, {{"g", 1.0f}}, {{3, 0.5f}}));
    EXPECT_FRAME(renderFrame(), kHalfGreenOverRed);

    // Re-cued: 10 now draws last, over the green.
    ASSERT_TRUE(compositor->cue("solid", 10, {{"r", 1.0f}}, {}));
    EXPECT_EQ(log->count(spdlog::level::info, "clobbering existing Vynth 10"), 1u);
    EXPECT_EQ(compositor->numberOfVynths(), 2);
    EXPECT_FRAME(renderFrame(), kRed);

    compositor->setNodeRun({{10, 0}});
    EXPECT_FRAME(renderFrame(), kHalfGreenOverBlack);
    EXPECT_EQ(compositor->numberOfVynths(), 2);
    compositor->setNodeRun({{10, 1}});
    EXPECT_FRAME(renderFrame(), kRed);

    // 11 paused and resumed keeps its place under 10.
    compositor->setNodeRun({{11, 0}});
    EXPECT_FRAME(renderFrame(), kRed);
    compositor->setNodeRun({{11, 1}, {12, 1}});
    EXPECT_EQ(log->count(spdlog::level::warn, "Compositor attempted to set pause/play on nonexistent nodeID 12"), 1u);
    EXPECT_FRAME(renderFrame(), kRed);

    compositor->freeNodes({10, 11});
    EXPECT_EQ(compositor->numberOfVynths(), 0);
    EXPECT_FRAME(renderFrame(), kBlack);
}

// Negative IDs take server IDs from -2 down, one per node made; a cue of an
// unknown definition names the requested ID and uses none; concurrent cues
// never share an ID.
TEST_F(CompositorTest, ServerNodeIDs) {
    ASSERT_TRUE(compositor->cue("solid", -1, {}, {}));
    EXPECT_FALSE(compositor->cue("nothere", -1, {}, {}));
    EXPECT_EQ(log->count(spdlog::level::err, "VynthDef nothere not found when building Vynth -1."), 1u);
    ASSERT_TRUE(compositor->cue("solid", -7, {}, {}));
    ASSERT_TRUE(compositor->cue("solid", 5, {}, {}));
    EXPECT_TRUE(log->contains("Vynth id -2 from def solid cueued."));
    EXPECT_TRUE(log->contains("Vynth id -3 from def solid cueued."));
    EXPECT_TRUE(log->contains("Vynth id 5 from def solid cueued."));
    EXPECT_EQ(compositor->numberOfVynths(), 3);
    compositor->freeNodes({-2, -3, 5});
    EXPECT_EQ(log->count(spdlog::level::warn, "nonexistent"), 0u);
    compositor->freeNodes({-2});
    EXPECT_EQ(log->count(spdlog::level::warn, "Compositor attempted to free nonexistent nodeID -2"), 1u);

    constexpr int kThreads = 4;
    constexpr int kCues = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int c = 0; c < kCues; ++c) {
                EXPECT_TRUE(compositor->cue("solid", -1, {}, {}));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(compositor->numberOfVynths(), kThreads * kCues);
    EXPECT_EQ(log->count(spdlog::level::info, "clobbering"), 0u);
    // The next one continues below them all.
    ASSERT_TRUE(compositor->cue("solid", -1, {}, {}));
    EXPECT_TRUE(log->contains("Vynth id " + std::to_string(-4 - kThreads * kCues) + " from def solid cueued."));
    EXPECT_FRAME(renderFrame(), kBlack);
}

// The primaries are re-recorded at the frame after a change, and only then:
// a cue, parameters of an existing node, any run request (an empty one too)
// and freeing a running node; not freeing a paused one, nor requests for
// absent nodes.
TEST_F(CompositorTest, PrimariesReRecordedOnlyAfterAChange) {
    auto rebuilds = [this] { return log->count(spdlog::level::debug, "rebuilding Compositor draw command buffer"); };
    auto rebuildsOfFrame = [&] {
        size_t before = rebuilds();
        renderFrame();
        return rebuilds() - before;
    };
    EXPECT_EQ(rebuilds(), 1u) << "create records the first primaries";
    EXPECT_EQ(rebuildsOfFrame(), 0u);
    EXPECT_EQ(rebuildsOfFrame(), 0u);

    ASSERT_TRUE(compositor->cue("solid", 1, {{"b", 1.0f}}, {}));
    EXPECT_EQ(rebuildsOfFrame(), 1u);
    std::shared_ptr<vk::CommandBuffer> primary = compositor->drawPrimary();
    EXPECT_EQ(rebuildsOfFrame(), 0u);
    EXPECT_EQ(rebuildsOfFrame(), 0u);
    EXPECT_EQ(compositor->drawPrimary(), primary);
    EXPECT_FRAME(readTarget(0), kBlue);

    compositor->setNodeParameters(1, {{"r", 1.0f}}, {{2, 0.0f}});
    EXPECT_EQ(rebuildsOfFrame(), 1u);
    EXPECT_FRAME(renderFrame(), kRed);
    compositor->setNodeParameters(99, {{"r", 1.0f}}, {});
    EXPECT_EQ(log->count(spdlog::level::warn, "Compositor attempted to set parameters on nonexistent nodeID 99"), 1u);
    EXPECT_EQ(rebuildsOfFrame(), 0u);

    compositor->setNodeRun({});
    EXPECT_EQ(rebuildsOfFrame(), 1u);

    ASSERT_TRUE(compositor->cue("solid", 2, {}, {}));
    compositor->setNodeRun({{2, 0}});
    EXPECT_EQ(rebuildsOfFrame(), 1u);
    compositor->freeNodes({2});
    EXPECT_EQ(rebuildsOfFrame(), 0u);
    EXPECT_FRAME(readTarget(0), kRed);

    compositor->freeNodes({1});
    EXPECT_EQ(rebuildsOfFrame(), 1u);
    EXPECT_FRAME(renderFrame(), kBlack);
}

// A node with a compute stage adds compute secondaries, run before the
// drawing; the compute primary exists only while such a node runs.
TEST_F(CompositorTest, ComputePrimaryFollowsComputeNodes) {
    ASSERT_TRUE(compositor->cue("computed", 1, {{"b", 1.0f}}, {}));
    EXPECT_FRAME(renderFrame(), kBlue);
    EXPECT_NE(compositor->computePrimary(), nullptr);

    ASSERT_TRUE(compositor->cue("solid", 2, {{"g", 1.0f}, {"a", 0.5f}}, {}));
    EXPECT_FRAME(renderFrame(), (Pixel{0, 128, 128, 191}));
    EXPECT_NE(compositor->computePrimary(), nullptr);

    compositor->setNodeRun({{1, 0}});
    EXPECT_FRAME(renderFrame(), kHalfGreenOverBlack);
    EXPECT_EQ(compositor->computePrimary(), nullptr);

    // A parameter change re-records the compute node alone; it shows at once.
    compositor->setNodeRun({{1, 1}});
    compositor->setNodeParameters(1, {{"r", 1.0f}, {"b", 0.0f}}, {});
    EXPECT_FRAME(renderFrame(), kHalfGreenOverRed);
}

// Definitions are filed by name: a new build of a name serves later cues
// while running nodes keep the one they were made from; freeing a name
// leaves running nodes alone and makes later cues fail.
TEST_F(CompositorTest, DefinitionsByName) {
    ASSERT_TRUE(compositor->cue("solid", 1, {{"r", 1.0f}}, {}));
    ASSERT_EQ(define(opaqueBlue("solid")), 1);
    EXPECT_FRAME(renderFrame(), kRed);
    // The new "solid" has no parameter r: a warning, and the value is dropped.
    ASSERT_TRUE(compositor->cue("solid", 2, {{"r", 1.0f}}, {}));
    EXPECT_EQ(log->count(spdlog::level::warn, "Vynth 2 failed to find parameter named r"), 1u);
    EXPECT_FRAME(renderFrame(), kBlue);

    compositor->freeVynthDefs({"solid", "ghost"});
    EXPECT_EQ(log->count(spdlog::level::warn, "unable to free VynthDef ghost, name not found."), 1u);
    EXPECT_FALSE(compositor->cue("solid", 3, {}, {}));
    compositor->freeNodes({2});
    EXPECT_FRAME(renderFrame(), kRed);
}

// Loads and frees of one name end in the order they were taken, whichever
// step of a load the other comes at, and a load that fails to build changes
// neither table. A load job reads a definition, builds and files it in the
// compositor, then registers it: here each load runs through the registry's
// entry point with the job's build step, and the other load or free runs
// where the workers and the listeners can put it: before the load, before
// its build, or between its filing and its registering. Once every load has
// ended, the registry and the table agree: a name is counted exactly when it
// can start a node, both hold the same definition, and it is what the last
// load or free taken asked for.
TEST_F(CompositorTest, LoadsAndFreesOfOneNameEndInTheOrderTheyWereTaken) {
    ASSERT_EQ(device->deviceLimits().maxPushConstantsSize, 128u) << "unbuildable() needs lavapipe's limit";
    base::DefinitionOrder& order = archetypes->vynthDefOrder();
    using Ticket = std::shared_ptr<const base::DefinitionOrder::Ticket>;
    enum class At { kBuild, kRegistering };
    struct Loaded {
        bool filed = false;
        std::shared_ptr<base::AbstractVynthDef> def;
    };
    // One load of a one-definition text under its ticket, with meanwhile run
    // just before the build or just before the registering.
    auto load = [&](const std::string& yaml, const Ticket& ticket, At at = At::kBuild,
                    const std::function<void()>& meanwhile = {}) {
        Loaded loaded;
        auto build = [&](const std::shared_ptr<const base::AbstractVynthDef>& def) {
            if (meanwhile && at == At::kBuild) {
                meanwhile();
            }
            loaded.filed = compositor->buildVynthDef(def, ticket.get());
            if (meanwhile && at == At::kRegistering) {
                meanwhile();
            }
            return loaded.filed;
        };
        const auto read = archetypes->parseFromString(yaml, ticket.get(), build);
        EXPECT_EQ(read.size(), 1u);
        loaded.def = read.empty() ? nullptr : read[0];
        return loaded;
    };
    auto freeX = [&](const Ticket& ticket) {
        archetypes->freeAbstractVynthDefs({"x"}, ticket.get());
        compositor->freeVynthDefs({"x"}, ticket.get());
    };
    auto expectGone = [&](const char* when) {
        EXPECT_FALSE(archetypes->getAbstractVynthDefNamed("x")) << when;
        EXPECT_FALSE(compositor->cue("x", 1, {}, {})) << when;
    };
    // The registry holds the load's definition, and a node of the name draws colour.
    auto expectDrawn = [&](const Loaded& loaded, Pixel colour, const char* when) {
        EXPECT_EQ(archetypes->getAbstractVynthDefNamed("x"), loaded.def) << when;
        ASSERT_TRUE(compositor->cue("x", 1, {}, {})) << when;
        EXPECT_FRAME(renderFrame(), colour);
        compositor->freeNodes({1});
    };
    auto dropped = [&] {
        return log->count(spdlog::level::info,
                          "VynthDef x built but dropped: a later load or free of that name came first.");
    };
    auto notAdded = [&] {
        return log->count(spdlog::level::info,
                          "VynthDef x not added to Archetypes: a later load or free of that name came first.");
    };

    // A free taken while a replacing load is still queued, builds, or has
    // filed but not registered: the old definition goes from both, and the
    // load leaves nothing.
    for (const At at : {At::kBuild, At::kRegistering}) {
        ASSERT_TRUE(load(opaqueBlue("x"), order.take()).filed);
        EXPECT_EQ(load(opaqueRed("x"), order.take(), at, [&] { freeX(order.take()); }).filed, at == At::kRegistering);
        expectGone(at == At::kBuild ? "free while building" : "free before registering");
    }
    {
        ASSERT_TRUE(load(opaqueBlue("x"), order.take()).filed);
        const Ticket queued = order.take();
        freeX(order.take());
        EXPECT_FALSE(load(opaqueRed("x"), queued).filed);
        expectGone("free while queued");
    }
    EXPECT_EQ(dropped(), 2u);
    EXPECT_EQ(notAdded(), 1u);

    // Two loads: the second taken ends first, wholly between the first's
    // filing and its registering, or last. The second is what both hold;
    // until it ends, the first's serves (what its completion message starts).
    {
        const Ticket first = order.take();
        const Ticket second = order.take();
        expectDrawn(load(opaqueRed("x"), first), kRed, "first ended first");
        expectDrawn(load(opaqueBlue("x"), second), kBlue, "second ended last");
    }
    {
        const Ticket first = order.take();
        const Ticket second = order.take();
        const Loaded last = load(opaqueBlue("x"), second);
        EXPECT_FALSE(load(opaqueRed("x"), first).filed);
        expectDrawn(last, kBlue, "second ended first");
    }
    {
        const Ticket first = order.take();
        const Ticket second = order.take();
        Loaded last;
        EXPECT_TRUE(load(opaqueRed("x"), first, At::kRegistering, [&] { last = load(opaqueBlue("x"), second); }).filed);
        expectDrawn(last, kBlue, "second ended while the first registered");
    }
    EXPECT_EQ(notAdded(), 2u);

    // A free taken before a load that files first leaves that load's definition.
    {
        const Ticket free = order.take();
        const Loaded loaded = load(opaqueRed("x"), order.take());
        freeX(free);
        expectDrawn(loaded, kRed, "free taken before the load");
    }

    const size_t droppedBeforeFailures = dropped();
    // A load that fails to build claims nothing: a name that held nothing
    // stays unknown, one that held a definition keeps it in both tables, a
    // good load taken before or after it is not undone, and a free taken
    // before it still frees the name.
    {
        const Loaded failed = load(unbuildable("w"), order.take());
        EXPECT_FALSE(failed.filed);
        EXPECT_FALSE(archetypes->getAbstractVynthDefNamed("w"));
        EXPECT_FALSE(compositor->cue("w", 1, {}, {}));
    }
    {
        const Loaded kept = load(opaqueBlue("x"), order.take());
        EXPECT_FALSE(load(unbuildable("x"), order.take()).filed);
        expectDrawn(kept, kBlue, "a failing replacement");
    }
    for (const bool goodEndsFirst : {true, false}) {
        const Ticket good = order.take();
        const Ticket failing = order.take();
        Loaded kept;
        if (goodEndsFirst) {
            kept = load(opaqueRed("x"), good);
            EXPECT_FALSE(load(unbuildable("x"), failing).filed);
        } else {
            EXPECT_FALSE(load(unbuildable("x"), failing).filed);
            kept = load(opaqueRed("x"), good);
        }
        EXPECT_TRUE(kept.filed);
        expectDrawn(kept, kRed, goodEndsFirst ? "failing load taken after, ending last" : "failing load ending first");
    }
    {
        const Ticket failing = order.take();
        const Ticket good = order.take();
        Loaded kept;
        EXPECT_FALSE(
            load(unbuildable("x"), failing, At::kRegistering, [&] { kept = load(opaqueBlue("x"), good); }).filed);
        EXPECT_TRUE(kept.filed);
        expectDrawn(kept, kBlue, "failing load overtaken");
    }
    for (const bool freeFirst : {true, false}) {
        ASSERT_TRUE(load(opaqueBlue("x"), order.take()).filed);
        if (freeFirst) {
            freeX(order.take());
            EXPECT_FALSE(load(unbuildable("x"), order.take()).filed);
        } else {
            const Ticket failing = order.take();
            freeX(order.take());
            EXPECT_FALSE(load(unbuildable("x"), failing).filed);
        }
        expectGone(freeFirst ? "free taken before a failing load" : "free taken while a failing load is queued");
    }
    EXPECT_EQ(log->count(spdlog::level::err, "VynthDef x has 33 parameters"), 6u);
    EXPECT_EQ(dropped(), droppedBeforeFailures) << "a failing load claims nothing";
    EXPECT_EQ(log->count(spdlog::level::warn, ""), 0u);
}

// lavapipe frees a destroyed pipeline only at its queue's next submission,
// which in snapshot mode may be long in coming: whoever lets go of a
// definition last (a build that replaces it, a free, the node made from it,
// the frames that drew that node) wakes the frame loop for a submission,
// once per definition destroyed and never for one still held.
TEST_F(CompositorTest, DefinitionsLetGoWakeTheFrameLoopForASubmission) {
    const std::string blue = opaqueBlue("blue");
    std::atomic<int> wakeups{0};
    compositor->stageManager()->setWakeupCallback([&wakeups] { ++wakeups; });

    ASSERT_EQ(define(blue), 1);
    EXPECT_EQ(wakeups.load(), 0);
    ASSERT_EQ(define(blue), 1);
    EXPECT_EQ(wakeups.load(), 1) << "replaced";
    ASSERT_TRUE(compositor->cue("blue", 1, {}, {}));
    ASSERT_EQ(define(blue), 1);
    EXPECT_EQ(wakeups.load(), 1) << "replaced, but node 1 holds it";
    compositor->freeVynthDefs({"blue"});
    EXPECT_EQ(wakeups.load(), 2) << "freed";
    compositor->freeNodes({1});
    EXPECT_EQ(wakeups.load(), 3) << "its node freed";

    // A node that was drawn is kept by the frames that drew it until their
    // images are drawn again.
    ASSERT_EQ(define(blue), 1);
    ASSERT_TRUE(compositor->cue("blue", 2, {}, {}));
    EXPECT_FRAME(renderFrame(), kBlue);
    compositor->freeVynthDefs({"blue"});
    compositor->freeNodes({2});
    EXPECT_EQ(wakeups.load(), 3);
    for (uint64_t i = 0; i < kImages; ++i) {
        EXPECT_FRAME(renderFrame(), kBlack);
    }
    EXPECT_EQ(wakeups.load(), 4) << "its frames drawn again";
    compositor->stageManager()->setWakeupCallback([] {});
}

// Whatever lets go of a node (a free, a cue under its ID, destroy) does so
// after the node lock is released: a node may hold the last reference to
// its definition, whose destruction calls the wake-up callback, and that
// callback may take the node lock. Here it asks another thread for the node
// count, which needs that lock, and waits two seconds for the answer.
TEST_F(CompositorTest, NodesAreLetGoAfterTheNodeLock) {
    int wakeups = 0;
    int blocked = 0;
    std::vector<std::thread> askers;
    compositor->stageManager()->setWakeupCallback([&] {
        ++wakeups;
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> answer = answered->get_future();
        askers.emplace_back([nodes = compositor, answered] {
            nodes->numberOfVynths();
            answered->set_value();
        });
        blocked += answer.wait_for(2s) == std::future_status::ready ? 0 : 1;
    });
    // Node nodeID of a definition that only the node holds.
    auto nodeAlone = [&](const std::string& name, int32_t nodeID) {
        ASSERT_EQ(define(opaqueBlue(name)), 1);
        ASSERT_TRUE(compositor->cue(name, nodeID, {}, {}));
        compositor->freeVynthDefs({name});
    };

    nodeAlone("freed", 1);
    compositor->freeNodes({1});
    EXPECT_EQ(wakeups, 1) << "n_free";
    nodeAlone("clobbered", 2);
    nodeAlone("clobbering", 2);
    EXPECT_EQ(wakeups, 2) << "s_new under the same ID";
    compositor->destroy();
    EXPECT_EQ(wakeups, 3) << "destroy";
    for (std::thread& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(blocked, 0);
    compositor->stageManager()->setWakeupCallback([] {});
}

// Names that put "__" into the generated identifiers, which GLSL only
// reserves: the definition builds (the compiler's warnings are logged as
// such), and its parameters, set by name, drive the node.
TEST_F(CompositorTest, DoubleUnderscoreNamesBuildAndDriveTheNode) {
    ASSERT_EQ(define(R"(
name: _tint_
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: r__ed, defaultValue: 0.0}, {name: __, defaultValue: 0.0}]
vgens:
  - {className: Rgba, rate: pixel, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: parameter, dimension: 1, index: 1}, {type: constant, dimension: 1, value: 0.0},
     {type: constant, dimension: 1, value: 1.0}], outputs: [{dimension: 4}]}
)"),
              1);
    EXPECT_GE(log->count(spdlog::level::warn, "shaderc compiled but returned some warnings for source _tint_"), 1u);
    ASSERT_TRUE(compositor->cue("_tint_", 1, {{"r__ed", 1.0f}}, {}));
    EXPECT_FRAME(renderFrame(), kRed);
    compositor->setNodeParameters(1, {{"__", 1.0f}}, {});
    EXPECT_FRAME(renderFrame(), (Pixel{255, 255, 0, 255}));
    EXPECT_EQ(log->count(spdlog::level::warn, "Vynth 1 failed to find parameter"), 0u);
}

// destroy releases everything once, before create too; calling it again, or
// the destructor after it, does nothing more (the fixture checks that no GPU
// object or allocation is left).
TEST_F(CompositorTest, DestroyIsSafeTwiceAndBeforeCreate) {
    {
        Compositor unused(device, framebuffer->canvas());
        unused.destroy();
        unused.destroy();
    }
    ASSERT_TRUE(compositor->cue("computed", 1, {{"r", 1.0f}}, {}));
    ASSERT_TRUE(compositor->cue("picture", 2, {}, {}));
    EXPECT_FRAME(renderFrame(), kRed);
    compositor->destroy();
    compositor->destroy();
    int32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_FALSE(compositor->queryImage(1, size, width, height));
    EXPECT_EQ(compositor->numberOfVynths(), 0);
}

// An image staged through the compositor is uploaded when the frame thread
// submits the pending transfers, filed on the staging thread, reported by
// queryImage and sampled by nodes that select it; an ID with no image
// samples the transparent empty image, there from create on.
TEST_F(CompositorTest, StagedImageIsFiledQueriedAndSampled) {
    ASSERT_NE(compositor->imageMap()->emptyImage(), nullptr) << "the empty image is filed before create returns";
    int32_t size = 0;
    int32_t width = -1;
    int32_t height = -1;
    EXPECT_FALSE(compositor->queryImage(7, size, width, height));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, -1);

    // Image 42 does not exist: the node samples the empty image over black.
    ASSERT_TRUE(compositor->cue("picture", 2, {{"image", 42.0f}}, {}));
    EXPECT_FRAME(renderFrame(), kBlack);

    const Pixel kGreen = {0, 255, 0, 255};
    const Pixel kWhite = {255, 255, 255, 255};
    std::atomic<int> completions{0};
    compositor->stageImage(7, 2, 2, pixelBuffer({kRed, kGreen, kBlue, kWhite}), [&] { ++completions; });
    renderFrame();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (completions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(completions.load(), 1);
    EXPECT_TRUE(log->contains("Compositor finished staging image id 7"));
    ASSERT_TRUE(compositor->queryImage(7, size, width, height));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 2);
    EXPECT_GE(size, 16);

    compositor->setNodeParameters(2, {{"image", 7.0f}}, {});
    std::vector<Pixel> frame = renderFrame();
    EXPECT_EQ(frame.front(), kRed);
    EXPECT_EQ(frame[kWidth - 1], kGreen);
    EXPECT_EQ(frame[(kHeight - 1) * kWidth], kBlue);
    EXPECT_EQ(frame.back(), kWhite);

    // Staged again under its ID: the new image replaces the old one in the
    // table once its upload has completed.
    compositor->stageImage(7, 4, 2, pixelBuffer(std::vector<Pixel>(8, kWhite)), [&] { ++completions; });
    renderFrame();
    deadline = std::chrono::steady_clock::now() + 5s;
    while (completions.load() == 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(completions.load(), 2);
    ASSERT_TRUE(compositor->queryImage(7, size, width, height));
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 2);
    completions = 1;

    // Refused before any upload: the completion runs at once, nothing is filed.
    compositor->stageImage(8, 0, 2, pixelBuffer({kRed}), [&] { ++completions; });
    EXPECT_EQ(completions.load(), 2);
    EXPECT_EQ(log->count(spdlog::level::err, "Compositor failed to create staging target image 8."), 1u);
    // A buffer smaller than the image would be read past its end.
    compositor->stageImage(9, 4, 4, pixelBuffer({kRed}), [&] { ++completions; });
    EXPECT_EQ(completions.load(), 3);
    EXPECT_FALSE(compositor->queryImage(8, size, width, height));
    EXPECT_FALSE(compositor->queryImage(9, size, width, height));
}

// The audio input is filed as an image (replacing an image buffer of its ID),
// readable and silent from its first frame, and each frame stages the newest
// input into it.
TEST_F(CompositorTest, AudioIngressFeedsItsImage) {
    std::atomic<int> completions{0};
    compositor->stageImage(1, 1, 1, pixelBuffer({kRed}), [&] { ++completions; });
    renderFrame();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (completions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(completions.load(), 1);

    auto ingress = std::make_shared<audio::Ingress>(2, 48000);
    ASSERT_TRUE(ingress->create());
    ASSERT_TRUE(compositor->addAudioIngress(ingress, 1));
    int32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_TRUE(compositor->queryImage(1, size, width, height));
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 1);

    ASSERT_TRUE(compositor->cue("scope", 1, {}, {}));
    EXPECT_FRAME(renderFrame(), kBlack);

    std::vector<float> samples;
    for (int frame = 0; frame < 1000; ++frame) {
        samples.push_back(0.25f);
        samples.push_back(0.75f);
    }
    ingress->ingestSamples(samples.data(), 1000);
    renderFrame();  // stages the audio; the upload is submitted after the frame
    EXPECT_FRAME(renderFrame(), (Pixel{64, 191, 0, 255}));

    // A later image read into ID 1 takes the audio image's place in the table;
    // the node made before keeps sampling the audio image it bound.
    completions = 0;
    compositor->stageImage(1, 2, 2, pixelBuffer(std::vector<Pixel>(4, kRed)), [&] { ++completions; });
    renderFrame();
    deadline = std::chrono::steady_clock::now() + 5s;
    while (completions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(completions.load(), 1);
    ASSERT_TRUE(compositor->queryImage(1, size, width, height));
    EXPECT_EQ(width, 2);
    ingress->ingestSamples(samples.data(), 1000);
    EXPECT_FRAME(renderFrame(), (Pixel{64, 191, 0, 255}));
}

// Audio for real: a JACK server with the dummy driver, the server's input
// client "VynaluxSynth" fed constants by a peer, and those values drawn by a
// node that samples the audio image.
TEST_F(CompositorTest, JackInputReachesTheNodes) {
    vyn::test::JackServer server;
    ASSERT_TRUE(server.start()) << server.log();
    audio::PortAudio audio(2, 0);
    ASSERT_TRUE(audio.create());
    ASSERT_NE(audio.ingress(), nullptr);
    ASSERT_TRUE(compositor->addAudioIngress(audio.ingress(), 1));
    ASSERT_TRUE(compositor->cue("scope", -1, {}, {}));

    vyn::test::JackPeer feeder("feeder", {0.25f, 0.75f}, 0.0f);
    ASSERT_TRUE(feeder.open());
    ASSERT_TRUE(feeder.connectOutputsTo("VynaluxSynth"));
    bool arrived = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        arrived = allNear(renderFrame(), Pixel{64, 191, 0, 255});
        std::this_thread::sleep_for(16ms);
    }
    EXPECT_TRUE(arrived);
    feeder.close();
    audio.destroy();
}

// The bundled oscilloscope reads each audio frame as it was staged, with no
// neighbour blended in: an input as wide as the canvas whose channels swing
// between two heights from one frame to the next draws each column's green
// (first channel) and magenta (second) points at exactly those heights.
// Blended neighbours would pull both traces to the middle.
TEST_F(CompositorTest, BundledScopeReadsEachAudioFrameUnblended) {
    const std::filesystem::path root(VYN_SOURCE_DIR);
    for (const auto& entry : std::filesystem::directory_iterator(root / "vgens")) {
        ASSERT_GT(archetypes->loadAbstractVGensFromFile(entry.path().string()), 0) << entry.path().string();
    }
    for (const auto& def : archetypes->loadFromFile((root / "vynthdefs" / "audioScope.yaml").string())) {
        ASSERT_TRUE(compositor->buildVynthDef(def));
    }
    // One stage is a sixtieth of a second: this rate stages kWidth frames.
    auto ingress = std::make_shared<audio::Ingress>(2, int(kWidth) * 60);
    ASSERT_TRUE(ingress->create());
    ASSERT_TRUE(compositor->addAudioIngress(ingress, 1));
    ASSERT_TRUE(compositor->cue("audioScope", 1, {}, {}));

    // Heights of rows 2 and kHeight - 3 at their centres: 1 at the top edge,
    // -1 at the bottom one.
    const float high = 1.0f - 2.0f * 2.5f / kHeight;
    std::vector<float> samples;
    for (uint32_t frame = 0; frame < 2 * kWidth; ++frame) {
        const float first = frame % 2 ? high : -high;
        samples.push_back(first);
        samples.push_back(-first);
    }
    ingress->ingestSamples(samples.data(), 2 * kWidth);
    renderFrame();  // stages the older of the two stages
    const std::vector<Pixel> shown = renderFrame();
    ASSERT_EQ(shown.size(), size_t(kWidth) * kHeight);
    size_t wrong = 0;
    std::string first;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t greenRow = x % 2 ? 2 : kHeight - 3;
            const uint32_t magentaRow = kHeight - 1 - greenRow;
            const Pixel expected = y == greenRow ? vyn::test::kGreen : y == magentaRow ? vyn::test::kMagenta : kBlack;
            const Pixel& pixel = shown[y * kWidth + x];
            bool near = true;
            for (int c = 0; c < 4; ++c) {
                near = near && std::abs(int(pixel[c]) - int(expected[c])) <= 1;
            }
            if (!near && wrong++ == 0) {
                first = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + vyn::test::describe(pixel) +
                        ", expected " + vyn::test::describe(expected);
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << first;
}

}  // namespace
}  // namespace vyn::comp::test
