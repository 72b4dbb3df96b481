// The VGen library is read and every template prepared on start-up, before
// any VynthDef can load; these time that read and the template scan in it.

#include "base/AbstractVGen.h"
#include "base/Archetypes.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vyn::base {
namespace {

// Drops every log line for the lifetime of one benchmark.
class QuietLog {
public:
    QuietLog() : previous(spdlog::default_logger()) {
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("vyn_logger", std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
    ~QuietLog() { spdlog::set_default_logger(previous); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    std::shared_ptr<spdlog::logger> previous;
};

// Every file of the bundled VGen directory into a fresh registry, as start-up
// reads them.
void BM_LoadBundledVGens(benchmark::State& state) {
    QuietLog quiet;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VYN_SOURCE_DIR) / "vgens")) {
        files.push_back(entry.path().string());
    }
    int registered = 0;
    for (auto _ : state) {
        Archetypes archetypes;
        registered = 0;
        for (const std::string& file : files) {
            registered += archetypes.loadAbstractVGensFromFile(file);
        }
        benchmark::DoNotOptimize(registered);
    }
    state.counters["templates"] = registered;
}
BENCHMARK(BM_LoadBundledVGens)->Unit(benchmark::kMicrosecond);

// The template scan alone, on a long text: about 4 KB with 400 at-sign names
// of inputs, outputs and intrinsics.
void BM_PrepareLongTemplate(benchmark::State& state) {
    QuietLog quiet;
    std::string shader;
    for (int i = 0; i < 100; ++i) {
        shader += "@out += @amount * sin(@time * @pi) + @@phase_x; // note\n";
    }
    for (auto _ : state) {
        AbstractVGen vgen("Long", 7, false, {"amount", "phase_x"}, {"out"}, {}, {}, shader);
        if (!vgen.prepareTemplate()) {
            state.SkipWithError("prepareTemplate failed");
            break;
        }
        benchmark::DoNotOptimize(vgen.parameters().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(shader.size()));
}
BENCHMARK(BM_PrepareLongTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vyn::base
