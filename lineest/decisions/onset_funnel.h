// The onset funnel: how far an onset candidate of an epoch got, and the one
// trace line that explains it ("rx onset funnel: stage=... need_us=...").
//   stage 0 no-rx-ref, 1 ack-starved, 2 no-reading, 3 below-floor,
//         4 peak-class, 5 notched, 6 diag, 7 gated
//   need_us = 3 x the batch period of the onset idle gate
// Filled by the rx and tx onset code; pure.
#pragma once

#include <string>

namespace lineest {

enum OnsetStage : int {
  kOnsetNoRxRef = 0,
  kOnsetAckStarved = 1,
  kOnsetNoReading = 2,
  kOnsetBelowFloor = 3,
  kOnsetPeakClass = 4,
  kOnsetNotched = 5,
  kOnsetDiag = 6,
  kOnsetGated = 7,
};

struct OnsetFunnel {
  int stage = kOnsetNoReading;
  double read_bps = 0;      // bytes/s
  double floor_bps = 0;     // bytes/s
  double pre_idle_us = 0;
  int pi_dir = 0;           // 1 rx, 2 tx, other none
  double pi_age_s = -1;
  double bp_us = 0;
  int bp_src = 0;           // 1 active-fp, 2 poll-cal, 3 regime-grid, 4 passive-law, other none
  double acks = 0;
  bool acks_octet = false;
  bool has_acks = false;
};

// "no-rx-ref" ... "gated"; "?" for any other value.
const char* onset_stage_name(int stage);
// "active-fp", "poll-cal", "regime-grid", "passive-law", "none".
const char* onset_period_source_name(int source);
std::string onset_funnel_text(bool is_tx, const OnsetFunnel& funnel);

}  // namespace lineest
