/*
 * Picks the batch period for the onset idle gate; an active fingerprint wins outright, and only
 * per-packet counters may replace the choice with a longer cadence.
 */
#include "lineest/decisions/onset_gate_period.h"

namespace lineest {

LineSource onset_gate_period(const OnsetGatePeriods& p) {
  LineSource best = best_line_source(p.active_us, p.cadence_us, p.grid_us, p.passive_us);
  if (best.source == 1 || !p.per_packet) return best;
  // With a 4 ms grid and a 12 ms cadence, the cadence replaces the grid as source 5.
  if (p.cadence_us > best.value && p.cadence_us <= kPerPacketPeriodMaxUs) best = {p.cadence_us, kSourcePerPacketCadence};
  return best;
}

}  // namespace lineest
