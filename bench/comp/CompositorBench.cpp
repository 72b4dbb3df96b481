// Compositor::prepareFrame runs once per frame on the frame thread, under the
// node lock that every OSC node command also takes: its CPU time bounds the
// frame rate and how long control requests wait. Timed with 1, 10 and 100
// running Vynths, with no change between frames (the common case: a uniform
// write per node, no recording) and with one node's parameter changed every
// frame (that node re-records its secondaries, then the primaries are
// re-recorded).
//
// Runs on the first device whose name starts with "llvmpipe" (else the first
// device), without validation, over a 3-image 800x600 offscreen target.
// Nothing is submitted: only the CPU side of the frame is timed.

#include "BenchGpu.h"

#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "vk/Device.h"
#include "vk/Framebuffer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace vyn::comp {
namespace {

const char* const kVGens = R"(
name: Seconds
rates: [frame, shape, pixel]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = @time;"
---
name: Glow
rates: [pixel]
inputs: [level, phase]
outputs: [out]
dimensions: [{inputs: 1, outputs: 4}]
shader: "@out = vec4(@level, 0.5 + 0.5 * sin(@phase), 0.0, 0.1);"
)";

// A time uniform (written every frame) and one parameter (a push constant).
const char* const kDefinition = R"(
name: glow
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: level, defaultValue: 0.5}]
vgens:
  - {className: Seconds, rate: pixel, outputs: [{dimension: 1}]}
  - {className: Glow, rate: pixel, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 1}], outputs: [{dimension: 4}]}
)";

constexpr uint64_t kImages = 3;

// One device, target and compositor for the whole run.
struct Setup : bench::BenchGpu {
    std::unique_ptr<vk::Framebuffer> framebuffer;
    std::shared_ptr<Compositor> compositor;

    bool create() {
        bench::silenceLogging();
        if (!BenchGpu::create()) {
            return false;
        }
        framebuffer = std::make_unique<vk::Framebuffer>(device);
        if (!framebuffer->create(800, 600, kImages)) {
            return false;
        }
        compositor = std::make_shared<Compositor>(device, framebuffer->canvas());
        base::Archetypes archetypes;
        if (!compositor->create() || archetypes.parseAbstractVGensFromString(kVGens) != 2) {
            return false;
        }
        auto defs = archetypes.parseFromString(kDefinition);
        return defs.size() == 1 && compositor->buildVynthDef(defs.front());
    }

    // Exactly count nodes, IDs 0 to count - 1, all prepared once so that only
    // steady-state frames are timed.
    bool nodes(int count) {
        std::vector<int32_t> all;
        for (int32_t id = 0; id < 1000; ++id) {
            all.push_back(id);
        }
        compositor->freeNodes(all);
        for (int32_t id = 0; id < count; ++id) {
            if (!compositor->cue("glow", id, {}, {})) {
                return false;
            }
        }
        for (uint32_t i = 0; i < kImages; ++i) {
            compositor->prepareFrame(i, 0.0);
        }
        return true;
    }
};

Setup* setup() {
    return bench::sharedSetup<Setup>();
}

void BM_PrepareFrameUnchanged(benchmark::State& state) {
    if (!setup() || !setup()->nodes(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no Vulkan device or no nodes");
        return;
    }
    Compositor& compositor = *setup()->compositor;
    uint64_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(compositor.prepareFrame(static_cast<uint32_t>(frame % kImages), frame / 60.0));
        ++frame;
    }
    state.SetItemsProcessed(static_cast<int64_t>(frame));
}
BENCHMARK(BM_PrepareFrameUnchanged)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_PrepareFrameParameterChange(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!setup() || !setup()->nodes(count)) {
        state.SkipWithError("no Vulkan device or no nodes");
        return;
    }
    Compositor& compositor = *setup()->compositor;
    uint64_t frame = 0;
    for (auto _ : state) {
        // As an OSC thread would between two frames: one node's parameter.
        compositor.setNodeParameters(static_cast<int32_t>(frame % static_cast<uint64_t>(count)),
                                     {{"level", static_cast<float>(frame % 100) / 100.0f}}, {});
        benchmark::DoNotOptimize(compositor.prepareFrame(static_cast<uint32_t>(frame % kImages), frame / 60.0));
        ++frame;
    }
    state.SetItemsProcessed(static_cast<int64_t>(frame));
}
BENCHMARK(BM_PrepareFrameParameterChange)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vyn::comp
