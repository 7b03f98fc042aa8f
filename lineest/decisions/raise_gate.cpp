// The raise gate's pure predicates; the estimator's side is estimator_raise_gate.cpp.
#include "lineest/decisions/raise_gate.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/rate_compare.h"

namespace lineest {

bool raise_kind_valid(int kind) { return kind >= kRaiseKindTxConservation && kind <= kRaiseKindWanFloor; }

// The flags are tested in this order and the first one set supplies the text, so an epoch with
// both a radio scan and a falling onset reports only the scan.
std::optional<std::string> wifi_veto_reason_name(const WifiVetoState& s, bool enabled, int kind) {
  if (!enabled || !s.on_wifi || !raise_kind_valid(kind)) return std::nullopt;
  if (s.radio_scan) return "own-radio scan active";
  if (s.falling_onset) return "falling onset (AP backlog draining)";
  if (s.below_air_floor) return "window below air-burst floor";
  if (s.phy_proximate && s.dprtt_inflated) return "PHY-proximate candidate + dp-RTT inflation";
  return std::nullopt;
}

bool is_phy_proximate(double candidate, double phy, bool enabled, double factor) {
  // NaN fails every ordered comparison, so the <= 0 tests below would let it through; the
  // finiteness test has to catch it first.
  if (!enabled || !std::isfinite(candidate) || !std::isfinite(phy) || !std::isfinite(factor)) return false;
  if (phy <= 0 || candidate <= 0 || factor <= 0) return false;
  return at_least_times(candidate, phy, factor);
}

bool signal_gate_applicable(bool enabled, bool link_wireless, int kind, bool signal_poor) {
  return enabled && link_wireless && signal_poor && raise_kind_valid(kind);
}

bool drain_guard_warmup_applies(bool enabled, bool link_wireless, int kind, bool incumbent_restored,
                                double incumbent, double candidate, int windows_seen, int windows_needed,
                                double margin) {
  if (!enabled || !link_wireless || !incumbent_restored || !raise_kind_valid(kind)) return false;
  if (!std::isfinite(incumbent) || !std::isfinite(candidate) || incumbent <= 0 || candidate <= 0) return false;
  if (!std::isfinite(margin) || margin < 0) return false;
  // With margin 0.15 and a restored line of 100, a candidate of 110 is not held here, while 120
  // goes on to the window count.
  if (!above_times(candidate, incumbent, 1.0 + margin)) return false;
  // True means the raise waits: with 2 windows needed, 0 or 1 seen hold it and 2 release it. A
  // needed count of zero or less still demands one window.
  return windows_seen < std::max(windows_needed, 1);
}

}  // namespace lineest
