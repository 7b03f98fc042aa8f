// The raise gate: may a passive reading raise a committed line?
//
// A reading may raise a line only when nothing but the line can explain its
// height. The questions, always in this order:
//   Wi-Fi drain  - the stored Wi-Fi state of the epoch (draining AP backlog,
//                  window below the air-burst floor, own-radio scan, or a
//                  candidate >= 0.5 x PHY rate while the dp-RTT is inflated)
//   Wi-Fi signal - the latched poor-signal verdict (rate adaptation churns)
//   LAN share    - LAN traffic took a share of the window (per direction the
//                  asking kind watches)
//   occupancy    - with the LAN veto on: the span-integrated LAN share, then
//                  candidate >= the headroom the medium utilisation left
// raise_hold_reason wraps the veto: no raise (candidate <= committed) first,
// then the Wi-Fi warm-up after a guard reset (a raise > 1.15 x a restored
// tier-3 line waits for two fitted windows), then the veto, then the rx
// saturation guard. It does not judge whether the reading itself is right.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lineest/decisions/wifi_guards.h"
#include "lineest/netenv/connection_census.h"

namespace lineest {

// The decision that asks (int 0..8); values outside answer no veto.
constexpr int kRaiseKindTxConservation = 0;  // tx conservation commit of the fused picks
constexpr int kRaiseKindEvidence = 1;        // evidence certificate and harvest, historic floors
constexpr int kRaiseKindFusedPick = 2;
constexpr int kRaiseKindRxOnset = 3;         // rx onset and warm-flight commits
constexpr int kRaiseKindRxConfident = 4;
constexpr int kRaiseKindTxOnset = 5;
constexpr int kRaiseKindTxRaiseA = 6;        // the two raise paths of the tx decision
constexpr int kRaiseKindTxRaiseB = 7;
constexpr int kRaiseKindWanFloor = 8;
[[nodiscard]] bool raise_kind_valid(int kind);

struct RaiseVeto {
  bool clear = true;
  std::string reason;  // empty when clear
};

// ---- pure predicates ----
// The drain veto's text, or none (setting off, not on Wi-Fi, kind outside 0..8,
// or no flag; PHY proximity or dp-RTT inflation alone is no veto).
[[nodiscard]] std::optional<std::string> wifi_veto_reason_name(const WifiVetoState& state, bool enabled, int kind);
// candidate >= phy x factor, all positive and finite, enabled.
[[nodiscard]] bool is_phy_proximate(double candidate, double phy, bool enabled, double factor);
[[nodiscard]] bool signal_gate_applicable(bool enabled, bool link_wireless, int kind, bool signal_poor);
[[nodiscard]] bool drain_guard_warmup_applies(bool enabled, bool link_wireless, int kind, bool incumbent_restored,
                                              double incumbent, double candidate, int windows_seen,
                                              int windows_needed, double margin);

// Services of the passive side and the network environment the gate reads; an
// empty member answers that service's "not available" outcome.
struct RaiseGateHooks {
  // The LAN flow count of the epoch's census. Empty: no census, 0 flows.
  std::function<int()> lan_flows;
  // The epoch's rx and tx LAN shares. Empty: no usable share, so a watched
  // direction vetoes only when LAN flows are present.
  std::function<std::pair<LanShare, LanShare>()> lan_shares;
  // The span-integrated LAN share (false = at or above the threshold). Empty: true.
  std::function<bool(int kind, int direction, double span_start, double span_end)> counter_occupancy;
  // The epoch's flow source (1 = per-flow accounting). Empty: 0, the counters.
  std::function<int()> flow_source;
  // The rx saturation guard's hold text (empty: proceed). Empty: proceed.
  std::function<std::string(int kind, double candidate)> rx_saturation_guard;
};

}  // namespace lineest
