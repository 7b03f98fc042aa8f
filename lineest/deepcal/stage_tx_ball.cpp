// tx_ball: two independent ballparks of the upload rate, one chosen as the
// run's tx reference.
//   k-train:  the spacing of Time-Exceeded answers to trains of full frames
//   overflow: bursts into the router's uplink FIFO, drain rate = octets / excess
// The overflow sweep is the battery's dearest step and runs only when the
// whole remaining budget pays for it. chosen = overflow when it read, else
// k-train. A Time-Exceeded cool-down (short trains until 9 of 10 answer, at
// most 5 s) comes first so the hop's answer allowance is full.
#include <cstdio>

#include "lineest/deepcal/stage_parts.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/deepcal/te_cooldown.h"
#include "lineest/probes/band_search.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {
namespace {

constexpr int kKTrainFrames = 96;
constexpr int kKTrainPairs = 6;
constexpr double kFullSweepBytes = 29684329.0;  // the sweep at its frame cap plus its trains

}  // namespace

StageResult stage_tx_ball(DeepCalContext& ctx) {
  const int ttl = ctx.reuse_ttl();
  if (ttl == 0) return stage_skipped("no TTL answered Time-Exceeded");
  const std::string& host = ctx.options.probe_host;
  RealActiveProber prober = stage_prober(ctx);
  const TeCooldown cool = te_cooldown(ctx, prober, host, ttl);
  // k-train
  const KTrainBallpark k = run_k_trains(prober, host, ttl, ctx.tau_known, ctx.tau_us, kKTrainFrames, kKTrainPairs);
  const double ktrain = k.ok ? k.rate_Bps : 0.0;
  // burst overflow
  const double q = ctx.line_record().router_fifo.usable_q_bytes();
  const double sweep = q > 0 ? tx_ball_burst_bytes(q) : kFullSweepBytes;
  double overflow = 0;
  if (!ctx.cancelled()) {
    const double pool = ctx.cap_b - (ctx.spent_tx_b + ctx.spent_rx_b);
    if (sweep > pool) {
      ctx.emit("burst-overflow skipped (battery budget: " + format_bytes(pool) + " left, the sweep costs ~" +
               format_bytes(sweep) + ") \u2014 k-train carries the ballpark");
    } else {
      const double estimate = recent_line_estimate(ctx.line_record(), ctx.wall_seconds());
      const BandResult b = band_search(prober, host, ttl, ctx.ifindex, ctx.options.flood_host, q, estimate, nullptr,
                                       nullptr, nullptr);
      if (b.ok) overflow = b.rate_Bps;
    }
  }
  const std::string regime = ktrain > 0 ? burst_speed_class(ktrain, ctx.tau_known ? ctx.tau_us : 0.0) : "";
  ctx.regime_for = regime;
  const double chosen = overflow > 0 ? overflow : ktrain;
  ctx.tx_ref_bps = chosen;
  const double disagree = ballpark_disagree_pct(ktrain, overflow);
  if (!(chosen > 0)) {
    ctx.emit("ktrain=n/a(no valid epoch) overflow=n/a (both abstained)");
    return stage_failed("both tx ballparks abstained",
                        {{"te_cooldown_s", cool.waited_s}, {"te_cooldown_replies", cool.replies}});
  }
  ctx.overflow_bps = overflow;
  ctx.ktrain_bps = ktrain;
  ctx.tx_ball_t = ctx.wall_seconds();
  ctx.ktrain_t = k.ok ? k.t : 0.0;
  if (ctx.options.persist) (void)ctx.store.save();
  ctx.emit(tx_ball_line(ktrain, regime, overflow, disagree, chosen));
  auto or_null = [](double v) { return v > 0 ? nlohmann::json(v) : nlohmann::json(nullptr); };
  return stage_ok({{"ktrain_bps", or_null(ktrain)},
                   {"ktrain_regime", k.ok && !k.method.empty() ? nlohmann::json(k.method) : nlohmann::json(nullptr)},
                   {"overflow_bps", or_null(overflow)},
                   {"regime_for", regime.empty() ? nlohmann::json(nullptr) : nlohmann::json(regime)},
                   {"disagree_pct", disagree >= 0 ? nlohmann::json(disagree) : nlohmann::json(nullptr)},
                   {"chosen_bps", chosen},
                   {"te_cooldown_s", cool.waited_s},
                   {"te_cooldown_replies", cool.replies}});
}

}  // namespace lineest
