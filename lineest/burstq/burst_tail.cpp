#include "lineest/burstq/burst_tail.h"

#include <algorithm>

namespace lineest {
namespace {

constexpr int kIdleTries = 5;
constexpr double kIdleTimeoutS = 0.5;
constexpr double kIdleGapMs = 20;
constexpr int kMinIdle = 3;
constexpr double kProbeTimeoutS = 0.3;     // the pre-burst hop probe
constexpr double kProbeRetryMs = 200;      // after an unanswered pre-burst probe
constexpr int kMaxProbeFailuresInRow = 3;
constexpr double kBurstGapMs = 100;        // between bursts: let the queue empty
constexpr int kMinPackets = 96;
constexpr int kMaxPackets = 3072;
constexpr int kDefaultInFlight = 128;
constexpr int kStopNoOverdrive = 3;        // code-6 bursts that end the series
constexpr int kStopNoLossAtMax = 2;        // code-7 bursts at the largest size
constexpr int kStopTailInNoise = 3;        // code-9 bursts
constexpr int kStopClean = 7;              // clean bursts: more would not sharpen the median
constexpr int kStopSpoiledNoClean = 4;     // bursts that neither grew nor read, with no clean one
constexpr int kMinCleanForSlope = 3;       // clean bursts without two fill slopes: no rate will come
constexpr int kMinSlopeFits = 2;
constexpr double kMsPerS = 1000.0;

}  // namespace

bool tail_enough(int n_clean, int n_tight) {
  if (n_clean < 3) return false;
  return !(n_tight >= 1 && n_tight <= 2 && n_clean < 7);
}

void burst_tail_series(BqSeriesIo& io, const BurstTailRequest& request, BurstTailResult& result) {
  const double start = io.now_s();
  result.max_in_flight = request.max_in_flight < 1 ? kDefaultInFlight : request.max_in_flight;
  const bool paced = request.pace_factor > 0 && request.line_rate > 0;
  result.pace_rate = paced ? request.line_rate * request.pace_factor : 0;
  result.rx_tau_ms = request.rx_tau_ms;
  result.line_rate = request.line_rate;
  TailIdle idle;
  idle.floor_ms = request.rx_tau_ms;
  idle.line_rate = request.line_rate;

  int gathered = 0;
  for (int i = 0; i < kIdleTries && !io.cancelled(); ++i) {
    const double r = io.hop_rtt_ms(kIdleTimeoutS);
    if (r > 0) {
      result.idle_rtt_ms.push_back(r);
      ++gathered;
    }
    io.sleep_ms(kIdleGapMs);
  }
  if (io.cancelled()) {
    result.outcome = "cancelled";
    return;
  }
  if (gathered < kMinIdle) {
    idle.samples_ms = result.idle_rtt_ms;
    static_cast<TailVerdict&>(result) = burst_tail_verdict(idle, result.runs);
    return;
  }

  const double base = io.out_octets();
  const auto sent_since = [&] {
    const double now = io.out_octets();
    return (base < 0 || now < 0) ? 0.0 : now - base;
  };
  int n = request.packets < 1 ? kMinPackets : std::min(request.packets, kMaxPackets);
  int c6 = 0, c7 = 0, c9 = 0, c10 = 0, spoiled = 0, failures_in_row = 0;
  for (;;) {
    if (io.cancelled()) {
      result.outcome = "cancelled";
      break;
    }
    if (io.now_s() - start > request.time_cap_s) break;
    if (n * kBqBodyWireBytes + sent_since() > request.byte_cap) break;
    const double B = io.hop_rtt_ms(kProbeTimeoutS);
    if (!(B > 0)) {
      ++result.probe_failures;
      if (++failures_in_row >= kMaxProbeFailuresInRow) break;
      io.sleep_ms(kProbeRetryMs);
      continue;
    }
    failures_in_row = 0;
    result.idle_rtt_ms.push_back(B);

    BurstPlan plan;
    plan.packets = n;
    plan.marker_spacing_ms = request.marker_spacing_ms;
    const double packet_ms = request.line_rate > 0 ? kBqBodyWireBytes / request.line_rate * kMsPerS : 0;
    plan.tail_gap_ms = std::max(packet_ms, request.marker_spacing_ms);
    plan.max_in_flight = result.max_in_flight;
    plan.pace_rate = result.pace_rate;
    plan.pace_factor = paced ? request.pace_factor : 0;
    plan.rtt_before_ms = B;
    BurstDetail detail;
    detail.last_body_send_ms = -1;
    BurstRun run = io.run_bursts(plan, &detail);
    run.measured = 1;
    run.rtt_before_ms = B;
    const int code = analyze_burst(baseline_stats(result.idle_rtt_ms, request.rx_tau_ms), request.line_rate, run).code;
    result.runs.push_back(std::move(run));
    result.details.push_back(std::move(detail));

    bool stop = false;
    if (code == kBurstNoOverdrive) {
      stop = ++c6 >= kStopNoOverdrive;
    } else if (code == kBurstNoLoss) {
      if (n < kMaxPackets) n = std::min(2 * n, kMaxPackets);
      else stop = ++c7 >= kStopNoLossAtMax;
    } else if (code == kBurstTailInNoise) {
      stop = ++c9 >= kStopTailInNoise;
    } else if (code == kBurstClean) {
      ++c10;
    }
    if (code != kBurstNoLoss && code != kBurstClean) ++spoiled;
    idle.samples_ms = result.idle_rtt_ms;
    const TailVerdict v = burst_tail_verdict(idle, result.runs);
    // A series that shows it cannot give a reading ends with the bursts that
    // showed it: bursts that neither grow nor read, or (without a reference
    // rate) clean bursts whose fill slopes give no rate.
    const bool hopeless = (spoiled >= kStopSpoiledNoClean && v.n_clean == 0) ||
                          (!(request.line_rate > 0) && v.n_clean >= kMinCleanForSlope && v.n_rate_fits < kMinSlopeFits);
    if (stop || hopeless || c10 >= kStopClean || tail_enough(v.n_clean, v.n_tight)) break;
    io.sleep_ms(kBurstGapMs);
  }
  idle.samples_ms = result.idle_rtt_ms;
  static_cast<TailVerdict&>(result) = burst_tail_verdict(idle, result.runs);
  result.bytes_sent = sent_since();
}

}  // namespace lineest
