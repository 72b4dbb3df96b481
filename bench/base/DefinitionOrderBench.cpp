// The order of VynthDef loads and frees sits inside the tables' locks: every
// claim and every prune holds up a lookup in the registry or the compositor.
// These time a claim while the record grows behind a load that waits, and
// the prune when the oldest ticket ends while most of the record must stay.

#include "base/DefinitionOrder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyn::base {
namespace {

using Table = DefinitionOrder::Table;

// A free of a new name in both tables while one load waits in the queue:
// each claim is recorded.
void BM_FreeClaimsBehindAWaitingLoad(benchmark::State& state) {
    auto order = std::make_shared<DefinitionOrder>();
    const auto waiting = order->take();
    int64_t name = 0;
    for (auto _ : state) {
        const auto free = order->take();
        const std::string freed = std::to_string(name++);
        benchmark::DoNotOptimize(free->claim(Table::kRegistry, freed));
        benchmark::DoNotOptimize(free->claim(Table::kCompositor, freed));
    }
    state.counters["recorded"] = static_cast<double>(order->recordedNames());
}
BENCHMARK(BM_FreeClaimsBehindAWaitingLoad);

// range(0) names freed behind as many loads as there are iterations; each
// iteration ends the oldest load, and the next one keeps the whole record.
constexpr int64_t kPrunes = 200;

void BM_OldestLoadEndsBeforeALongRecord(benchmark::State& state) {
    auto order = std::make_shared<DefinitionOrder>();
    std::vector<std::shared_ptr<const DefinitionOrder::Ticket>> loads;
    for (int64_t i = 0; i <= kPrunes; ++i) {
        loads.push_back(order->take());
    }
    for (int64_t name = 0; name < state.range(0); ++name) {
        const auto free = order->take();
        free->claim(Table::kCompositor, std::to_string(name));
    }
    size_t next = 0;
    for (auto _ : state) {
        loads[next++].reset();
    }
    state.counters["recorded"] = static_cast<double>(order->recordedNames());
}
BENCHMARK(BM_OldestLoadEndsBeforeALongRecord)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(kPrunes);

}  // namespace
}  // namespace vyn::base
