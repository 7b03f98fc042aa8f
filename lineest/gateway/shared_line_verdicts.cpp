/*
 * Turns logged ping times and byte rates into patterns, yes/no answers and display text, holding
 * no state between calls. idle_rtt_window and loaded_rtt_window cut sample vectors out of the ping
 * log in the form classify_pattern and below_baseline take; those reduce a vector to its median
 * and MAD and compare it with a baseline the caller supplies. settle_time_ms reads the same log
 * for a wait of the kind idle_rtt_window applies after loaded pings. The log must be in time
 * order, because the scans run back from the newest entry and stop at the first one that is too
 * old.
 */
#include "lineest/gateway/shared_line_verdicts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "lineest/analysis/robust_stats.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr std::size_t kMinPatternSamples = 2;       // one sample has no spread to judge
constexpr std::int64_t kSettleLookback_ms = 15000;  // loaded rises older than this have drained
constexpr std::int64_t kSettleMin_ms = 300;         // a queue needs at least this to drain
constexpr std::int64_t kSettleMax_ms = 3000;        // beyond this the rise is not our own queue
constexpr std::size_t kMinSpreadSamples = 5;        // fewer say nothing about a tail
constexpr double kSpreadLowPct = 10;
constexpr double kSpreadHighPct = 90;

}  // namespace

const char* to_string(RttPattern pattern) {
  switch (pattern) {
    case RttPattern::none: return "none";
    case RttPattern::rising: return "rising";
    case RttPattern::jittering: return "jittering";
  }
  return "none";
}

double MarginParams::margin(double mad_ms) const { return jitter_margin(k, mad_ms, floor_ms); }

// Only ever raises the floor. With k 4, floor 1 and a spread of 3.2, a MAD of 0.5 gives a margin
// of 3.2 instead of 2. The 0 that idle_spread_ms returns for too few samples leaves a non-negative
// floor as it was.
MarginParams MarginParams::with_idle_spread(double spread_ms) const {
  MarginParams out = *this;
  if (spread_ms > out.floor_ms) out.floor_ms = spread_ms;
  return out;
}

double idle_spread_ms(const std::vector<double>& idle_samples_ms) {
  if (idle_samples_ms.size() < kMinSpreadSamples) return 0;
  return percentile(idle_samples_ms, kSpreadHighPct) - percentile(idle_samples_ms, kSpreadLowPct);
}

RttPattern classify_pattern(const std::vector<double>& samples_ms, std::optional<double> baseline_ms,
                            double baseline_mad_ms, const MarginParams& p) {
  if (!baseline_ms || samples_ms.size() < kMinPatternSamples) return RttPattern::none;
  const MedianMad mm = median_mad(samples_ms);
  // The window's own MAD widens this margin, so a scattered window must shift further to count as
  // rising. With k 4, floor 1, baseline 20 and baseline MAD 0.5, a median of 31 with MAD 1 passes
  // 20 + 6. A median of 22 with MAD 5 misses 20 + 22, but 5 > 2 and 27 > 22 make it jittering.
  if (mm.median > *baseline_ms + p.margin(mm.mad + baseline_mad_ms)) return RttPattern::rising;
  // A queue of others only adds delay: a spread that stays around or below the
  // idle baseline is not theirs.
  if (mm.mad > p.margin(baseline_mad_ms) && mm.median + mm.mad > *baseline_ms + p.margin(baseline_mad_ms))
    return RttPattern::jittering;
  return RttPattern::none;
}

bool below_baseline(const std::vector<double>& samples_ms, std::optional<double> baseline_ms, double baseline_mad_ms,
                    const MarginParams& p) {
  if (!baseline_ms || samples_ms.size() < kMinPatternSamples) return false;
  const MedianMad mm = median_mad(samples_ms);
  // Only the baseline's MAD sets this margin; the window's own scatter plays no part. With k 4,
  // floor 1, baseline 20 and baseline MAD 0.5, the median must be under 18.
  return mm.median < *baseline_ms - p.margin(baseline_mad_ms);
}

std::string shared_direction_text(int dp_ttl, bool uplink, bool downstream) {
  if (dp_ttl == 0) return "path RTT";
  if (uplink && downstream) return "up+download (housemate up/download)";
  if (uplink) return "uplink (housemate uploading)";
  if (downstream) return "downstream (housemate downloading)";
  return "path RTT";
}

bool other_devices_busy(double wan_Bps, double own_Bps, double line_Bps, double fraction, double floor_Bps) {
  const double excess = std::max(wan_Bps - own_Bps, 0.0);
  // The floor keeps a slow line's bar from shrinking into noise. At fraction 0.1 and floor 20000,
  // a line of 1000000 gives a bar of 100000, while a line of 100000 gives 20000 rather than 10000.
  // An unknown line rate (0) leaves just the floor.
  const double bar = line_Bps > 0 ? std::max(line_Bps * fraction, floor_Bps) : floor_Bps;
  return excess > bar;
}

std::vector<double> idle_rtt_window(const std::deque<PingSample>& log, std::size_t n, std::int64_t settle_ms) {
  std::vector<double> out;
  // Going from the newest entry back makes the limit n keep the most recent samples; the reverse
  // at the end restores time order.
  for (auto it = log.rbegin(); it != log.rend() && out.size() < n; ++it) {
    if (it->loaded) continue;
    bool settling = false;
    // With settle 300 and a loaded ping at 1000, an unloaded one at 1200 is dropped and one at
    // 1400 is kept. An entry stamped later than the sample, as after a clock step back, gives a
    // negative gap and does not count as load before it.
    for (auto older = it; older != log.rend(); ++older) {
      const std::int64_t gap = it->unix_ms - older->unix_ms;
      if (gap > settle_ms) break;
      if (older->loaded && gap >= 0) {
        settling = true;
        break;
      }
    }
    if (!settling) out.push_back(it->rtt_ms);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<double> loaded_rtt_window(const std::deque<PingSample>& log, std::size_t n, std::int64_t span_ms) {
  std::vector<double> out;
  if (log.empty()) return out;
  const std::int64_t newest = log.back().unix_ms;
  for (auto it = log.rbegin(); it != log.rend() && out.size() < n; ++it) {
    // The age is taken from the newest entry of either kind, so a long idle stretch at the end of
    // the log leaves this window empty.
    if (newest - it->unix_ms > span_ms) break;
    if (it->loaded) out.push_back(it->rtt_ms);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t settle_time_ms(const std::deque<PingSample>& log, double baseline_ms) {
  if (log.empty()) return kSettleMin_ms;
  const std::int64_t newest = log.back().unix_ms;
  double rise_ms = 0;
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (newest - it->unix_ms > kSettleLookback_ms) break;
    // The extra delay of a loaded ping is the time the queue ahead of it took to empty, so the
    // rise itself serves as the wait. With baseline 20, a loaded ping of 850 gives 830 ms; a rise
    // of 50 is lifted to 300 and one of 5000 cut to 3000.
    if (it->loaded) rise_ms = std::max(rise_ms, it->rtt_ms - baseline_ms);
  }
  const auto whole_ms = std::max<std::int64_t>(static_cast<std::int64_t>(rise_ms), 0);
  return std::clamp(whole_ms, kSettleMin_ms, kSettleMax_ms);
}

std::string format_ms(double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", ms);
  return buf;
}

std::string clock_text(std::int64_t unix_ms) {
  const std::time_t t = static_cast<std::time_t>(unix_ms / kMsPerSInt);
  std::tm local{};
  // localtime_r fills the caller's struct, whereas localtime's static buffer could be overwritten
  // by another thread.
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace lineest
