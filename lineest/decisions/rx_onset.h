// How the epoch's download began: the onset reading's class rules and the
// rx historic floor.
//   idle-gated: pre-burst idle gap >= 3 x the onset idle gate's batch period
//               (never when the period is 0: the gate is shut)
//   PEAK-CLASS: every from-idle window was below the bucket -> the reading is
//               the bucket's peak, not the line: no candidate
//   notched:    burst pass "tolerant" (>= 1.5 x the line) and the reading
//               >= 0.75 x the burst pass -> the access port's burst allowance
//   historic floor: the best one-second window raises the high-water mark
//               when no veto holds and the window carried enough bytes to
//               dilute a known bucket to within 15 %
// Pure: the knee and the peak record are the caller's functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lineest/decisions/bucket_verdicts.h"
#include "lineest/decisions/onset_funnel.h"

namespace lineest {

struct RxOnsetContext {
  double pre_idle_us = 0;          // idle gap before the epoch's first tick
  int pi_dir = 0;                  // 1 rx, 2 tx
  double pi_unix_s = 0;            // when that gap was stamped; 0 none
  double idle_period_us = 0;       // the onset idle gate's period (0: shut)
  int period_source = 0;           // 0..4
  BucketBracketVerdict bursts;     // the epoch's from-idle windows against the bracket
  BucketBracket bracket;
  std::vector<double> windows_b;
  bool no_port_notch = false;
  double burst_pass_Bps = 0;
  double line_ref_Bps = 0;         // the committed rx value, else the seat's stored one
  std::function<void(double window_b, double rate)> passive_knee;
  std::function<void(double rate)> update_rx_peak;  // method "onset"
};

void fill_onset_context(OnsetFunnel& funnel, const RxOnsetContext& ctx, double now);

std::optional<double> rx_onset(std::optional<double> reading, const RxOnsetContext& ctx, double now,
                               bool* idle_gated_out, OnsetFunnel* funnel,
                               const std::function<void(const std::string&)>& note);

// The historic floor's plan for one epoch's best window.
struct HistoricFloorPlan {
  bool raise = false;       // the veto is clear and the window carried enough
  std::string held_reason;  // otherwise: why (veto text and/or the window text)
};
HistoricFloorPlan historic_floor_plan(double peak_Bps, const BucketBracket& bracket, bool veto_clear,
                                      const std::string& veto_reason);

}  // namespace lineest
