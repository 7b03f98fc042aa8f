// The line's minimum-RTT floor and the idle data-path RTT baseline judged against it.
//   floor: the smallest RTT ever measured (lowered only)
//   baseline accepted when its median is at most 3 MAD above the floor
// Pure: the caller probes, stores and traces.
#pragma once

#include <string>
#include <vector>

namespace lineest {

struct MinRttFloorStep {
  bool measured = false;  // at least one RTT
  double run_min_ms = 0;  // the run's smallest RTT
  double floor_ms = 0;    // the floor after the run (0: none)
  bool improved = false;  // there was no floor, or it dropped
};
[[nodiscard]] MinRttFloorStep lower_min_rtt_floor(double floor_ms, const std::vector<double>& rtts_ms);

// -1 unless value, floor and mad are all above 0; 0 when value <= floor; else (value - floor) / mad.
[[nodiscard]] double mads_above_floor(double value, double floor, double mad);

enum class DpBaselineAction { none, refuse, accept };
struct DpBaselineStep {
  DpBaselineAction action = DpBaselineAction::none;
  double median_ms = 0;
  double mad_ms = 0;
  std::string line;  // the transition's trace line; empty when none
};
// One baseline check over the minimum-RTT run's data-path RTTs; refused: the
// state before the check (only transitions are traced).
[[nodiscard]] DpBaselineStep check_dp_baseline(const std::vector<double>& dp_rtts_ms, double floor_ms,
                                               bool refused);

}  // namespace lineest
