// The estimator's NIC counter-law state (estimator thread only).
#pragma once

#include <vector>

#include "lineest/passive/nic_law_resolution.h"
#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

struct NicLawMembers {
  UsbExcision usb_excision;              // armed for the onset path
  OnsetLaw onset_law;                    // the octet counter's law for the rx decision
  bool nic_law_deferred = false;         // the law step waits for a quiet line
  bool nic_fp_cached = false;            // this start-up's law came from the store
  std::vector<LadderSample> rx_ladder;   // ladder of the last fingerprint probe
  bool rx_ladder_via_gateway = false;
  double rx_ladder_max_b = 0;
  LawHistory passive_law_history;
  // The retry of a deferred law step (exponential back-off from the cool-down).
  bool defer_armed = false;
  double retry_at_s = 0;                 // steady seconds
  int defer_count = 0;
  bool defer_logged = false;
};

}  // namespace lineest
