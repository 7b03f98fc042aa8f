/*
 * Decides whether a raise of the rx line is held for want of a sign that the line itself limited
 * the download. rx_dprtt_certificate leaves its finding in the shared SaturationGuardState, and
 * rx_saturation_guard weighs it with three other witnesses, returning text to hold the raise or an
 * empty string to let it pass. The certificate must therefore be taken before the guard runs, or
 * the guard judges by the previous one. The guard also feeds the counters that
 * saturation_guard_due_lines reports.
 */
#include "lineest/decisions/rx_saturation.h"

#include "lineest/analysis/rate_compare.h"
#include "lineest/base/units.h"
#include "lineest/decisions/contention_witness.h"
#include "lineest/decisions/raise_gate.h"

namespace lineest {
namespace {
constexpr double kBitsPerKbit = 1000.0;
constexpr double kInflationK = 4.0;
constexpr double kInflationFloorMs = 1.0;
constexpr double kLogIntervalS = 300.0;
constexpr int kLimiterSender = 1;
constexpr int kLimiterReceiver = 2;
constexpr int kLimiterLine = 3;
}  // namespace

DpRttInflation rx_dprtt_certificate(SaturationGuardState& st, const DpRttCertInput& in,
                                    const std::function<void(const std::string&)>& note) {
  // A missing or non-positive monitor baseline leaves the stored pair in force for this epoch.
  // Value and spread are replaced together, so the test never mixes two baselines.
  if (in.monitor_baseline && in.monitor_baseline->first > 0) {
    st.idle_baseline_ms = in.monitor_baseline->first;
    st.idle_mad_ms = in.monitor_baseline->second;
  }
  const double span = in.rx ? tick_span_us(*in.rx) : 0.0;
  DpRttInflation inflation;
  if (st.idle_baseline_ms > 0 && in.rx && in.rx->size() > 0) {
    // Probes are judged over the transfer's own span, taken to end at now_ms: a span of 8,000,000
    // us reaches back 8000 ms.
    const double hi = static_cast<double>(in.now_ms);
    const double lo = hi - span / kUsPerMs;
    inflation = dprtt_inflation_test(in.probes, lo, hi, st.idle_baseline_ms, st.idle_mad_ms, in.is_download,
                                     kInflationK, kInflationFloorMs);
  }
  double bytes = 0;
  if (in.rx)
    for (const auto v : in.rx->octets) bytes += static_cast<double>(v);
  // This rate is in bits per second, unlike the _Bps values: 25,000,000 bytes over 2 s give
  // 100,000,000, noted as 100000k. A zero span gives rate 0 and so no certificate.
  const double rate = span > 0 ? bytes * kBitsPerByte / (span / kUsPerS) : 0.0;
  const bool certified = in.is_download && inflation.above && inflation.inflation_ms > 0 && rate > 0;
  // Overwritten on every call, so an epoch that fails the test also withdraws the earlier
  // certificate.
  st.cert = certified ? RxDpRttCertificate{true, inflation.inflation_ms, rate} : RxDpRttCertificate{};
  // Notes go out on a change of state, not per epoch.
  if (certified != st.cert_reported) {
    st.cert_reported = certified;
    if (note) {
      if (certified) {
        note("rx dp-RTT saturation certificate: organic download is line-limited (dp-RTT +" +
             std::to_string(static_cast<long long>(inflation.inflation_ms)) + " ms) \xE2\x80\x94 rx line floor ~" +
             std::to_string(static_cast<long long>(rate / kBitsPerKbit)) +
             "k [rx saturation guard: queueing fingerprint PRESENT]");
      } else {
        note("rx dp-RTT saturation certificate: cleared");
      }
    }
  }
  return inflation;
}

std::string rx_saturation_guard(SaturationGuardState& st, int kind, double candidate,
                                const SaturationGuardInput& in, const std::function<void(const std::string&)>& note,
                                std::string* would_hold) {
  if (would_hold != nullptr) would_hold->clear();
  // Other kinds of raise pass here uncounted, with would_hold already emptied.
  if (kind != kRaiseKindRxOnset && kind != kRaiseKindRxConfident) return {};
  GuardInput g;
  g.enabled = in.enabled;
  g.enforce = in.enforce;
  g.in_scope = true;
  // An absent certificate is 2 here, while the other witnesses use 0. Compare with 1, as the
  // source list below does; a plain truth test would take 2 for a certificate.
  g.dprtt = st.cert.certified ? 1 : 2;
  const QueueShapeVerdict shape =
      queue_shape_verdict(in.micro_macro, QueueShapeInput{candidate, in.peak_ref_Bps, in.committed_tier3_Bps});
  g.micro = queue_shape_certificate(shape.code, kMicroCase4Commit);
  g.limit = in.lane_valid && in.limiter == kLimiterLine ? 1 : 0;
  g.queue = in.downlink_queue_stood ? 1 : 0;
  g.size_class = guard_bucket_class(in.bursts);
  const GuardVerdict v = saturation_guard_verdict(g);
  // Counted before the outcomes part, so passed, dry-run and held candidates all reach the report.
  count_guard_verdict(st.counters, g, v, candidate);
  std::string limitation;
  // Explains a hold or a dry run in words; the verdict is already made and does not change.
  if (in.lane_valid && (in.limiter == kLimiterSender || in.limiter == kLimiterReceiver))
    limitation = " [limitation: " + limiter_name(in.limiter) + "-limited/" + window_limit_name(in.window_limit) + "]";
  const auto say = [&](const std::string& t) {
    if (note) note(t);
  };
  // In a dry run the raise passes, so the return is empty and the reason travels through the note
  // and would_hold instead.
  if (v.allow && v.would_hold) {
    say("rx saturation guard: WOULD HOLD " + format_mbit(candidate) + " \xE2\x80\x94 " + v.message + limitation +
        " [" + v.reason + "; dry-run, not enforced] [micro/macro: " + queue_shape_name(shape.code) + "]");
    if (would_hold != nullptr) *would_hold = "the rx saturation guard would hold it (" + v.reason + ")";
    return {};
  }
  if (v.allow && v.reason == "certified") {
    std::string sources;
    const auto add = [&](bool on, const char* name) {
      if (!on) return;
      if (!sources.empty()) sources += " + ";
      sources += name;
    };
    add(g.dprtt == 1, "dp-RTT");
    add(g.micro == 1, "micro/macro");
    add(g.limit == 1, "limitation");
    add(g.queue == 1, "rx queue");
    say("rx saturation guard: certified " + format_mbit(candidate) + " by " + sources + " [micro/macro: " +
        queue_shape_name(shape.code) + "; bursts: " + bucket_class_name(in.bursts) + "]");
    return {};
  }
  if (v.allow) return {};
  return v.message + limitation;
}

std::vector<std::string> saturation_guard_due_lines(SaturationGuardState& st, double now, bool force,
                                                    bool enforcing) {
  // An unchanged sum of evaluations and epochs means nothing new to report.
  const std::uint64_t key = static_cast<std::uint64_t>(st.counters.evals + st.counters.epochs);
  if (!force) {
    if (key == st.log_key) return {};
    // A zero log time lets the first report out at once; after one at 1000 s the next unforced one
    // waits until 1300 s. A forced report skips both checks but still restarts the interval.
    if (st.log_time_s > 0 && now - st.log_time_s < kLogIntervalS) return {};
  }
  st.log_key = key;
  st.log_time_s = now;
  return saturation_guard_lines(st.counters, enforcing);
}

}  // namespace lineest
