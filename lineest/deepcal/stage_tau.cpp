// Tau: how the Time-Exceeded answers of a dense train of TTL-limited datagrams
// reach the host. Per train of 120 one-byte datagrams:
//   tau = arrival span / (arrivals - 1)
// plus, where arrivals come in bunches, the gap inside a bunch and between
// bunches (batch gap). The run's tau is the median over up to five trains and
// is stored as the NIC's coalescing tau. It does not tell the line rate.
//
// Also the run's data-path TTL (reuse_ttl): a TTL resolved on this route in
// the last 900 s, else one probe series; looked for at most once per run.
#include <cstdio>

#include "lineest/analysis/robust_stats.h"
#include "lineest/deepcal/stage_parts.h"
#include "lineest/deepcal/stages.h"
#include "lineest/probes/probe_series.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {
namespace {

constexpr int kTrains = 5;
constexpr int kTrainDatagrams = 120;
constexpr int kTrainPayloadBytes = 1;
constexpr double kTrainWindowS = 1.5;
constexpr int kSeriesProbesPerTtl = 20;

std::string fmt(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

int DeepCalContext::reuse_ttl() {
  if (dp_ttl_known) return dp_ttl;
  dp_ttl_known = true;
  const double now = wall_seconds();
  if (known_ttl_usable(options.known_ttl, options.known_ttl_t, now)) {
    dp_ttl = options.known_ttl;
    emit(fmt("ttl: %d (reused, resolved %.0fs ago on this route)", dp_ttl, now - options.known_ttl_t));
    return dp_ttl;
  }
  // The series runs inside a stage: it ends with the stage's deadline.
  const TtlSeriesResult r = ttl_probe_series(options.probe_host, dp_ttl_list(options.max_ttl), kSeriesProbesPerTtl,
                                             [this] { return cancelled() || deadline_passed(); });
  if (r.ok) dp_ttl = r.ttl;
  return dp_ttl;
}

StageResult stage_tau(DeepCalContext& ctx) {
  const int ttl = ctx.reuse_ttl();
  if (ttl == 0) return stage_skipped("no TTL answered Time-Exceeded");
  std::vector<double> taus;
  std::vector<double> gaps;
  std::vector<double> bunches;
  for (int i = 0; i < kTrains; ++i) {
    // A train that would end past the stage's deadline is not started.
    if (ctx.cancelled() || ctx.deadline_passed() ||
        (ctx.deadline > 0 && ctx.wall_seconds() + kTrainWindowS > ctx.deadline)) {
      break;
    }
    const TtlTrainResult train =
        send_ttl_train(ctx.options.probe_host, ttl, kTrainDatagrams, kTrainPayloadBytes, kTrainWindowS, true);
    const TeTrainGaps g = te_gap_stats(train.te_count, train.te_times_ms);
    if (!g.ok) continue;
    if (g.has_tau && g.tau_us > 0) taus.push_back(g.tau_us);
    if (g.has_batchgap && g.batchgap_us > 0) gaps.push_back(g.batchgap_us);
    if (g.has_bunch && g.bunch_us > 0) bunches.push_back(g.bunch_us);
  }
  if (taus.empty()) return stage_failed("no reproducible tau (reflector busy/unusable)");
  const MedianMad mm = median_mad(taus);
  ctx.tau_us = mm.median;
  ctx.tau_known = true;
  NicRecord& nic = ctx.store.nic_record(ctx.identity.nic);
  nic.coalescing.tau_us = mm.median;
  nic.coalescing.tau_measured = true;
  if (ctx.options.persist) (void)ctx.store.save();
  ctx.emit(fmt("median=%.0fus spread=%.0fus n=%d ttl=%d", mm.median, mm.mad, static_cast<int>(taus.size()), ttl));
  if (!gaps.empty()) {
    if (bunches.empty()) {
      ctx.emit(fmt("batchgap=%.0fus bunch=n/a", sample_median(gaps)));
    } else {
      ctx.emit(fmt("batchgap=%.0fus bunch=%.0fus", sample_median(gaps), sample_median(bunches)));
    }
  }
  return stage_ok({{"tau_us", mm.median},
                   {"tau_spread_us", mm.mad},
                   {"n", static_cast<int>(taus.size())},
                   {"ttl", ttl},
                   {"batchgaps_us", gaps},
                   {"bunches_us", bunches}});
}

}  // namespace lineest
