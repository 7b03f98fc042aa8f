// Uplink token-bucket depth from a from-idle burst sweep.
//   excess(B) = RTT of a probe sent right behind a burst of B wire bytes - idle RTT
//   below the bucket depth (CBS) excess stays within the noise; above it the
//   queue grows: excess(B) ~ slope x (B - CBS), so CBS = the line's x-intercept
// Cleaning before the fit: a censored tail (probes lost behind the largest
// bursts were lost to overflow, the survivors are biased low), sizes answered
// fewer than twice, and points that break a non-decreasing chain (excess cannot
// fall with a larger burst). The line is Theil-Sen. Pure: no I/O, no clock.
// It does not tell a token bucket from a dead time, nor estimate the drain rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lineest {

struct CbsPoint {
  double bytes = 0;          // burst size, wire bytes
  double excess_ms = 0;      // median excess of the answered probes; 0 when none
  std::int32_t answered = 0; // bursts of this size whose probe was answered
  std::int32_t sent = 0;     // bursts of this size sent
};

struct CbsFit {
  std::string verdict;  // "flat", "queue_always", "knee", "inconclusive"
  bool cbs_known = false;
  double cbs_bytes = 0;
  bool is_bound = false;
  bool xint_known = false;
  double xint_bytes = 0;
  std::string source;  // "xint", "bracket" or empty
  bool slope_known = false;
  double slope_ms_per_byte = 0;
  bool r2_known = false;
  double r2 = 0;
  double span_ms = 0;
  std::int32_t n_fit = 0;
  double band_lo_bytes = 0;
  double band_hi_bytes = 0;
  std::int32_t n_in = 0;
  std::vector<double> dropped_censored_bytes;
  std::vector<double> dropped_reps_bytes;
  std::vector<double> dropped_nonmono_bytes;
  double mono_allow_ms = 0;
  bool mar_known = false;
  double mar_ms = 0;
  double mar_bar_ms = 0;
  bool robust_ok = false;
};

// No result for fewer than three points.
[[nodiscard]] std::optional<CbsFit> fit_cbs_knee(const std::vector<CbsPoint>& points, double baseline_mad_ms,
                                                 double sweep_min_bytes, double sweep_max_bytes);

// Indices (ascending) of a longest chain whose values never drop by more than
// `allowance` from one member to the next; among equally long chains the one
// through lower values wins, and on equal values the earlier member.
[[nodiscard]] std::vector<std::int32_t> longest_monotone_chain(const std::vector<double>& values,
                                                               double allowance);

}  // namespace lineest

namespace lineest {
struct DeepCalContext;
// The sweep sizes: n values from lo to hi, evenly spaced; {hi} for n <= 1.
[[nodiscard]] std::vector<double> linear_sizes(double lo, double hi, int n);
// Two CBS readings more than 15 % apart, both usable.
[[nodiscard]] bool cbs_methods_disagree(double a, bool a_ok, double b, bool b_ok);
// bytes / rate in ms; -1 without a rate.
[[nodiscard]] double drain_ms(double rate, double bytes);
// Merges a CBS reading into the run's line record and saves the store when asked.
void store_tx_cbs(DeepCalContext& context, double cbs_bytes, const std::string& method, double band_lo,
                  double band_hi, double drain_bps);
}  // namespace lineest
