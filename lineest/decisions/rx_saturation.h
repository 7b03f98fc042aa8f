// The rx saturation guard: a download measures the line only when the line was
// the bottleneck. Every rx raise (kinds 3 and 4) is asked whether the epoch
// carries a queueing fingerprint:
//   dp-RTT      the first hops' RTT rose above the idle baseline + 4 MADs
//               (at least 1 ms) while the download ran (the certificate)
//   micro/macro the burst's fine structure was line-shaped (or never queued)
//   limitation  the per-flow byte lane called the flows line-limited
//   rx queue    the RTT sampler saw the line's downlink queue stand through it
// and whether its from-idle windows were all below the bucket. Without a
// fingerprint the raise would be held; by default only reported ("dry-run"),
// and the value then goes out as a lower bound, never measured (the reading
// gate takes would_hold as the transfer's evidence).
// Every evaluation is counted for the "[wave-g]" summary.
// Pure: inputs are handed in, texts go to the note.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/decisions/bucket_verdicts.h"
#include "lineest/decisions/commit.h"
#include "lineest/decisions/queue_shape.h"
#include "lineest/decisions/wifi_guards.h"

namespace lineest {

struct RxDpRttCertificate {
  bool certified = false;
  double inflation_ms = 0;
  double rate_bps = 0;  // bits/s
};

struct SaturationGuardState {
  double idle_baseline_ms = 0;
  double idle_mad_ms = 0;
  RxDpRttCertificate cert;
  bool cert_reported = false;
  GuardCounters counters;
  std::uint64_t log_key = 0;
  double log_time_s = 0;
  void reset_counters() {
    counters = GuardCounters{};
    log_key = 0;
    log_time_s = 0;
  }
};

struct DpRttCertInput {
  const PollSeries* rx = nullptr;
  bool is_download = false;
  std::optional<std::pair<double, double>> monitor_baseline;  // (median, MAD) of the shared-line monitor
  std::int64_t now_ms = 0;                                     // the epoch's end, Unix ms
  std::vector<std::pair<double, double>> probes;               // (Unix ms, RTT ms) since now_ms - 30 s
};

DpRttInflation rx_dprtt_certificate(SaturationGuardState& state, const DpRttCertInput& in,
                                    const std::function<void(const std::string&)>& note);

struct SaturationGuardInput {
  bool enabled = true;
  bool enforce = kRxSatGuardEnforce;
  StepLawFit micro_macro;
  double peak_ref_Bps = 0;
  double committed_tier3_Bps = 0;
  BucketClass bursts = BucketClass::none;
  bool lane_valid = false;
  int limiter = 0;       // 0 undec, 1 sender, 2 receiver, 3 line
  int window_limit = 0;  // 1 rcvwnd, 2 split
  bool downlink_queue_stood = false;  // the RTT sampler's verdict on the download
};

// Empty: the raise may proceed; otherwise the hold reason. would_hold (when
// given) gets why the guard would hold a raise it lets through (dry-run), else "".
std::string rx_saturation_guard(SaturationGuardState& state, int kind, double candidate,
                                const SaturationGuardInput& in, const std::function<void(const std::string&)>& note,
                                std::string* would_hold = nullptr);

// The "[wave-g]" lines when due (force, or new counts and 300 s since the last).
std::vector<std::string> saturation_guard_due_lines(SaturationGuardState& state, double now_steady_s, bool force,
                                                    bool enforcing);

}  // namespace lineest
