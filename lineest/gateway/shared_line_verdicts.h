// The pure tests behind the shared-line verdicts: the RTT patterns of a sample
// window against the idle baseline, the WAN-meter excess test, the windows read
// from the ping log and the settle time, and the direction words of the lines.
//
//   margin(x)  = max(max(floor, 0), max(k, 0) * x)        (jitter_margin)
//   (m, w)     = median and MAD of the window
//   "rising"   : m > B + margin(w + M)    the whole window moved up
//   "jittering": w > margin(M) and m + w > B + margin(M)
//                                         the window spreads far wider than idle, upwards
//   below idle : m < B - margin(M)        no pattern: queues only add delay, so the
//                                         baseline is stale, not the line shared
//   busy others: max(wan - own, 0) > (line > 0 ? max(line * fraction, floor) : floor)
//
// A window of fewer than 2 samples, or no baseline, finds no pattern. These
// functions do not decide when to probe or what to publish; the monitor does.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "lineest/core/ping_log.h"

namespace lineest {

enum class RttPattern { none, rising, jittering };
const char* to_string(RttPattern pattern);

// The margin parameters: k = share_sigmas, floor = sat_rtt_min_infl_ms.
struct MarginParams {
  double k = 4.0;
  double floor_ms = 1.0;
  [[nodiscard]] double margin(double mad_ms) const;
  // The same parameters with the floor raised to the measured idle spread.
  [[nodiscard]] MarginParams with_idle_spread(double spread_ms) const;
};

// How far idle samples scatter: the 90th minus the 10th percentile of the idle
// bursts' samples, 0 for fewer than 5. A margin below it reads the line's (or
// the machine's) own idle jitter as a queue.
[[nodiscard]] double idle_spread_ms(const std::vector<double>& idle_samples_ms);

// A window whose median sits below the baseline by more than the idle margin.
[[nodiscard]] bool below_baseline(const std::vector<double>& samples_ms, std::optional<double> baseline_ms,
                                  double baseline_mad_ms, const MarginParams& p);

[[nodiscard]] RttPattern classify_pattern(const std::vector<double>& samples_ms, std::optional<double> baseline_ms,
                                          double baseline_mad_ms, const MarginParams& p);

// "path RTT" on an ICMP-only path (dp_ttl 0), else the housemate direction words.
[[nodiscard]] std::string shared_direction_text(int dp_ttl, bool uplink, bool downstream);

[[nodiscard]] bool other_devices_busy(double wan_Bps, double own_Bps, double line_Bps, double fraction,
                                      double floor_Bps);

// At most n unloaded samples, oldest first; an unloaded sample is skipped when a
// loaded one lies 0..settle ms before it.
[[nodiscard]] std::vector<double> idle_rtt_window(const std::deque<PingSample>& log, std::size_t n,
                                                  std::int64_t settle_ms);
// At most n loaded samples, oldest first, none more than span ms older than the newest entry.
[[nodiscard]] std::vector<double> loaded_rtt_window(const std::deque<PingSample>& log, std::size_t n,
                                                    std::int64_t span_ms);
// The queue's drain time after own traffic: the largest loaded rise over the
// baseline in the last 15 s, clamped to 300..3000 ms.
[[nodiscard]] std::int64_t settle_time_ms(const std::deque<PingSample>& log, double baseline_ms);

// "%.0f" of a millisecond figure.
[[nodiscard]] std::string format_ms(double ms);
// The local time of a Unix-ms instant as "%H:%M:%S".
[[nodiscard]] std::string clock_text(std::int64_t unix_ms);

}  // namespace lineest
