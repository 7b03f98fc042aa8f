// organic: bursts of the user's own traffic on the measured interface and how
// many reached half a committed line rate (informative epochs). A recent live
// observation of the estimator stands in when it already holds three
// informative epochs; otherwise the stage watches the counters itself for a
// window, 100 ms ticks, and leaves early at the third informative epoch.
// Sends nothing.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "lineest/deepcal/stage_parts.h"
#include "lineest/deepcal/stages.h"

namespace lineest {
namespace {

constexpr double kTickS = 0.1;
constexpr int kEnoughInformative = 3;
constexpr double kBitsPerByte = 8.0;
constexpr double kBitsPerMbit = 1e6;
constexpr double kCounterWrap = 4294967296.0;

double mbit(double Bps) { return Bps * kBitsPerByte / kBitsPerMbit; }
// Bytes between two readings of a 32-bit counter, modulo 2^32. One wrap is enough to allow for:
// two within a 100 ms tick would take more than 340 Gbit/s.
double delta32(std::uint32_t a, std::uint32_t b) {
  return std::fmod(static_cast<double>(b) - static_cast<double>(a) + kCounterWrap, kCounterWrap);
}

}  // namespace

// Succeeds whenever there is an interface to watch; a window without any traffic is a valid result
// with zero epochs, not a failure.
StageResult stage_organic(DeepCalContext& ctx) {
  if (ctx.ifindex == 0) return stage_skipped("no interface to observe");
  char line[512];
  if (ctx.callbacks.organic_obs) {
    const OrganicObs prior = ctx.callbacks.organic_obs();
    const double now = ctx.wall_seconds();
    // A prior that is too old or too thin is simply passed over, and the stage goes on to its own
    // window.
    if (organic_prior_usable(prior, now)) {
      // Timestamps that are equal or out of order give a span of 0 instead of a negative one.
      const double span = prior.last_t > prior.first_t ? prior.last_t - prior.first_t : 0.0;
      std::snprintf(line, sizeof line,
                    "epochs=%d informative=%d rx_peak=%.0fMbit/s tx_peak=%.0fMbit/s exit=prior (live observation, "
                    "span %.0fs, last %.0fs ago)",
                    prior.epochs, prior.informative_epochs, mbit(prior.rx_peak), mbit(prior.tx_peak), span,
                    now - prior.last_t);
      ctx.emit(line);
      return stage_ok({{"epochs", prior.epochs},
                       {"informative_epochs", prior.informative_epochs},
                       {"rx_peak_bps", prior.rx_peak},
                       {"tx_peak_bps", prior.tx_peak},
                       {"early_exit", true},
                       {"source", "prior"},
                       {"span_s", span},
                       {"secs", 0}});
    }
  }
  const double window = ctx.options.organic_window_s;
  std::snprintf(line, sizeof line, "watching %.0fs \u2014 optionally start a download now", window);
  ctx.emit(line);
  const LineRecord& rec = ctx.line_record();
  const double rx_ref = rec.rx_committed.bps;
  const double tx_ref = rec.tx_committed.bps;
  OrganicObs obs;
  bool early = false;
  const double deadline = ctx.wall_seconds() + window;
  IfCounters prev = ctx.read_counters();
  // Rates are divided by steady_s time, while the deadline and the epoch times use wall_seconds().
  // prev_t must come from the same clock as t, or dt means nothing.
  double prev_t = ctx.system.clock->steady_s();
  while (ctx.wall_seconds() < deadline) {
    // Leaves the loop, not the stage, so what was seen before the cancel is still reported.
    if (ctx.cancelled()) break;
    ctx.sleep_s(kTickS);
    const IfCounters cur = ctx.read_counters();
    const double t = ctx.system.clock->steady_s();
    if (cur.ok && prev.ok) {
      const double dt = t - prev_t;
      // Guards the division below. prev and prev_t stay unchanged, so the bytes of this tick are
      // counted in the next interval and not lost.
      if (dt <= 0) continue;
      const double rx = delta32(prev.in_octets, cur.in_octets) / dt;
      const double tx = delta32(prev.out_octets, cur.out_octets) / dt;
      prev = cur;
      prev_t = t;
      const int before = obs.informative_epochs;
      // Committed rates go in beside the measured ones because an epoch is judged informative
      // relative to them.
      obs.observe(ctx.wall_seconds(), rx, tx, rx_ref, tx_ref);
      if (obs.informative_epochs != before && obs.informative_epochs >= kEnoughInformative) {
        early = true;
        break;
      }
    } else {
      // After a failed reading the baseline moves on regardless, so no rate is formed until two
      // good readings follow each other.
      prev = cur;
      prev_t = t;
    }
  }
  if (obs.epochs > 0) {
    std::snprintf(line, sizeof line, "epochs=%d informative=%d rx_peak=%.0fMbit/s tx_peak=%.0fMbit/s exit=%s",
                  obs.epochs, obs.informative_epochs, mbit(obs.rx_peak), mbit(obs.tx_peak),
                  early ? "early" : "window");
  } else {
    std::snprintf(line, sizeof line, "no traffic observed in %.0fs", window);
  }
  ctx.emit(line);
  return stage_ok({{"epochs", obs.epochs},
                   {"informative_epochs", obs.informative_epochs},
                   {"rx_peak_bps", obs.rx_peak},
                   {"tx_peak_bps", obs.tx_peak},
                   {"early_exit", early},
                   {"source", "window"},
                   {"secs", window}});
}

}  // namespace lineest
