// The uplink conditioner read from a flood with TTL-limited markers.
//   A flood offers F bytes/s, above what the line drains (C). Each marker waits in
//   the same queue as the flood; its delay against the bytes injected before it:
//   shaper:   flat (bucket), then d(x) = (1/C - 1/F) x (x - B), then a FIFO plateau
//   policer:  no stretch; markers lost after the bucket; C = F x survival share
// The shape flat -> ramp -> plateau is fitted by an exhaustive hinge fit (L1 cost),
// the ramp by Theil-Sen; two robust segments confirm a knee. Pure: no clock, no
// network. It abstains with a named reason whenever the evidence is thin; it does
// not tell an AQM or a priority-classified marker from "no bucket".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lineest {

struct TimelineMarker {
  double bytes_at_send = 0;  // bytes injected by the run so far, this marker's included
  double t_send_ms = 0;
  double t_answer_ms = 0;    // 0 when lost
  bool answered = false;
};

struct TimelineAnalysisInput {
  std::vector<TimelineMarker> markers;
  double flood_bps = 0;      // from the interface octet counter; 0 when that fit failed
  double flood_r2 = 0;
  double injected_bps = 0;   // from the bytes the sender counted
  double base_ms = 0;        // idle dp-RTT baseline
  double disp_ms = 0;        // its median absolute deviation
  double te_budget_per_s = 0;
  double ref_bps = 0;
};

enum class TimelineVerdict : std::int32_t { indeterminate = 0, shaper_delay = 1, policer_loss = 2 };
[[nodiscard]] const char* timeline_verdict_name(TimelineVerdict verdict);
[[nodiscard]] const char* timeline_verdict_name(std::int32_t verdict);

struct TimelineAnalysis {
  TimelineVerdict verdict = TimelineVerdict::indeterminate;
  std::string abstain;
  std::int32_t n_markers = 0;
  std::int32_t n_answered = 0;
  std::int32_t n_lost = 0;
  std::int32_t n_clumped = 0;
  std::int32_t n_fit = 0;
  std::int32_t n_rise = 0;
  double loss_frac = 0;
  bool stretched = false;
  bool loss_attributable = false;
  bool knee_accepted = false;
  bool has_cir = false;
  double cir_bps = 0;
  double cir_lo_bps = 0;
  double cir_hi_bps = 0;
  double cir_ci_frac = 0;
  std::string cir_method;  // "delay_slope", "survival"
  bool has_knee = false;
  double knee_b = 0;
  double knee_lo_b = 0;
  double knee_hi_b = 0;
  double knee_ms = 0;
  std::string knee_method;  // "intercept", "loss_onset"
  bool has_peak = false;
  double peak_bps = 0;
  double peak_bound_bps = 0;
  std::string peak_method;  // "value", "bound"
  bool has_fifo = false;
  double fifo_ms = 0;
  double fifo_bytes = 0;
};

struct HingeFit {
  bool ok = false;
  std::int32_t ramp_start = 0;
  std::int32_t ramp_end = 0;  // the point count when the fit fails
  double slope = 0;
  bool has_plateau = false;
  double plateau = 0;
  double cost = 0;
};

// The largest series the hinge fit and the knee check score point by point; a
// longer one is thinned evenly to this many points first (both are cubic in the
// point count, and this keeps a whole analysis well under a second).
inline constexpr std::size_t kTimelineMaxFitPoints = 400;

// Flat (0), a ramp through (x[ramp_start], 0), an optional plateau from ramp_end
// on; least L1 cost over every (start, end) pair with segments of at least a points.
[[nodiscard]] HingeFit fit_flat_ramp_plateau(const std::vector<double>& x, const std::vector<double>& y,
                                             std::int32_t a);

[[nodiscard]] TimelineAnalysis analyze_flood_markers(const TimelineAnalysisInput& in);

}  // namespace lineest
