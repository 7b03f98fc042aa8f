// Robust numbers and verdicts over noisy RTT and byte series.
//   baseline = median(rtt), spread = MAD = median(|rtt - baseline|) (unscaled)
//   margin   = max(floor, k * spread); a rise is x > baseline + margin
//   RTT-rise verdict: rose (the burst filled its own bottleneck queue), contended
//   (shared line: the measured rate is a lower bound), no_rise, undecided
//   backlog: drain rate = slope of bytes over the time each probe left the queue
// Degenerate input gives a defined verdict, never an exception; NaN inputs follow
// the comparisons as written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lineest {

struct MedianMad {
  bool present = false;
  double median = 0;
  double mad = 0;
};

enum class RttRiseState : std::int32_t { rose = 0, contended = 1, no_rise = 2, undecided = 3 };
const char* to_string(RttRiseState state);

struct RttRiseVerdict {
  std::int32_t state = static_cast<std::int32_t>(RttRiseState::undecided);
  double bar = 0;
  double high_median = 0;
  double max_load = 0;
  bool has_low = false;
  double low_median = 0;
};

struct RttLoadSample {
  double rtt = 0;   // ms
  double load = 0;  // bytes/s in the direction under test
};

struct BacklogSample {
  double t_ms = 0;
  double rtt_ms = 0;
  double bytes = 0;  // cumulative bytes sent by t_ms
};

struct BacklogVerdict {
  std::string verdict;  // "short", "not_backlogged", "inconclusive", "plateau", "slope"
  std::int32_t n = 0;
  bool has_slope = false;
  double slope_Bps = 0;
  bool fit_ok = false;
  double r2 = 0;
  double bar_ms = 0;
  double excess_lo_ms = 0;
  double rise_ms = 0;
  double tail_ms = 0;
  double tail_pred_ms = 0;
  double offer_Bps = 0;
  double dwell_ms = 0;
  double bytes = 0;
  // While the queue stood at every probe after the first: the bytes sent
  // between those probes over the time between their leaving the queue (send
  // time plus RTT), so what the sender added to the queue meanwhile is not
  // counted as carried. 0 when the queue did not stand or the fit failed.
  double drain_Bps = 0;
  double drain_span_ms = 0;  // the leave times the drain fit spans
};

MedianMad median_mad(const std::vector<double>& values);
double jitter_margin(double k, double spread, double floor);
double jitter_bar(double base, double k, double spread, double floor);
bool above_jitter_margin(double x, double base, double k, double spread, double floor);
bool rtt_inflated(double rtt, double base, double ratio, double min_delta);
RttRiseVerdict classify_rtt_rise(const std::vector<RttLoadSample>& samples, double base, double spread,
                                 bool check_ref_base, double ref_base, bool check_ref_load, double ref_load,
                                 double k, double floor, double load_fraction);
bool least_squares_fit(const std::vector<double>& xs, const std::vector<double>& ys, double& slope,
                       double& intercept, double& r2);
BacklogVerdict classify_backlog(const std::vector<BacklogSample>& samples, double base_ms, double noise_ms);
double percentile25(std::vector<double> values);
std::string shared_line_unavailable_reason(bool te_answered, double idle_baseline, double dispersion,
                                           bool foreign_traffic);

}  // namespace lineest
