#include "lineest/probes/saturation_gate.h"

#include <cmath>

namespace lineest {
namespace {

constexpr int kTtlSeriesProbes = 20;           // 10 answers of 20 accept a TTL
constexpr int kRateLimitTrains[] = {8, 20, 40, 80, 150};
constexpr double kTrainAnswerShare = 0.9;
constexpr double kTrainTimeoutS = 1.5;
constexpr double kTrainPauseS = 0.4;           // lets a token-bucket limiter refill between trains
constexpr int kTauTrain = 120;

}  // namespace

GateOutcome run_saturation_gate(ActiveProber& prober, const GateInputs& in) {
  GateOutcome out;
  out.ratelimit = in.stored_ratelimit;
  int ttl = in.stored_ttl;
  if (!in.force && in.reusable_facts) {
    out.reused = true;
    ttl = in.reusable_facts->first;
    out.ratelimit = in.reusable_facts->second;
  }
  // TTL: the stored one unless a search is asked for (and nothing was reused).
  if (in.force || (in.search_ttl && !out.reused) || ttl == 0) {
    out.ttl_searched = true;
    const TtlSeriesResult s = prober.ttl_probe_series(in.probe_host, in.ttls, kTtlSeriesProbes);
    if (!s.ok || s.ttl <= 0) return out;
    ttl = s.ttl;
  }
  out.enabled = true;
  out.dp_ttl = ttl;

  // Rate-limit trains: does the hop answer whole trains, and up to which length?
  if (in.force || (in.search_ttl && !out.reused) || !out.ratelimit.works) {
    TrainRateLimit rl;
    for (std::size_t i = 0; i < std::size(kRateLimitTrains); ++i) {
      if (prober.cancelled()) {
        out.cancelled = true;
        break;
      }
      const int k = kRateLimitTrains[i];
      const TtlTrainResult r = prober.send_ttl_train(in.probe_host, ttl, k, 1, kTrainTimeoutS, false);
      rl.samples.emplace_back(k, r.te_count);
      if (r.te_count < static_cast<int>(std::floor(kTrainAnswerShare * k))) break;
      rl.max_k = k;
      rl.works = true;
      if (i + 1 < std::size(kRateLimitTrains)) prober.sleep_s(kTrainPauseS);
    }
    out.ratelimit = rl;
    if (!rl.works) {
      out.enabled = false;
      return out;
    }
  }

  // Tau: the spacing of the hop's answers as this host counts them.
  double tau = in.coalescing_present ? in.coalescing_tau_us : -1;
  if ((in.force || !in.coalescing_present) && !prober.cancelled()) {
    const TtlTrainResult r = prober.send_ttl_train(in.probe_host, ttl, kTauTrain, 1, kTrainTimeoutS, true);
    const TeTrainGaps g = te_gap_stats(r.te_count, r.te_times_ms);
    if (g.ok) {
      TauFacts f;
      f.tau_us = g.has_tau ? g.tau_us : -1;
      if (g.has_bunch) f.bunch_us = g.bunch_us;
      if (g.has_batchgap) f.batchgap_us = g.batchgap_us;
      f.n = g.n;
      out.tau_measured = f;
      tau = f.tau_us;
    }
  }
  if (prober.cancelled()) out.cancelled = true;
  if (tau > 0) {
    out.has_tau = true;
    out.tau_us = tau;
  }
  return out;
}

}  // namespace lineest
