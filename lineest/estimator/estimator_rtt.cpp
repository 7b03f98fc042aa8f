// The minimum RTT to the first hops (a floor, only ever lowered) and the seat's
// dp-RTT baseline: the median and MAD of the latest dp probe series, kept only
// when it sits close to the floor (an idle window).
#include <algorithm>
#include <cstdio>
#include <limits>

#include "lineest/analysis/robust_stats.h"
#include "lineest/estimator/real_estimator.h"

namespace lineest {
namespace {

constexpr int kMinRttProbes = 5;
constexpr double kDpProbeTimeout_s = 1.0;
constexpr int kHopEchoTimeoutMs = 800;
constexpr int kHopEchoTtl = 64;
constexpr int kHopEchoPayload = 32;
constexpr int kProbeBasePort = 33434;
// The port offset is the running counter modulo 64, so ports cycle through 33434 to 33497 and one
// series continues where the previous one stopped.
constexpr int kProbePorts = 64;
constexpr std::size_t kBaselineMinSeries = 3;
constexpr double kBaselineBarMads = 3.0;
constexpr double kImproveEps_ms = 1e-9;

// -1 unless value, floor and mad are all above 0; 0 at or below the floor.
double mads_above_floor(double value, double floor, double mad) {
  // With value 12, floor 10 and mad 0.5 the result is (12 - 10) / 0.5 = 4. The -1 for missing
  // input lies below the bar, so a seat without a floor yet does not have its baseline refused on
  // that ground.
  if (!(value > 0 && floor > 0 && mad > 0)) return -1;
  if (value - floor <= 0) return 0;
  return (value - floor) / mad;
}

}  // namespace

void RealEstimator::measure_min_rtt(const MainLoopArgs& args) { measure_min_rtt(args.target, 0, false); }

// A positive ttl, given or taken from the passive dp path, selects UDP probes. Otherwise the known
// first hop is echoed, unless it is the target itself. The smallest positive reply of the series
// is what counts, since queueing can only add delay.
void RealEstimator::measure_min_rtt(const std::string& target, int ttl, bool publish) {
  if (ttl == 0) ttl = passive_dp_ttl_ > 0 ? passive_dp_ttl_ : 0;
  std::vector<double> rtts;
  std::string label;
  if (ttl > 0) {
    // The burst tail runs under the same mutex, so the dp series cannot overlap a burst and
    // measure its queue.
    std::lock_guard probe(probe_mutex_);
    // Only this branch refills the series. After a hop echo, check_dp_rtt_baseline still sees the
    // dp replies of an earlier call.
    dp_series_.clear();
    for (int i = 0; i < kMinRttProbes && is_running(); ++i) {
      const int port = kProbeBasePort + static_cast<int>(probe_port_counter_++ % kProbePorts);
      if (const auto r = udp_probe(target, ttl, port, kDpProbeTimeout_s); r && *r > 0) {
        dp_series_.push_back(*r);
        rtts.push_back(*r);
      }
    }
    label = "dp TTL-" + std::to_string(ttl);
  } else if (echo_hop_known_ && echo_hop_ttl_ > 0 && !echo_hop_addr_.empty() && target != echo_hop_addr_) {
    for (int i = 0; i < kMinRttProbes && is_running(); ++i) {
      if (const auto r = echo(echo_hop_addr_, kHopEchoTtl, kHopEchoTimeoutMs, kHopEchoPayload); r && *r > 0) {
        rtts.push_back(*r);
      }
    }
    label = "hop echo " + echo_hop_addr_;
  }
  const std::int64_t now_ms = clock_->unix_ms();
  double floor = 0;
  bool improved = false;
  if (!rtts.empty()) {
    const double best = *std::min_element(rtts.begin(), rtts.end());
    {
      std::lock_guard g(mutex_);
      // A floor of 0 or less means none is known yet, so the first reply counts as an improvement.
      // The epsilon keeps rounding noise from being logged as a new minimum.
      improved = min_ping_ms_ <= 0 || min_ping_ms_ - best > kImproveEps_ms;
      min_ping_ms_ = min_ping_ms_ <= 0 ? best : std::min(min_ping_ms_, best);
      floor = min_ping_ms_;
      sample_.min_rtt = floor;
      sample_.min_rtt_ts = now_ms;
      if (publish) {
        // The published ping is this series' best reply, which may lie above the floor stored in
        // min_rtt.
        sample_.last_ping = best;
        sample_.last_ping_ts = now_ms;
      }
    }
    if (publish) ping_log_.add(now_ms, best, false);
    if (publish || improved) {
      char line[128];
      std::snprintf(line, sizeof line, "minRTT (%s) %.1f ms", label.c_str(), floor);
      log(line);
    }
  } else if (publish) {
    log("minRTT unavailable (no TTL path, no usable first hop)");
  }
  // Once the clear generation has moved on, the floor stays in memory and is not written to the
  // line store.
  if (floor > 0 && clear_generation_.load() == startup_generation_ && !store_.cur_line.empty()) {
    store_.lower_minrtt(store_.cur_line, floor);
  }
}

void RealEstimator::check_dp_rtt_baseline(bool run) {
  if (!run || dp_series_.size() < kBaselineMinSeries) return;
  const MedianMad mm = median_mad(dp_series_);
  // A series whose replies are all equal has a MAD of 0. It gives no scale for the distance to the
  // floor and leaves the stored baseline as it was.
  if (!(mm.median > 0 && mm.mad > 0)) return;
  double floor = 0;
  {
    std::lock_guard g(mutex_);
    floor = min_ping_ms_;
  }
  const double d = mads_above_floor(mm.median, floor, mm.mad);
  // The comparison is strict: with a floor of 10 ms and a MAD of 0.5 ms, a median of 11.5 ms is
  // exactly 3 MAD above and is kept, while 12 ms is refused.
  if (d > kBaselineBarMads) {
    // The flag limits the trace to one line per run of refusals. The next accepted series clears
    // it and is announced once.
    if (!dp_baseline_refused_) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "dp-RTT baseline refused: %.2f ms is %.1f MAD above this seat's minRTT floor %.2f ms (bar %.0f) "
                    "\xE2\x80\x94 not an idle window",
                    mm.median, d, floor, kBaselineBarMads);
      log(line);
      dp_baseline_refused_ = true;
    }
    return;
  }
  if (dp_baseline_refused_) {
    log("dp-RTT baseline accepted again (an idle window returned)");
    dp_baseline_refused_ = false;
  }
  SeatRecord& seat = current_seat_record(store_);
  seat.dp_base_med = mm.median;
  seat.dp_base_mad = mm.mad;
  seat.dp_base_t = clock_->unix_s();
  persist("persist_fp", 0, 0, 0, 0);
}

}  // namespace lineest
