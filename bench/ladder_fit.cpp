// Cost of the robust ladder fits: a Theil-Sen line is quadratic and the one-knee
// fit cubic in the number of points. Target: a 40-rung ladder analysed (line,
// span and knee fits) well under 1 ms.
#include "lineest/analysis/first_byte_fit.h"

#include <benchmark/benchmark.h>

namespace {

lineest::FirstByteLadder make_ladder(int rungs) {
  lineest::FirstByteLadder l;
  l.tx_Bps = 1.25e6;
  for (int k = 1; k <= rungs; ++k) {
    const double x = 100.0 * k;
    const double knee = 50.0 * rungs;
    const double y = x <= knee ? 300 + x : 300 + knee + 1.4 * (x - knee);
    l.rungs.push_back({x, y + (k % 3) * 2.0, 0.1 * x + (k % 2)});
  }
  return l;
}

void BM_FirstByteLadder(benchmark::State& state) {
  const auto l = make_ladder(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(lineest::analyze_first_byte_ladder(l));
}
BENCHMARK(BM_FirstByteLadder)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
