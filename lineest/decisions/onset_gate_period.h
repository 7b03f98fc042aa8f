// The onset idle gate's batch period from the periods the seat has stored.
//   period = the active fingerprint's onset resolution when there is one, else
//            the coarsest plausible (0 < p <= 10 ms) of the poll-cal modal
//            cadence, the rx counter-regime grid and the passive NIC law
// A counter that moves one packet at a time (fewer than the regime's batch
// threshold per step) batches nothing coarser than its steps: the poll-cal
// cadence is then the line's own frame spacing (12 ms a frame at 1 Mbit/s),
// an upper bound of any batching, and it counts up to 50 ms (a full frame at
// 0.25 Mbit/s) in place of the 10 ms bound that keeps stray gaps out.
#pragma once

#include "lineest/decisions/commit.h"

namespace lineest {

inline constexpr double kPerPacketPeriodMaxUs = 50'000.0;
inline constexpr int kSourcePerPacketCadence = 5;

struct OnsetGatePeriods {
  double active_us = 0;   // the active fingerprint's onset resolution
  double cadence_us = 0;  // the fresh poll-cal modal cadence
  double grid_us = 0;     // the rx counter-regime grid (0 for tx)
  double passive_us = 0;  // the passive NIC law's onset resolution
  bool per_packet = false;  // the direction's counter regime: per-packet delivery
};

// Sources: 1 active, 2 cadence, 3 grid, 4 passive law, 5 per-packet cadence; 0 none.
LineSource onset_gate_period(const OnsetGatePeriods& p);

}  // namespace lineest
