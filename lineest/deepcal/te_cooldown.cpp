#include "lineest/deepcal/te_cooldown.h"

#include <cstdio>

namespace lineest {
namespace {

constexpr int kCooldownDatagrams = 10;
constexpr int kCooldownPayloadBytes = 1;
constexpr double kCooldownWindowS = 1.5;     // a train's answers are waited for this long
constexpr int kCooldownEnoughReplies = 9;    // 9 of 10 answered: the allowance is full
constexpr double kCooldownMaxS = 5.0;        // a hop that never answers fully costs no more
constexpr double kCooldownPauseS = 0.4;      // lets the allowance refill between trains
constexpr int kLineBytes = 256;

}  // namespace

bool flood_permitted(const DeepCalContext& ctx, const std::string& host) {
  return ctx.system.flood_permit && ctx.system.flood_permit(host);
}

RealActiveProber stage_prober(DeepCalContext& ctx) {
  return RealActiveProber([&ctx](const std::string& target) { return flood_permitted(ctx, target); });
}

TeCooldown te_cooldown(DeepCalContext& ctx, ActiveProber& prober, const std::string& host, int ttl) {
  TeCooldown out;
  const double t0 = ctx.wall_seconds();
  while (!ctx.cancelled()) {
    out.replies =
        prober.send_ttl_train(host, ttl, kCooldownDatagrams, kCooldownPayloadBytes, kCooldownWindowS, false).te_count;
    out.waited_s = ctx.wall_seconds() - t0;
    if (out.replies >= kCooldownEnoughReplies || out.waited_s >= kCooldownMaxS) break;
    ctx.sleep_s(kCooldownPauseS);
  }
  char line[kLineBytes];
  std::snprintf(line, sizeof line, "te-cooldown: waited %.1fs for TE bucket (probe %d/%d replies)", out.waited_s,
                out.replies, kCooldownDatagrams);
  ctx.emit(line);
  return out;
}

}  // namespace lineest
