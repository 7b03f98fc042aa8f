// The main loop's standard sampling step: the current rx and tx rates from two
// successive interface counter reads, and the organic-burst test on them.
//   rate = (octets now - octets before, 32-bit wrapping) / max(1 ms, dt)
//   above = a direction above its own trigger (each direction has one: a slow
//           uplink's transfer stays far below a fast downlink's trigger);
//           the step's direction is the one above its trigger, the busier
//           one when both are
//   burst = above in two consecutive steps
//   onset gap = the quiet time (steps <= 4096 B/s) before the burst; at most
//               five lighter steps (0.5 s) just before the trigger is crossed
//               (the burst's own handshakes, request and ramp) do not end it
// A failed read keeps the last good read as the base, so the next good read
// gives the average over the whole gap instead of a spike. A delta the link
// cannot have carried (a counter reset or a backwards jump, which the wrapping
// difference turns into ~4 GB) gives no rate for that step and becomes the new
// base. A step without a rate counts as quiet traffic.
// It estimates nothing about the line; it only says what the counters moved.
#pragma once

#include <cstdint>

#include "lineest/analysis/interface_counters.h"

namespace lineest {

struct OrganicStep {
  bool rated = false;   // the step yielded rates (read ok and plausible)
  double rx_Bps = 0;    // 0 when not rated
  double tx_Bps = 0;
  double dt_s = 0;
  bool tx_dir = false;  // the step's direction (see above)
  double busier_Bps = 0;
  bool above = false;   // a direction above its trigger
  bool onset = false;   // this step is the first above the trigger
  double onset_gap_us = 0;  // quiet time before the onset
  bool burst = false;   // at least two consecutive steps above the trigger
};

class OrganicSampler {
 public:
  // The loop's entry read; a failed one leaves the sampler without a base.
  void rebase(const IfCounters& counters, double now_s);
  // One step. link_Bps: the link's speed in bytes/s, 0 when unknown.
  OrganicStep step(const IfCounters& counters, double now_s, double trigger_Bps, double link_Bps) {
    return step(counters, now_s, trigger_Bps, trigger_Bps, link_Bps);
  }
  OrganicStep step(const IfCounters& counters, double now_s, double rx_trigger_Bps, double tx_trigger_Bps,
                   double link_Bps);
  void clear_count() { count_ = 0; }
  // The burst goes on uncaptured (the capture back-off): its next steps above
  // the trigger are no new onset, so its onset facts stay those of its start.
  void keep_onset() { onset_kept_ = true; }
  int count() const { return count_; }
  double quiet_s() const { return quiet_s_; }
  // Rates are only derived from a base read that succeeded.
  bool has_base() const { return have_base_; }

 private:
  IfCounters base_;
  double base_t_s_ = 0;
  double last_step_t_s_ = 0;
  bool have_base_ = false;
  int count_ = 0;
  double quiet_s_ = 0;
  bool onset_kept_ = false;
  int ramp_steps_ = 0;               // light steps since the last quiet one
  double quiet_before_ramp_s_ = 0;   // the quiet time those steps ended
};

}  // namespace lineest
