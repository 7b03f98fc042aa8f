// Planning arithmetic of the upload stages: the marker-flood sizing and the
// paced offer-ramp fit.
//   flood:  F = ref + delta; the excess delta must push need = B_guess + Q bytes
//           into the queue within the byte budget and at most 3 s, while the FIFO
//           still takes eight marker spacings to fill
//   ramp:   delay(t) = slope x t + icpt under an offer R; drain C = R / (1 + slope)
// Pure arithmetic: no clock, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lineest {

struct TimelineSizing {
  bool ok = false;
  std::string reason;
  double flood_bps = 0;
  double delta_bps = 0;
  double dur_s = 0;
  double spacing_ms = 0;
  double offered_b = 0;
  std::int32_t markers = 0;
};

[[nodiscard]] TimelineSizing size_timeline_flood(double ref_bps, double q_bytes, double b_guess_b,
                                                 double te_budget_per_s, double budget_b, double link_bps);

struct RampFit {
  std::string verdict;  // "flat", "ramp", "inconclusive"
  std::int32_t n = 0;
  bool has_c = false;
  double c_bps = 0;
  double slope = 0;
  bool has_r2 = false;
  double r2 = 0;
  bool has_t0 = false;
  double t0_ms = 0;
  double b_bytes = 0;
  double span_ms = 0;
  double bar_ms = 0;
  bool valid = false;
};

// points: (ms since the offer start, marker delay in ms).
[[nodiscard]] RampFit fit_offer_ramp(const std::vector<std::pair<double, double>>& points, double r_bps,
                                     double base_ms, double disp_ms);

}  // namespace lineest
