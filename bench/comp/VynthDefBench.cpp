// Building a GPU VynthDef (shader compiles and pipelines) runs on every
// definition load; creating a Vynth (buffers, descriptor sets, the first
// recording) runs on every /vyn_s_new, on an OSC thread. Both bound how fast
// a client can load definitions and start nodes; they are timed apart.
//
// Runs on the first device whose name starts with "llvmpipe" (else the first
// device), without validation, over a 3-image 800x600 offscreen target.

#include "BenchGpu.h"

#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/ImageMap.h"
#include "comp/SamplerFactory.h"
#include "comp/ShaderCompiler.h"
#include "comp/Vynth.h"
#include "comp/VynthDef.h"
#include "vk/CommandPool.h"
#include "vk/Device.h"
#include "vk/Framebuffer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace vyn::comp {
namespace {

const char* const kVGens = R"(
name: Seconds
rates: [frame, shape, pixel]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = @time;"
---
name: Wave
rates: [frame, shape, pixel]
inputs: [freq, phase]
outputs: [out]
dimensions: [{inputs: 1, outputs: 1}]
shader: "@out = 0.5 + 0.5 * sin(@freq * @phase * 2.0 * @pi);"
---
name: Place
rates: [shape, pixel]
outputs: [out]
dimensions: [{outputs: 2}]
shader: "@out = @vNormPos;"
---
name: Ring
rates: [pixel]
inputs: [pos, radius, hue]
outputs: [out]
dimensions: [{inputs: [2, 1, 1], outputs: 4}]
shader: "@out = vec4(vec3(@hue, 1.0 - @hue, 0.5) * smoothstep(0.02, 0.0, abs(length(@pos) - @radius)), 1.0);"
)";

// Frame-rate waves from parameters and time, a shape-rate position and a
// pixel-rate ring: all three stages, a uniform block and push constants.
const char* const kDefinition = R"(
name: rings
shape: {name: Quad, widthEdges: 8, heightEdges: 8}
parameters: [{name: freq, defaultValue: 0.5}, {name: size, defaultValue: 0.6}]
vgens:
  - {className: Seconds, rate: frame, outputs: [{dimension: 1}]}
  - {className: Wave, rate: frame, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 1}], outputs: [{dimension: 1}]}
  - {className: Place, rate: shape, outputs: [{dimension: 2}]}
  - {className: Ring, rate: pixel, inputs: [{type: vgen, vgenIndex: 2, outputIndex: 0, dimension: 2},
     {type: parameter, dimension: 1, index: 1}, {type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 1}],
     outputs: [{dimension: 4}]}
)";

// One device, target and definition for the whole run.
struct Setup : bench::BenchGpu {
    std::unique_ptr<vk::Framebuffer> framebuffer;
    std::shared_ptr<vk::CommandPool> computePool;
    std::shared_ptr<vk::CommandPool> drawPool;
    std::shared_ptr<SamplerFactory> samplerFactory;
    std::shared_ptr<ImageMap> imageMap;
    ShaderCompiler compiler;
    std::shared_ptr<const base::AbstractVynthDef> abstractVynthDef;

    bool create() {
        bench::silenceLogging();
        if (!BenchGpu::create()) {
            return false;
        }
        framebuffer = std::make_unique<vk::Framebuffer>(device);
        computePool = std::make_shared<vk::CommandPool>(device);
        drawPool = std::make_shared<vk::CommandPool>(device);
        samplerFactory = std::make_shared<SamplerFactory>(device);
        imageMap = std::make_shared<ImageMap>();
        base::Archetypes archetypes;
        if (!framebuffer->create(800, 600, 3) || !computePool->create() || !drawPool->create() ||
            !compiler.loadCompiler() || archetypes.parseAbstractVGensFromString(kVGens) != 4) {
            return false;
        }
        auto defs = archetypes.parseFromString(kDefinition);
        if (defs.size() != 1) {
            return false;
        }
        abstractVynthDef = defs.front();
        return true;
    }

    std::shared_ptr<VynthDef> build() {
        auto def = std::make_shared<VynthDef>(device, framebuffer->canvas(), computePool, drawPool, samplerFactory,
                                              abstractVynthDef);
        return def->build(compiler) ? def : nullptr;
    }
};

Setup* setup() {
    return bench::sharedSetup<Setup>();
}

void BM_BuildVynthDef(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    for (auto _ : state) {
        std::shared_ptr<VynthDef> def = setup()->build();
        if (!def) {
            state.SkipWithError("VynthDef build failed");
            return;
        }
        benchmark::DoNotOptimize(def.get());
    }
}
BENCHMARK(BM_BuildVynthDef)->Unit(benchmark::kMillisecond);

void BM_CreateVynth(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    std::shared_ptr<VynthDef> def = setup()->build();
    if (!def) {
        state.SkipWithError("VynthDef build failed");
        return;
    }
    int nodeID = 0;
    for (auto _ : state) {
        auto vynth = std::make_shared<Vynth>(setup()->device, nodeID++, def, setup()->imageMap);
        if (!vynth->create()) {
            state.SkipWithError("Vynth create failed");
            return;
        }
        vynth->releaseCommandBuffers();
    }
}
BENCHMARK(BM_CreateVynth)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vyn::comp
