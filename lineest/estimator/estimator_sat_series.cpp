// The start-up's saturation gate series (--sat-gate): 20 TTL-limited probes per
// TTL of the list; the first TTL that enough of them reach gives the data-path
// TTL and its idle RTT (median and median absolute deviation). The epochs'
// RTT-rise split reads their loaded probes against this idle baseline.
#include <cmath>
#include <mutex>
#include <string>

#include "lineest/estimator/real_estimator.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {
namespace {

constexpr int kSeriesProbesPerTtl = 20;

}  // namespace

void RealEstimator::run_sat_gate_series(MainLoopArgs* args, const std::vector<int>& ttls) {
  // The series sends no flood: a prober without a flood permit.
  RealActiveProber prober([](const std::string&) { return false; });
  TtlSeriesResult r;
  {
    std::lock_guard probe(probe_mutex_);
    r = prober.ttl_probe_series(args->target, ttls, kSeriesProbesPerTtl);
  }
  if (!r.ok) {
    log("saturation gate: no TTL answered Time-Exceeded - gate disabled");
    return;
  }
  args->gate_ok = true;
  args->gate_idle_ms = r.median_ms;
  args->gate_idle_mad_ms = r.mad_ms;
  args->dp_ttl = r.ttl;
  log("saturation gate: TTL=" + std::to_string(r.ttl) + " idle dp-RTT " +
      std::to_string(static_cast<long>(std::trunc(r.median_ms))) + " ms");
}

}  // namespace lineest
