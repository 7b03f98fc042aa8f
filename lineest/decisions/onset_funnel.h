// The onset funnel: how far one epoch's onset reading got on its way to an
// idle-gated line candidate, and the idle context it was judged in.
//   stage: no-rx-ref -> ack-starved -> no-reading -> below-floor -> peak-class
//          -> notched (rx only) -> diag | gated
// It records what a decision saw; it decides nothing itself. One record per
// direction and epoch, traced as one "onset funnel:" line.
#pragma once

#include <string>

#include "lineest/decisions/commit.h"

namespace lineest {

enum class FunnelStage : int {
  no_rx_ref = 0,
  ack_starved = 1,
  no_reading = 2,
  below_floor = 3,
  peak_class = 4,
  notched = 5,
  diag = 6,
  gated = 7,
};
const char* to_string(FunnelStage stage);

struct OnsetFunnel {
  FunnelStage stage = FunnelStage::no_reading;
  double read = 0;         // bytes/s
  double floor = 0;        // bytes/s
  double pre_idle_us = 0;  // idle time before the epoch's first tick
  int pi_dir = 0;          // 1 rx, 2 tx
  double pi_age_s = -1;    // -1: unknown
  double bp_us = 0;        // batch period
  int bp_src = 0;          // 0 none, 1 active-fp, 2 poll-cal, 3 regime-grid, 4 passive-law
  double acks = 0;
  bool octet = false;      // ACKs counted from octets
  bool has_acks = false;   // the ACK fields mean something (tx only)
};

// "active-fp", "poll-cal", "regime-grid", "passive-law", else "none".
const char* batch_period_source_name(int source);

// "rx onset funnel: stage=... need_us=..." (+ " acks=%.0f mode=octet|pkt" for a tx funnel with ACK fields).
std::string onset_funnel_text(bool is_tx, const OnsetFunnel& funnel);

// The idle context of a funnel: the batch period (value, source), the pre-idle
// gap and direction the main loop measured, and the age of that measurement at
// now_s (-1 while no stamp was ever taken: pre_idle_unix_s <= 0).
void fill_onset_context(OnsetFunnel& funnel, const LineSource& batch_period, double pre_idle_us, int pre_idle_dir,
                        double pre_idle_unix_s, double now_s);

}  // namespace lineest
