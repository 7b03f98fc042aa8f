// The Wi-Fi guards' pure pieces: the window's tick rates and span, the air-burst
// floor and its widening, the falling-onset fit and its history, the signal
// latch and the dp-RTT inflation test. The estimator's side is
// estimator_wifi_guards.cpp.
#include "lineest/decisions/wifi_guards.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/robust_stats.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"
#include "lineest/netenv/wifi_phy.h"

namespace lineest {
namespace {

// Floors are carried as 32-bit microsecond counts; larger values saturate.
constexpr double kFloorSaturateUs = 4e9;
constexpr double kFloorMaxUs = 4294967295.0;
// Longest PPDU per 802.11 PHY type, us: OFDM/ERP 5460, HT 10000, VHT/HE/EHT 5484, DMG 2000, else 32768.
constexpr double kPpduOfdmUs = 5460;
constexpr double kPpduHtUs = 10000;
constexpr double kPpduVhtUs = 5484;
constexpr double kPpduDmgUs = 2000;
constexpr double kPpduOtherUs = 32768;
// The largest EDCA TXOP limit: 255 units of 32 us.
constexpr double kMaxEdcaTxopUs = 8160;
// A t statistic for a perfect (residual-free) non-zero slope.
constexpr double kPerfectFitT = 1e9;
// The fewest ticks a line fit takes when the caller asks for fewer than 3.
constexpr int kFitMinTicksFloor = 2;
constexpr int kFitMinTicksAsked = 3;

// Values below 4e9 pass unchanged; from 4e9 on, each becomes 4294967295, the largest unsigned
// 32-bit value.
double saturate_floor(double us) { return us >= kFloorSaturateUs ? kFloorMaxUs : us; }

double longest_ppdu_us(int phy_type) {
  switch (phy_type) {
    case kPhyOfdm:
    case kPhyErp: return kPpduOfdmUs;
    case kPhyHt: return kPpduHtUs;
    case kPhyVht:
    case kPhyHe:
    case kPhyEht: return kPpduVhtUs;
    case kPhyDmg: return kPpduDmgUs;
    // An unlisted type takes the longest value, so not knowing the PHY raises the floor rather
    // than lowering it.
    default: return kPpduOtherUs;
  }
}

}  // namespace

// Off Wi-Fi the default state is returned, whatever the other inputs say.
WifiVetoState wifi_veto_state_from(const WifiVetoInputs& in) {
  WifiVetoState s;
  if (!in.on_wifi) return s;
  s.on_wifi = true;
  // A floor or span of 0 means not known and gives no verdict; a span equal to the floor is not
  // below it.
  s.below_air_floor = in.floor_us > 0 && in.span_us > 0 && std::isfinite(in.span_us) && in.span_us < in.floor_us;
  s.falling_onset = in.falling_onset;
  s.radio_scan = in.radio_scan;
  s.phy_proximate = in.phy_proximate;
  s.dprtt_inflated = in.dprtt_inflated;
  return s;
}

// A proximate PHY event and an inflated dp-RTT count only together; each of the other three signs
// is enough alone.
bool wifi_veto_any(const WifiVetoState& s) {
  return s.below_air_floor || s.falling_onset || s.radio_scan || (s.phy_proximate && s.dprtt_inflated);
}

// The bytes of sample i are spread over the gap since sample i-1, so the first sample gives no
// point: 12500 bytes over 1000 us read as 100 Mbit/s. Negative byte counts become a rate of 0 and
// stay in the series, while a gap of zero or less is skipped, as it has no rate.
std::vector<RatePoint> tick_rate_series(const PollSeries& series) {
  std::vector<RatePoint> out;
  const std::size_t n = std::min(series.t_us.size(), series.octets.size());
  for (std::size_t i = 1; i < n; ++i) {
    const double gap_us = static_cast<double>(series.t_us[i] - series.t_us[i - 1]);
    if (!(gap_us > 0)) continue;
    const double bytes = static_cast<double>(std::max<std::int64_t>(series.octets[i], 0));
    out.push_back({static_cast<double>(series.t_us[i]), bytes * kBitsPerByte / (gap_us / kUsPerS)});
  }
  return out;
}

// Returns 0 when no gap is positive, which air_burst_floor_us takes as having no tick term.
double median_tick_gap_us(const PollSeries& series) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < series.t_us.size(); ++i) {
    const std::int64_t gap = series.t_us[i] - series.t_us[i - 1];
    if (gap > 0) gaps.push_back(static_cast<double>(gap));
  }
  return gaps.empty() ? 0.0 : median(std::move(gaps));
}

double tick_span_us(const PollSeries& series) {
  if (series.t_us.size() < 2) return 0.0;
  return std::max(0.0, static_cast<double>(series.t_us.back() - series.t_us.front()));
}

// The floor is the larger of two spans: ppdu_count bursts and tick_count median gaps. With HT
// (10000 us), 3 bursts and 20 ticks of 1000 us, it is max(30000, 20000) = 30000 us. Counts below 1
// are taken as 1.
double air_burst_floor_us(int phy_type, double median_gap_us, const AirFloorParams& p) {
  double burst = longest_ppdu_us(phy_type);
  // A txop_us of -1 stands for the largest limit, 8160 us. That lifts a VHT burst from 5484 but
  // leaves an HT burst at 10000.
  if (p.txop_us != 0) burst = std::max(burst, p.txop_us == -1 ? kMaxEdcaTxopUs : p.txop_us);
  const double g = std::max(p.ppdu_count, 1) * burst;
  const double b =
      (median_gap_us > 0 && std::isfinite(median_gap_us)) ? std::max(p.tick_count, 1) * median_gap_us : 0.0;
  const double floor_us = std::round(std::max(g, b));
  if (!(floor_us > 0)) return 0.0;
  return saturate_floor(floor_us);
}

// Both terms go through max, so the result is never below floor_us, and a term with unusable
// inputs is left out.
double widen_air_floor_us(double floor_us, double depth_bytes, double excursion_ms, double phy_bps,
                          double line_bps) {
  double out = floor_us;
  const bool rates_ok = std::isfinite(phy_bps) && std::isfinite(line_bps) && phy_bps > 0 && line_bps > 0;
  if (rates_ok && std::isfinite(depth_bytes) && depth_bytes > 0 && phy_bps > line_bps) {
    // The time a queue of depth_bytes needs to empty when the radio outruns the line: 250000 bytes
    // at 300 against 100 Mbit/s take 2e6 / 2e8 s = 10000 us. Without the phy_bps > line_bps test
    // the divisor could be zero or negative.
    const double drain_us = depth_bytes * kBitsPerByte / (phy_bps - line_bps) * kUsPerS;
    if (drain_us > 0 && std::isfinite(drain_us)) out = std::max(out, saturate_floor(std::round(drain_us)));
  }
  if (std::isfinite(excursion_ms) && excursion_ms > 0) out = std::max(out, saturate_floor(excursion_ms * kUsPerMs));
  return out;
}

// Fits a least-squares line to rate over time and calls the onset falling only if the mean, the
// fitted start, the slope and its significance all pass. On any other outcome, text names the
// first test that failed. Early returns leave the fit's figures unset, apart from n.
FallingOnsetFit falling_onset_fit(const std::vector<RatePoint>& rates, double line_bps, const FallingOnsetParams& p) {
  FallingOnsetFit f;
  const int n = static_cast<int>(rates.size());
  f.n = n;
  // Asking for fewer than 3 ticks gives a minimum of 2, the fewest that define a line.
  const int need = p.min_ticks >= kFitMinTicksAsked ? p.min_ticks : kFitMinTicksFloor;
  if (n < need) {
    f.text = "too few ticks";
    return f;
  }
  if (!(line_bps > 0) || !std::isfinite(line_bps)) {
    f.text = "no line reference";
    return f;
  }
  if (n == 0) {
    f.text = "zero time span";
    return f;
  }
  for (const RatePoint& r : rates) {
    if (!std::isfinite(r.t_us) || !std::isfinite(r.bps)) {
      f.text = "non-finite tick";
      return f;
    }
  }
  double sum_t = 0, sum_r = 0;
  for (const RatePoint& r : rates) {
    sum_t += r.t_us;
    sum_r += r.bps;
  }
  const double mean_t = sum_t / n;
  f.mean_bps = sum_r / n;
  double sxx = 0, sxy = 0, syy = 0;
  for (const RatePoint& r : rates) {
    sxx += (r.t_us - mean_t) * (r.t_us - mean_t);
    sxy += (r.t_us - mean_t) * (r.bps - f.mean_bps);
    syy += (r.bps - f.mean_bps) * (r.bps - f.mean_bps);
  }
  // The ends must be in time order as well as spread out, since the onset and end rates are read
  // at the first and last tick.
  if (!(sxx > 0) || !(rates.back().t_us > rates.front().t_us)) {
    f.text = "zero time span";
    return f;
  }
  f.slope = sxy / sxx;
  // A flat series has syy = 0 and would divide by zero; its correlation is set to 0.
  f.r = syy == 0 ? 0.0 : sxy / std::sqrt(syy * sxx);
  const double intercept = f.mean_bps - f.slope * mean_t;
  // Read from the fitted line, not from the first tick, so one noisy sample does not set the
  // onset.
  f.onset_bps = f.slope * rates.front().t_us + intercept;
  f.end_bps = f.slope * rates.back().t_us + intercept;
  double s = 0;
  // The residual variance divides by n - 2. Two ticks lie exactly on their line, so s stays 0 for
  // them.
  if (n > 2) {
    double ssr = 0;
    for (const RatePoint& r : rates) {
      const double e = r.bps - (f.slope * r.t_us + intercept);
      ssr += e * e;
    }
    s = std::sqrt(std::max(ssr, 0.0) / (n - 2));
  }
  // Slope over its standard error. Rates 9, 5, 4 at times 0, 1, 2 give slope -2.5, squared
  // residuals of 1.5 and sxx 2, so s is 1.22 and t is 2.5 / 0.87 = 2.9. With no residual the ratio
  // has no finite value, and a fixed one is used.
  if (s > 0) {
    f.t_stat = std::fabs(f.slope) / (s / std::sqrt(sxx));
  } else {
    f.t_stat = f.slope != 0 ? kPerfectFitT : 0.0;
  }
  // With over = 0.1 and a line of 100, the mean must exceed 110; a negative over counts as 0.
  if (!(f.mean_bps > (1.0 + std::max(p.over, 0.0)) * line_bps)) {
    f.text = "not over line";
  } else if (!(f.onset_bps > line_bps)) {
    f.text = "onset not above line";
  } else if (!(f.slope < 0)) {
    f.text = "not falling";
  } else if (f.t_stat >= p.min_t) {
    f.falling = true;
    f.text = "falling onset above line";
  } else {
    f.text = "fall not significant";
  }
  return f;
}

// Age is applied first, then the count, which keeps the last marks and so relies on the history
// being in push order. A max_age_s that is not finite or not positive turns the age limit off; at
// least one mark may stay.
std::vector<OnsetMark> prune_onset_history(const std::vector<OnsetMark>& history, double now,
                                           const OnsetHistoryParams& p) {
  std::vector<OnsetMark> out;
  const bool age_limited = std::isfinite(p.max_age_s) && p.max_age_s > 0;
  for (const OnsetMark& m : history) {
    if (age_limited && now - m.t > p.max_age_s) continue;
    out.push_back(m);
  }
  const std::size_t keep = static_cast<std::size_t>(std::max(p.keep, 1));
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

// Pruning after the push lets the new mark count towards keep; being last, it pushes out the
// oldest.
void push_onset_history(std::vector<OnsetMark>& history, double now, bool falling, const OnsetHistoryParams& p) {
  history.push_back({now, falling});
  history = prune_onset_history(history, now, p);
}

// Prunes a copy at the given time, so marks that have aged out since the last push no longer
// count. The minimum of 1 keeps an empty history from passing as repeated.
bool repeated_onset(const std::vector<OnsetMark>& history, double now, const OnsetHistoryParams& p) {
  int falling = 0;
  for (const OnsetMark& m : prune_onset_history(history, now, p)) falling += m.falling ? 1 : 0;
  return falling >= std::max(p.min_count, 1);
}

// With threshold 40 and hysteresis 5, the signal turns poor below 40 and, once latched, stays poor
// until it reaches 45. Off Wi-Fi or with an unusable reading, the latch is dropped at once.
bool signal_poor(bool latched, double quality, bool on_wifi, bool usable, const SignalParams& p) {
  if (!on_wifi || !usable) return false;
  if (latched) return quality < p.threshold + std::max(p.hysteresis, 0.0);
  return quality < p.threshold;
}

// Compares the median RTT of the probes within t_lo to t_hi, both ends included, with the idle
// baseline. Each refusal returns before the comparison, with its reason in text.
DpRttInflation dprtt_inflation_test(const std::vector<std::pair<double, double>>& samples, double t_lo, double t_hi,
                                    double baseline_ms, double extra_ms, bool rx_dominant, double k,
                                    double floor_ms) {
  DpRttInflation out;
  out.baseline_ms = baseline_ms;
  if (!rx_dominant) {
    out.text = "not rx-dominant (own-upload excluded)";
    return out;
  }
  if (!(baseline_ms > 0) || !std::isfinite(baseline_ms)) {
    out.text = "no idle baseline";
    return out;
  }
  std::vector<double> rtts;
  for (const auto& [t, rtt] : samples) {
    if (std::isfinite(t) && std::isfinite(rtt) && t >= t_lo && t <= t_hi) rtts.push_back(rtt);
  }
  out.n = static_cast<int>(rtts.size());
  if (rtts.empty()) {
    out.text = "no fresh probe in window";
    return out;
  }
  const MedianMad mm = median_mad(rtts);
  const double extra = (std::isfinite(extra_ms) && extra_ms > 0) ? extra_ms : 0.0;
  out.median_ms = mm.median;
  // The margin and the verdict below take the same k, spread and floor_ms, so the reported margin
  // belongs to the verdict. A positive extra_ms widens the spread and makes inflation harder to
  // claim.
  out.margin_ms = jitter_margin(k, mm.mad + extra, floor_ms);
  // A median below the baseline reports 0, not a negative inflation.
  out.inflation_ms = std::max(mm.median - baseline_ms, 0.0);
  out.above = above_jitter_margin(mm.median, baseline_ms, k, mm.mad + extra, floor_ms);
  out.text = out.above ? "dp-RTT above idle baseline + jitter margin" : "within jitter margin";
  return out;
}

}  // namespace lineest
