// The estimator's NIC counter-law state (estimator thread only).
#pragma once

#include <string>
#include <vector>

#include "lineest/passive/nic_law_resolution.h"
#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

struct NicLawMembers {
  UsbExcision usb_excision;              // armed for the onset path
  OnsetLaw onset_law;                    // the octet counter's law for the rx decision
  bool nic_fp_cached = false;            // this start-up's law came from the store
  std::vector<LadderSample> rx_ladder;   // ladder of the last fingerprint probe
  bool rx_ladder_via_gateway = false;
  double rx_ladder_max_b = 0;
  LawHistory passive_law_history;
  // The cached law left no ladder: the main loop sweeps one once the line allows.
  bool rx_ladder_wanted = false;
  std::string rx_ladder_not_run_reason;  // the last "not run" line written
  // The tx line the held ladder's cold-burst reading was last tried against.
  double rx_ladder_pass_tx_Bps = 0;
  int rx_ladder_sweeps = 0;           // the loop's sweeps this session
  int rx_ladder_stops = 0;            // ... and those the user's traffic stopped
  double rx_ladder_retry_at_s = 0;    // steady; the loop's next sweep not before
};

}  // namespace lineest
