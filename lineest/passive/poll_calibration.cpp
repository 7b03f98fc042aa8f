/*
 * Reduces the read times of a NIC's octet counter to a cadence, and the cadence to a poll rate.
 * calibrate_poll_step drives the work: it drops late reads, has modal_cluster_stat find a low and
 * a typical gap, and adopts them only if the freshness rule allows. No state is kept; the result
 * carries a full PollCal for the caller to persist.
 */
#include "lineest/passive/poll_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kCadenceMaxPeriod_us = 5000;
constexpr double kDefaultCost_us = 30;
constexpr double kMinPeriod_us = 20;
constexpr std::size_t kMinGaps = 8;
constexpr double kProbeReadLimit_us = 1000;

}  // namespace

CadenceStat fresh_poll_cadence(const PollCal& cal, double now) {
  if (!(cal.cadence_min_us > 0) || now - cal.t > kLearnedFresh_s) return {};
  return {cal.cadence_min_us, cal.cadence_mod_us, true};
}

double active_poll_hz(const CadenceStat& cadence, double call_cost_us, double fallback_hz) {
  if (!cadence.valid || !(cadence.min_us > 0)) return fallback_hz;
  const double c = std::min(cadence.min_us / 3, kCadenceMaxPeriod_us);
  const double k = 10 * (call_cost_us > 0 ? call_cost_us : kDefaultCost_us);
  // The slowest demand wins: a 1000 us cadence asks for 333 us and a 50 us read cost for 500 us,
  // giving 2000 Hz.
  const double p = std::max({k, c, kMinPeriod_us});
  return 1e6 / p;
}

CadenceStat modal_cluster_stat(const std::vector<std::int64_t>& times, double poll_us) {
  std::vector<double> gaps;
  for (std::size_t k = 1; k < times.size(); ++k) {
    if (times[k] - times[k - 1] > 0) gaps.push_back(static_cast<double>(times[k] - times[k - 1]));
  }
  if (gaps.size() < kMinGaps) return {};
  std::sort(gaps.begin(), gaps.end());
  const std::size_t n = gaps.size();
  // The 10th percentile stands in for the minimum: with 8 gaps the index is lround(0.7) = 1, so
  // one stray short gap does not set it.
  const std::size_t at = std::min(static_cast<std::size_t>(std::lround((n - 1) * 0.1)), n - 1);
  CadenceStat out;
  out.min_us = gaps[at];
  std::size_t best_lo = 0, best_hi = 0, best_n = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Each gap gathers its sorted neighbours from 0.85 to 1.15 times its size; the largest group
    // wins, and a tie keeps the shorter gaps.
    const double g = gaps[k];
    std::size_t lo = k;
    while (lo > 0 && gaps[lo - 1] >= 0.85 * g) --lo;
    std::size_t hi = k;
    while (hi + 1 < n && gaps[hi + 1] <= 1.15 * g) ++hi;
    if (hi - lo + 1 > best_n) {
      best_n = hi - lo + 1;
      best_lo = lo;
      best_hi = hi;
    }
  }
  out.modal_us = std::floor(gaps[(best_lo + best_hi) / 2]);
  // A gap this near the poll period may show the polling rather than the NIC: polling at 1000 us
  // rejects a minimum of 1200 us.
  if (poll_us > 0 && 1.5 * poll_us >= out.min_us) return {};
  out.valid = out.min_us > 0;
  return out;
}

double min_positive(double a, double b) {
  if (a > 0 && b > 0) return std::min(a, b);
  if (a > 0) return a;
  if (b > 0) return b;
  return 0;
}

bool older_than_30_days(double value, double age_s) { return !(value > 0) || age_s > kLearnedFresh_s; }

bool within_1_5x(double value, double ref) {
  if (!(value > 0)) return false;
  if (!(ref > 0)) return true;
  return value <= 1.5 * ref;
}

double median_of_costs(std::vector<double> s) {
  if (s.size() < 2) return 0;
  std::sort(s.begin(), s.end());
  const std::size_t n = s.size();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

PollCalStep calibrate_poll_step(const PacedPoll& poll, int direction, bool from_probe_read, const PollCal& stored,
                                double now, double fallback_hz) {
  PollCalStep out;
  // Starting from the stored record keeps its read cost, and hands it back unchanged when nothing
  // is adopted.
  out.cal = stored;
  const PollSeries& s = direction == 1 ? poll.tx : poll.rx;
  std::vector<std::int64_t> times;
  for (std::size_t k = 0; k < s.t_us.size(); ++k) {
    if (k >= s.late.size() || s.late[k] == 0) times.push_back(s.t_us[k]);
  }
  const CadenceStat stat = modal_cluster_stat(times, poll.median_gap_us);
  if (!stat.valid) return out;
  char buf[160];
  if (from_probe_read && !within_1_5x(stat.min_us, kProbeReadLimit_us)) {
    std::snprintf(buf, sizeof buf,
                  "poll cal: probe read ~%.0f us \xE2\x80\x94 coarser than the paced capture resolves; idle artefact, "
                  "not adopted",
                  stat.min_us);
    out.line = buf;
    return out;
  }
  bool adopt = true;
  if (stored.cadence_min_us > 0 && now - stored.t <= kLearnedFresh_s) {
    // A fresh 1000 us cadence yields to 400 us but not to 500 us, since the comparison is strict.
    adopt = stat.min_us > 0 && stored.cadence_min_us > 2 * stat.min_us;
  }
  if (!adopt) return out;
  out.adopted = true;
  out.cal.cadence_min_us = stat.min_us;
  out.cal.cadence_mod_us = stat.modal_us;
  out.cal.t = now;
  std::snprintf(buf, sizeof buf, "poll cal: NIC cadence min ~%.0f us (modal ~%.0f us) -> active poll %.0f Hz",
                stat.min_us, stat.modal_us, active_poll_hz(stat, stored.call_cost_us, fallback_hz));
  out.line = buf;
  return out;
}

}  // namespace lineest
