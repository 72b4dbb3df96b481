// buildShaders runs on every definition load (on a job-runner worker), so its
// cost bounds how fast a client can load or reload definitions.

#include "base/AbstractVGen.h"
#include "base/AbstractVynthDef.h"
#include "base/Quad.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace vyn::base {
namespace {

std::shared_ptr<AbstractVGen> makeTemplate(const std::string& name, int32_t rates, bool isSampler,
    std::vector<std::string> inputs, const std::string& shader) {
    auto vgen = std::make_shared<AbstractVGen>(name, rates, isSampler, std::move(inputs),
        std::vector<std::string>{"out"}, std::vector<std::vector<int>>{}, std::vector<std::vector<int>>{}, shader);
    vgen->prepareTemplate();
    return vgen;
}

// Ten VGens over all three stages: frame-rate time, a shape-rate varying,
// normalized and texture positions, two fixed images and one chosen by a
// parameter, parameters and constants.
std::vector<VGen> tenVGens() {
    auto time = makeTemplate("Time", 7, false, {}, "@out = sin(@time * 2.0 * @pi);");
    auto texPos = makeTemplate("TexPos", 6, false, {}, "@out = @vTexPos;");
    auto wobble = makeTemplate("Wobble", 6, false, {"amount", "phase"}, "@out = @vNormPos * (1.0 + @amount * @phase);");
    auto sample = makeTemplate("Sample", 7, true, {"pos"}, "@out = texture(@sampler, @pos);");
    auto mix = makeTemplate("Mix", 7, false, {"a", "b", "t"}, "@out = mix(@a, @b, @t);");
    auto offset = makeTemplate("Offset", 7, false, {"pos", "by"}, "@out = @pos + vec2(@by, -@by);");

    std::vector<VGen> vgens;
    VGen v0(time, Rate::kFrame);  // 0
    v0.addOutput(1);
    vgens.push_back(v0);
    VGen v1(wobble, Rate::kShape);  // 1
    v1.addParameterInput(0);
    v1.addVGenInput(0, 0, 1);
    v1.addOutput(2);
    vgens.push_back(v1);
    VGen v2(texPos, Rate::kPixel);  // 2
    v2.addOutput(2);
    vgens.push_back(v2);
    VGen v3(offset, Rate::kPixel);  // 3
    v3.addVGenInput(2, 0, 2);
    v3.addConstantInput(-0.125f);
    v3.addOutput(2);
    vgens.push_back(v3);
    const std::pair<int32_t, VGen::InputType> images[] = {
        {2, VGen::InputType::kConstant}, {5, VGen::InputType::kConstant}, {1, VGen::InputType::kParameter}};
    for (const auto& [image, type] : images) {  // 4, 5, 6
        VGen s(sample, Rate::kPixel);
        AbstractSampler key;
        key.setAddressModeU(AbstractSampler::AddressMode::kRepeat);
        s.setSamplerParameters(image, type, key);
        s.addVGenInput(3, 0, 2);
        s.addOutput(4);
        vgens.push_back(s);
    }
    VGen v7(mix, Rate::kPixel);  // 7
    v7.addVGenInput(4, 0, 4);
    v7.addVGenInput(5, 0, 4);
    v7.addVGenInput(0, 0, 1);
    v7.addOutput(4);
    vgens.push_back(v7);
    VGen v8(offset, Rate::kPixel);  // 8
    v8.addVGenInput(1, 0, 2);
    v8.addConstantInput(1.0f);
    v8.addOutput(2);
    vgens.push_back(v8);
    VGen v9(mix, Rate::kPixel);  // 9
    v9.addVGenInput(7, 0, 4);
    v9.addVGenInput(6, 0, 4);
    v9.addParameterInput(0);
    v9.addOutput(4);
    vgens.push_back(v9);
    return vgens;
}

void BM_BuildShadersTenVGens(benchmark::State& state) {
    // Shader texts are logged at info on every build; the logger formats them
    // whatever the console level, so keep the formatting and drop the output.
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("vyn_logger", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);

    const std::vector<VGen> vgens = tenVGens();
    const std::vector<Parameter> parameters = {Parameter("amount", 0.5f), Parameter("image", 1.0f)};
    for (auto _ : state) {
        AbstractVynthDef def("bench", std::make_unique<Quad>(16, 16), RenderOptions(), parameters, vgens);
        if (!def.buildShaders()) {
            state.SkipWithError("buildShaders failed");
            break;
        }
        benchmark::DoNotOptimize(def.fragmentShader().data());
    }
    spdlog::set_default_logger(previous);
}
BENCHMARK(BM_BuildShadersTenVGens)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vyn::base
