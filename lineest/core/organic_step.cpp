#include "lineest/core/organic_step.h"

#include <algorithm>

namespace lineest {
namespace {

constexpr double kMinStep_s = 0.001;            // floor of dt: two reads in the same instant
constexpr double kMaxCounterRate_Bps = 1.25e10;  // 100 Gbit/s: beyond any measured adapter
constexpr double kLinkSpeedMargin = 1.25;        // framing and counter timing slack over the link speed
// Some drivers refresh their counters about once a second, so one step may carry
// up to a second of traffic; a delta beyond that much at link speed is a reset.
constexpr double kCounterRefresh_s = 1.0;
constexpr double kQuietBelow_Bps = 4096;         // background chatter that still counts as quiet
constexpr int kBurstSteps = 2;                   // consecutive steps above the trigger
// A burst's own start (name lookup, handshakes, the request, slow start: a few
// round trips) fills the steps before the trigger is crossed; up to 0.5 s of
// them, the quiet time before them is the burst's idle gap.
constexpr int kMaxRampSteps = 5;

bool plausible(std::int64_t delta, double dt_s, double link_Bps) {
  if (delta < 0) return false;
  if (static_cast<double>(delta) / dt_s >= kMaxCounterRate_Bps) return false;
  if (link_Bps > 0 && static_cast<double>(delta) > link_Bps * kLinkSpeedMargin * std::max(dt_s, kCounterRefresh_s)) {
    return false;
  }
  return true;
}

}  // namespace

void OrganicSampler::rebase(const IfCounters& counters, double now_s) {
  last_step_t_s_ = now_s;
  if (!counters.ok) return;
  base_ = counters;
  base_t_s_ = now_s;
  have_base_ = true;
}

OrganicStep OrganicSampler::step(const IfCounters& c, double now_s, double rx_trigger_Bps, double tx_trigger_Bps,
                                 double link_Bps) {
  OrganicStep s;
  s.dt_s = std::max(kMinStep_s, now_s - base_t_s_);
  if (c.ok && have_base_) {
    const auto rx = static_cast<std::int64_t>(static_cast<std::uint32_t>(c.in_octets - base_.in_octets));
    const auto tx = static_cast<std::int64_t>(static_cast<std::uint32_t>(c.out_octets - base_.out_octets));
    if (plausible(rx, s.dt_s, link_Bps) && plausible(tx, s.dt_s, link_Bps)) {
      s.rated = true;
      s.rx_Bps = static_cast<double>(rx) / s.dt_s;
      s.tx_Bps = static_cast<double>(tx) / s.dt_s;
    }
  }
  // Quiet time advances by the time since the previous step, read or not.
  const double since_last_step_s = std::max(kMinStep_s, now_s - last_step_t_s_);
  last_step_t_s_ = now_s;
  if (c.ok) {
    base_ = c;
    base_t_s_ = now_s;
    have_base_ = true;
  }
  const bool rx_above = s.rx_Bps > rx_trigger_Bps;
  const bool tx_above = s.tx_Bps > tx_trigger_Bps;
  s.tx_dir = rx_above == tx_above ? s.tx_Bps > s.rx_Bps : tx_above;
  s.busier_Bps = std::max(s.rx_Bps, s.tx_Bps);
  s.above = rx_above || tx_above;
  if (s.above) {
    if (count_ == 0 && !onset_kept_) {
      s.onset = true;
      s.onset_gap_us = (ramp_steps_ > 0 ? quiet_before_ramp_s_ : quiet_s_) * 1e6;
      quiet_s_ = 0;
      ramp_steps_ = 0;
    }
    ++count_;
  } else {
    if (s.busier_Bps <= kQuietBelow_Bps) {
      quiet_s_ += since_last_step_s;
      ramp_steps_ = 0;
    } else {
      if (ramp_steps_ == 0) quiet_before_ramp_s_ = quiet_s_;
      if (++ramp_steps_ > kMaxRampSteps) quiet_before_ramp_s_ = 0;
      quiet_s_ = 0;
    }
    count_ = 0;
    onset_kept_ = false;
  }
  s.burst = count_ >= kBurstSteps;
  return s;
}

}  // namespace lineest
