// Cost of one passive drain scan over an epoch's counter ticks (it runs once per
// evaluated epoch on the estimator thread). Target: a 10 s epoch of 1 ms ticks
// scanned in a few milliseconds.
#include "lineest/analysis/buffer_depth.h"

#include <benchmark/benchmark.h>

namespace {

std::vector<lineest::CounterTick> epoch(int ticks) {
  std::vector<lineest::CounterTick> v;
  for (int i = 0; i < ticks; ++i) {
    std::int64_t bytes = 12'500 + (i % 2 == 0 ? -500 : 500);
    if (i % 2000 >= 1000 && i % 2000 < 1100) bytes = 6'250;   // a fill
    if (i % 2000 >= 1100 && i % 2000 < 1150) bytes = 25'000;  // and its drain
    v.push_back({static_cast<std::int64_t>(i) * 1'000'000, bytes});
  }
  return v;
}

void BM_PassiveDrainScan(benchmark::State& state) {
  const auto ticks = epoch(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(lineest::analyze_passive_drain(ticks, 0));
}
BENCHMARK(BM_PassiveDrainScan)->Arg(1500)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
