/*
 * Judges round-trip times against noise: whether they rose under load, and whether a probe train
 * built a queue whose drain rate can be read off. The jitter helpers form a bar from a baseline, a
 * spread and a floor, and classify_rtt_rise tests group medians against it. classify_backlog uses
 * its own band and a chain of least-squares fits, leaving at the first condition that settles the
 * verdict. Values computed before such an exit stay in the returned struct.
 */
#include "lineest/analysis/robust_stats.h"

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

constexpr double kHighLoadShare = 0.5;     // high-load samples carry at least half the peak load
constexpr double kNoiseBandSigmas = 3.0;   // the backlog noise band is 3 noise units wide
constexpr std::size_t kMinBacklogSamples = 5;
constexpr double kMinDrainFitR2 = 0.8;     // a drain fit weaker than this proves nothing
constexpr std::size_t kMinPercentileValues = 6;
constexpr double kLowerQuartile = 0.25;

}  // namespace

const char* to_string(RttRiseState state) {
  switch (state) {
    case RttRiseState::rose: return "rose";
    case RttRiseState::contended: return "contended";
    case RttRiseState::no_rise: return "no_rise";
    case RttRiseState::undecided: return "undecided";
  }
  return "undecided";
}

// The deviation is the plain median of distances, with no scaling to a standard deviation: 1, 2, 9
// has median 2, distances 1, 0, 7 and a result of 1.
MedianMad median_mad(const std::vector<double>& values) {
  if (values.empty()) return {};
  const double m = median(values);
  std::vector<double> d;
  d.reserve(values.size());
  for (double v : values) d.push_back(std::fabs(v - m));
  return {true, m, median(std::move(d))};
}

double jitter_margin(double k, double spread, double floor) {
  const double f = floor > 0 ? floor : 0.0;  // NaN fails the test and counts as 0
  const double kk = k > 0 ? k : 0.0;
  const double s = kk * spread;
  // std::max(f, s) would return f and hide a NaN spread. Passed on, it makes the bar NaN, and
  // above_jitter_margin is then false.
  if (std::isnan(s)) return s;
  return std::max(f, s);
}

double jitter_bar(double base, double k, double spread, double floor) {
  return base + jitter_margin(k, spread, floor);
}

bool above_jitter_margin(double x, double base, double k, double spread, double floor) {
  return x > jitter_bar(base, k, spread, floor);
}

// Either test is enough. With base 10, ratio 1.5 and a minimum delta of 3, an rtt of 13 passes by
// the delta; with base 2, an rtt of 3 passes by the ratio.
bool rtt_inflated(double rtt, double base, double ratio, double min_delta) {
  return at_least_times(rtt, base, ratio) || at_least_plus(rtt, base, min_delta);
}

// The order of the tests sets the verdict. With base 10, k 3, spread 0.5 and floor 1 the bar is
// 11.5: a high-load median of 14 with a low-load median of 10.5 is a rise, but with 12 at low load
// it is contended. A reference of 0 counts as absent even when its check is requested.
RttRiseVerdict classify_rtt_rise(const std::vector<RttLoadSample>& samples, double base, double spread,
                                 bool check_ref_base, double ref_base, bool check_ref_load, double ref_load,
                                 double k, double floor, double load_fraction) {
  RttRiseVerdict v;
  if (samples.empty()) return v;
  v.bar = jitter_bar(base, k, spread, floor);
  v.max_load = samples.front().load;
  for (const auto& s : samples) v.max_load = std::max(v.max_load, s.load);
  std::vector<double> high, low;
  for (const auto& s : samples) {
    if (s.load >= kHighLoadShare * v.max_load) high.push_back(s.rtt); else low.push_back(s.rtt);
  }
  // NaN or negative loads can fail the share test for the whole set; the samples then count as
  // high load so that the median has input.
  if (high.empty()) {
    for (const auto& s : samples) high.push_back(s.rtt);
    low.clear();
  }
  v.high_median = median(high);
  v.has_low = !low.empty();
  if (v.has_low) v.low_median = median(low);

  auto set = [&](RttRiseState s) {
    v.state = static_cast<std::int32_t>(s);
    return v;
  };
  // Comes before the test for a rise, so a baseline already above the reference gives contended
  // even if the samples stay under the bar.
  if (check_ref_base && ref_base != 0 && above_jitter_margin(base, ref_base, k, spread, floor)) {
    return set(RttRiseState::contended);
  }
  if (v.bar > v.high_median) return set(RttRiseState::no_rise);
  // The load reached must match the reference: with 100 and a fraction of 0.8, a peak of 79 is
  // contended and 80 goes on.
  if (check_ref_load && ref_load != 0 && ref_load * load_fraction > v.max_load) {
    return set(RttRiseState::contended);
  }
  // Latency above the bar at low load too means the rise does not follow this load.
  if (v.has_low && v.low_median >= v.bar) return set(RttRiseState::contended);
  return set(RttRiseState::rose);
}

// The output arguments are written only on success. Equal x values or a NaN in xs return false.
bool least_squares_fit(const std::vector<double>& xs, const std::vector<double>& ys, double& slope,
                       double& intercept, double& r2) {
  const std::size_t n = xs.size();
  if (n < 2 || ys.size() != n) return false;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += xs[i];
    my += ys[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  if (!(sxx > 0)) return false;
  const double b = sxy / sxx;
  const double a = my - b * mx;
  double sst = 0, sse = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sst += (ys[i] - my) * (ys[i] - my);
    const double e = ys[i] - (a + b * xs[i]);
    sse += e * e;
  }
  slope = b;
  intercept = a;
  // Constant ys have no variance to divide by, and r2 is set to 1.
  r2 = sst > 0 ? 1.0 - sse / sst : 1.0;
  return true;
}

// Expects samples in time order with a running byte count, since dwell and bytes are last minus
// first.
BacklogVerdict classify_backlog(const std::vector<BacklogSample>& s, double base_ms, double noise_ms) {
  BacklogVerdict v;
  const std::size_t n = s.size();
  v.n = static_cast<std::int32_t>(n);
  v.bar_ms = noise_ms > 0 ? kNoiseBandSigmas * noise_ms : 0.0;
  auto done = [&](const char* word) {
    v.verdict = word;
    return v;
  };
  if (n < kMinBacklogSamples) return done("short");
  v.dwell_ms = s[n - 1].t_ms - s[0].t_ms;
  v.bytes = s[n - 1].bytes - s[0].bytes;
  if (!(v.dwell_ms > 0)) return done("short");
  v.offer_Bps = v.bytes / (v.dwell_ms / kMsPerS);
  v.excess_lo_ms = s[1].rtt_ms - base_ms;
  // The smallest excess after the first sample decides, so a single later probe at or below the
  // bar ends as not backlogged.
  for (std::size_t i = 1; i < n; ++i) v.excess_lo_ms = std::min(v.excess_lo_ms, s[i].rtt_ms - base_ms);
  if (!(v.excess_lo_ms > v.bar_ms)) return done("not_backlogged");

  std::vector<double> leave_t, bytes, t, rtt;
  for (const auto& x : s) {
    // Send time plus round trip is when the answer arrived. Behind a standing queue these times
    // advance at the pace of the drain, so the slope of bytes over them is bytes per millisecond
    // drained.
    leave_t.push_back(x.t_ms + x.rtt_ms);
    bytes.push_back(x.bytes);
    t.push_back(x.t_ms);
    rtt.push_back(x.rtt_ms);
  }
  double s1 = 0, i1 = 0, r2 = 0;
  if (!least_squares_fit(leave_t, bytes, s1, i1, r2)) return done("inconclusive");
  v.fit_ok = true;
  v.r2 = r2;
  // The first probe may have met no queue yet; every later one stood above the bar.
  {
    const std::vector<double> lt(leave_t.begin() + 1, leave_t.end());
    const std::vector<double> by(bytes.begin() + 1, bytes.end());
    double sd = 0, id = 0, r2d = 0;
    if (lt.size() + 1 >= kMinBacklogSamples && least_squares_fit(lt, by, sd, id, r2d) && sd > 0 &&
        r2d >= kMinDrainFitR2) {
      v.drain_Bps = sd * kMsPerS;
      v.drain_span_ms = lt.back() - lt.front();
    }
  }
  double s2 = 0, i2 = 0, r2b = 0;
  if (least_squares_fit(t, rtt, s2, i2, r2b)) v.rise_ms = s2 * v.dwell_ms;
  // The later half is fitted alone to see whether the queue still grows at the end: 5 samples use
  // indices 2 to 4.
  const std::size_t h = n / 2;
  const std::vector<double> th(t.begin() + static_cast<std::ptrdiff_t>(h), t.end());
  const std::vector<double> rh(rtt.begin() + static_cast<std::ptrdiff_t>(h), rtt.end());
  double s3 = 0, i3 = 0, r2c = 0;
  if (!least_squares_fit(th, rh, s3, i3, r2c)) return done("inconclusive");
  v.tail_ms = s3 * (s[n - 1].t_ms - s[h].t_ms);
  if (!(v.tail_ms > v.bar_ms)) return done("plateau");
  if (s1 <= 0) return done("inconclusive");
  if (v.r2 < kMinDrainFitR2) return done("inconclusive");
  const double drain = s1 * kMsPerS;
  // A queue cannot grow while it drains faster than it is filled, so such a fit is not trusted.
  if (v.offer_Bps > 0 && drain > v.offer_Bps) return done("inconclusive");
  // The growth predicted is the time to drain the tail's bytes minus the time taken to send them.
  // 30000 bytes sent over 10 ms and drained at 2e6 bytes/s need 15 ms, so 5 ms is predicted. With
  // a bar of 1.5 ms, a measured tail of 4.2 ms agrees and one of 8 ms does not.
  v.tail_pred_ms = ((s[n - 1].bytes - s[h].bytes) / drain - (s[n - 1].t_ms - s[h].t_ms) / kMsPerS) *
                   kMsPerS;
  if (std::fabs(v.tail_pred_ms - v.tail_ms) > v.bar_ms) return done("plateau");
  v.has_slope = true;
  v.slope_Bps = drain;
  return done("slope");
}

// Picks an actual sample without interpolating: 10 values give position 2.25, cut to index 2.
// Fewer than 6 values return 0.
double percentile25(std::vector<double> values) {
  if (values.size() < kMinPercentileValues) return 0.0;
  std::sort(values.begin(), values.end(), nan_last_less);
  const auto idx = static_cast<std::size_t>(std::trunc(static_cast<double>(values.size() - 1) * kLowerQuartile));
  return values[idx];
}

// The tests run in a fixed order and the first obstacle is the one reported. The negated
// comparisons make a NaN baseline or dispersion count as absent.
std::string shared_line_unavailable_reason(bool te_answered, double idle_baseline, double dispersion,
                                           bool foreign_traffic) {
  if (!te_answered) return "no TTL answered Time-Exceeded";
  if (!(idle_baseline > 0)) return "no idle dp-RTT baseline";
  if (!(dispersion > 0)) return "no dp-RTT dispersion (no guard bar)";
  if (foreign_traffic) return "foreign traffic on the interface";
  return "";
}

}  // namespace lineest
