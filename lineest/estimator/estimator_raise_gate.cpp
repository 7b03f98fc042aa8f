// The estimator's side of the raise gate: raise_veto and raise_hold_reason read
// the Wi-Fi guards' state of the epoch, the settings, the link facts, the LAN
// shares and the medium utilisation; they change nothing but the two LAN veto
// counters. The main mutex is taken for each setting and the committed line
// alone, never across a call into another step.
#include <mutex>

#include "lineest/base/units.h"
#include "lineest/decisions/contention_witness.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"

namespace lineest {
namespace {

// A candidate at least this share of the PHY rate may be the radio, not the line.
constexpr double kPhyProximityFactor = 0.5;
// The Wi-Fi warm-up: a raise more than 15 % above a restored line waits for two fitted windows.
constexpr double kWarmupMargin = 0.15;
constexpr int kWarmupWindows = 2;
// Tier of a measured or confident line (the level a restored line comes back with).
constexpr int kRestoredTier = 3;
constexpr int kFlowSourcePerFlow = 1;
constexpr double kNoSpan = -1.0;

constexpr const char* kSignalVetoText = "poor Wi-Fi signal (rate adaptation churn)";
constexpr const char* kSpanVetoText = "lan-veto: span-integrated share at-or-above threshold";
constexpr const char* kOccupancyText = "occupancy left less link capacity than the raise claims";

}  // namespace

void DecisionGuardStateDeleter::operator()(DecisionGuardState* state) const { delete state; }

DecisionGuardState& RealEstimator::guard_state() {
  if (!guard_state_) {
    guard_state_.reset(new DecisionGuardState());
    // The rx dp-RTT certificate and the saturation guard (estimator_rx.cpp).
    guard_state_->hooks.rx_dprtt_certificate = [this](const PollSeries& series, bool is_rx,
                                                      const std::function<void(const std::string&)>& note) {
      return std::optional<DpRttInflation>(rx_dprtt_certificate(series, is_rx, note));
    };
    guard_state_->hooks.raise.rx_saturation_guard = [this](int kind, double candidate) {
      return rx_saturation_guard(kind, candidate);
    };
    guard_state_->hooks.reset_saturation_baseline = [this] { reset_saturation_baseline(); };
  }
  return *guard_state_;
}

RaiseVeto RealEstimator::raise_veto(int kind, int direction, double candidate, int lan_flows, bool lan_veto_on,
                                    double span_start, double span_end, bool count) {
  DecisionGuardState& g = guard_state();
  const RaiseGateHooks& hooks = g.hooks.raise;
  const int d = direction == 1 ? 1 : 0;
  bool drain_guard = false;
  {
    std::lock_guard lock(mutex_);
    drain_guard = setup_.wifi_drain_guard;
  }
  WifiVetoState state = g.wifi_veto;
  const double link_Bps = d == 1 ? g.tx_link_Bps : g.rx_link_Bps;
  if (state.on_wifi && candidate > 0 && link_Bps > 0) {
    state.phy_proximate = is_phy_proximate(candidate * kBitsPerByte, link_Bps * kBitsPerByte, true,
                                           kPhyProximityFactor);
  }
  const std::optional<std::string> drain = wifi_veto_reason_name(state, drain_guard, kind);
  bool signal_gate = false;
  {
    std::lock_guard lock(mutex_);
    signal_gate = setup_.wifi_signal_gate;
  }
  const bool signal = signal_gate_applicable(signal_gate, g.link_wireless, kind, g.signal_poor);
  const std::pair<LanShare, LanShare> shares = hooks.lan_shares ? hooks.lan_shares() : std::pair<LanShare, LanShare>{};
  const bool lan_ok = lan_share_allows(lan_flows, lan_veto_on, kind, direction, shares);
  if (drain || signal || !lan_ok) {
    std::string reason;
    const auto add = [&reason](const std::string& part) {
      if (!reason.empty()) reason += "; ";
      reason += part;
    };
    if (drain) add("drain-veto: " + *drain);
    if (signal) add(std::string("signal-veto: ") + kSignalVetoText);
    if (!lan_ok) add("lan-veto");
    return {false, reason};
  }
  if (lan_veto_on) {
    if (span_start >= 0 && hooks.counter_occupancy &&
        !hooks.counter_occupancy(kind, direction, span_start, span_end)) {
      if (count) ++g.lan_span_vetoes[d];
      return {false, kSpanVetoText};
    }
    if (const std::optional<std::string> phi = occupancy_veto_reason(kind, direction, candidate)) {
      if (count) ++g.lan_phi_vetoes[d];
      return {false, "lan-veto: phi " + *phi};
    }
  }
  return {};
}

std::optional<std::string> RealEstimator::occupancy_veto_reason(int kind, int direction, double candidate) {
  const RaiseGateHooks& hooks = guard_state().hooks.raise;
  const auto [watch_rx, watch_tx] = lan_veto_directions(kind, direction);
  if (!watch_rx && !watch_tx) return std::nullopt;
  const int source = hooks.flow_source ? hooks.flow_source() : 0;
  if (source != kFlowSourcePerFlow) return std::nullopt;
  if (!fills_headroom(epoch_state().medium_util, direction, candidate)) return std::nullopt;
  return kOccupancyText;
}

std::string RealEstimator::drain_guard_warmup(int kind, int direction, double candidate, bool have_incumbent,
                                              double incumbent) {
  DecisionGuardState& g = guard_state();
  bool drain_guard = false;
  bool restored = false;
  {
    std::lock_guard lock(mutex_);
    drain_guard = setup_.wifi_drain_guard;
  }
  // The committer reads its tier under the main mutex itself.
  restored = have_incumbent && commit_.tier(direction == 1 ? 1 : 0) >= kRestoredTier;
  const int seen = g.onset_windows_seen;
  if (!drain_guard_warmup_applies(drain_guard, g.link_wireless, kind, restored, incumbent, candidate, seen,
                                  kWarmupWindows, kWarmupMargin)) {
    return {};
  }
  return "drain-guard: warm-up \xE2\x80\x94 raise above restored incumbent deferred (" + std::to_string(seen) + "/" +
         std::to_string(kWarmupWindows) + " windows seen)";
}

std::string RealEstimator::raise_hold_reason(int kind, int direction, double candidate) {
  DecisionGuardState& g = guard_state();
  const CommittedLine line = committed_line(direction == 1 ? 1 : 0);
  double incumbent = 0;
  if (line.set) {
    incumbent = line.value;
    if (!(candidate > incumbent)) return {};
  }
  const std::string warmup = drain_guard_warmup(kind, direction, candidate, line.set, incumbent);
  if (!warmup.empty()) return warmup;
  const int lan_flows = g.hooks.raise.lan_flows ? g.hooks.raise.lan_flows() : 0;
  const EpochStepHooks& epoch_hooks = epoch_state().hooks;
  const bool lan_veto_on = epoch_hooks.lan_veto_active ? epoch_hooks.lan_veto_active() : false;
  const RaiseVeto veto = raise_veto(kind, direction, candidate, lan_flows, lan_veto_on, kNoSpan, kNoSpan, true);
  if (!veto.clear) return veto.reason;
  return g.hooks.raise.rx_saturation_guard ? g.hooks.raise.rx_saturation_guard(kind, candidate) : std::string();
}

}  // namespace lineest
