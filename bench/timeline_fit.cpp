// Cost of the flood-marker analysis, whose hinge fit and knee check are cubic in
// the number of kept markers. A run sends at most a few hundred markers; the
// analysis thins a longer series to its point cap first. Target: the worst case
// (every marker answered, a long ramp, any count) well under one second.
#include "lineest/deepcal/timeline_analysis.h"

#include <algorithm>
#include <cmath>

#include <benchmark/benchmark.h>

namespace {

lineest::TimelineAnalysisInput shaper_run(int n) {
  const double c = 12.5e6;
  const double f = 1.2 * c;
  lineest::TimelineAnalysisInput in;
  in.flood_bps = f;
  in.flood_r2 = 0.9999;
  in.injected_bps = f;
  in.base_ms = 10;
  in.disp_ms = 0.1;
  in.te_budget_per_s = 500;
  in.ref_bps = c;
  const double spacing_ms = 4;
  const double bytes_end = f * n * spacing_ms / 1000;
  for (int i = 0; i < n; ++i) {
    lineest::TimelineMarker m;
    m.t_send_ms = i * spacing_ms;
    m.bytes_at_send = f * (m.t_send_ms + spacing_ms) / 1000;
    const double q = std::min(0.4 * bytes_end, std::max(0.0, m.bytes_at_send - 0.1 * bytes_end)) * (1 / c - 1 / f) * 1000;
    m.t_answer_ms = m.t_send_ms + 10 + 0.02 * std::sin(i * 1.7) + q;
    m.answered = true;
    in.markers.push_back(m);
  }
  return in;
}

void BM_FloodMarkerAnalysis(benchmark::State& state) {
  const auto in = shaper_run(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(lineest::analyze_flood_markers(in));
}
BENCHMARK(BM_FloodMarkerAnalysis)->Arg(60)->Arg(120)->Arg(240)->Arg(400)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_HingeFitUncapped(benchmark::State& state) {
  const auto in = shaper_run(static_cast<int>(state.range(0)));
  std::vector<double> x, y;
  for (const auto& m : in.markers) x.push_back(m.bytes_at_send), y.push_back(m.t_answer_ms - m.t_send_ms - 10);
  for (auto _ : state) benchmark::DoNotOptimize(lineest::fit_flat_ramp_plateau(x, y, 3));
}
BENCHMARK(BM_HingeFitUncapped)->Arg(120)->Arg(240)->Arg(375)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
