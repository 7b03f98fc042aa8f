/*
 * Builds the record to store from a stored and a fresh one by starting from one of them and
 * copying chosen fields from the other. Both inputs stay untouched; saving the result is up to the
 * caller.
 */
#include "lineest/store/learned_state.h"

#include <cmath>

namespace lineest {
namespace {

bool declaration_conclusive(const std::string& decl) { return decl == "yes" || decl == "no"; }

void keep_known_feature(OffloadFeature& merged, const OffloadFeature& stored, const OffloadFeature& fresh) {
  // The feature is taken over whole, not just its st. Any fresh status other than "unavail"
  // replaces the stored one.
  if (fresh.st == "unavail" && offload_status_known(stored.st)) merged = stored;
}

}  // namespace

bool offload_status_known(const std::string& status) { return !status.empty() && status != "unavail"; }

NicOffloads merge_nic_offloads(const NicOffloads& stored, const NicOffloads& fresh) {
  NicOffloads merged = fresh;
  keep_known_feature(merged.rsc, stored.rsc, fresh.rsc);
  keep_known_feature(merged.lso, stored.lso, fresh.lso);
  keep_known_feature(merged.uso, stored.uso, fresh.uso);
  keep_known_feature(merged.uro, stored.uro, fresh.uro);
  if ((fresh.udp_evt.decl == "unknown" || fresh.udp_evt.decl.empty()) &&
      declaration_conclusive(stored.udp_evt.decl)) {
    merged.udp_evt = stored.udp_evt;
  }
  return merged;
}

UdpOffload udp_offload_candidate(const UdpOffload& stored, const UdpOffload& fresh) {
  // A fresh window replaces the stored one outright, and with no stored window there are no sums
  // to keep.
  if (fresh.ran || !stored.ran) return fresh;
  UdpOffload c = stored;
  c.rx = fresh.rx;
  c.rx_lvl = fresh.rx_lvl;
  c.tx = fresh.tx;
  c.tx_lvl = fresh.tx_lvl;
  return c;
}

double rx_peak_reference(const SeatFacts& line) {
  double ref = 0;
  if (line.rx_peak.bps > 0) {
    ref = line.rx_peak.bps;
  } else if (line.rx_peak.fit_peak_bps > 0) {
    ref = line.rx_peak.fit_peak_bps;
  } else {
    ref = line.burst_pass.peak_bps;
  }
  // NaN fails the > 0 tests above and falls through to the next source, so only the burst pass
  // rate can still be NaN or negative here.
  return (std::isnan(ref) || ref < 0) ? 0.0 : ref;
}

bool rx_peak_changed(const RxPeak& before, const RxPeak& after) {
  const bool bps_moved = std::isnan(before.bps) || std::isnan(after.bps) || before.bps != after.bps;
  return bps_moved || before.hist.size() != after.hist.size();
}

}  // namespace lineest
