// Stage tx_ramp: a paced offer at 1.25x the reference drain rate for as long as
// the excess needs to fill three quarters of the router FIFO, with fifteen
// TTL-limited markers, one outstanding at a time. Delay against time is a line:
//   C = R / (1 + slope)    t0 = (baseline - intercept) / slope
// (tx_plans.h: fit_offer_ramp). Reports only; the line store is not touched.
// Marker answers are the marker socket's own Time-Exceeded with kernel stamps.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/deepcal/te_cooldown.h"
#include "lineest/deepcal/tx_plans.h"
#include "lineest/os/burst_sockets.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {
namespace {

// The excess over the reference is a quarter of it. At a reference of 10,000,000 bytes/s the offer
// is 12,500,000 bytes/s, so a queue behind that drain grows by 2,500,000 bytes/s.
constexpr double kOfferFactor = 1.25;
// Used here in the progress message alone; tx_ramp_duration_ms takes no fraction, so editing this
// value changes the text and not the window.
constexpr double kFillFrac = 0.75;
constexpr int kMarkersPerWindow = 15;
constexpr double kMarkerLostS = 0.8;
constexpr double kMaxLagS = 0.002;          // at most 2 ms of lag caught up back-to-back
constexpr double kDatagramBytes = 1500;
constexpr int kFloodPort = 40000;
constexpr std::int32_t kMinPoints = 5;
constexpr double kMsPerS = 1000;
constexpr double kKiB = 1024;
constexpr double kMB = 1e6;
constexpr double kMbit = 8.0 / 1e6;

// Arguments go through C varargs, so a std::string must be passed as c_str(). Text beyond 383
// characters is cut off.
std::string fmt(const char* format, auto... args) {
  char buf[384];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

nlohmann::json num_or_null(bool has, double v) { return has ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

// Runs in four steps: gates that send nothing, a cool-down, a busy loop that interleaves flood and
// markers, and the fit. Rates are bytes per second throughout, also in the "_bps" report keys;
// kMbit converts them for messages.
StageResult stage_tx_ramp(DeepCalContext& ctx) {
  const int t = ctx.reuse_ttl();
  if (t == 0) return stage_skipped("no TTL answered Time-Exceeded");
  const double base = ctx.dp_med_ms;
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // values.
  if (!(base > 0)) return stage_skipped("no dp-RTT baseline (stage dprtt failed)");
  LineRecord& rec = ctx.line_record();
  const RouterFifo fifo = rec.router_fifo;
  if (!(fifo.q_bytes > 0)) return stage_skipped("no measured router FIFO \u2014 the offer window cannot be bounded");
  double c_ref = recent_line_estimate(rec, ctx.wall_seconds());
  std::string source = "stored";
  if (!(c_ref > 0) && fifo.q_delay_ms > 0) {
    // A full queue divided by the time it takes to empty gives the drain: 256,000 bytes over 20 ms
    // is 12,800,000 bytes/s, or 102.4 Mbit/s.
    c_ref = fifo.q_bytes / (fifo.q_delay_ms / kMsPerS);
    source = "router_fifo";
  }
  if (!(c_ref > 0)) return stage_skipped("no rate reference \u2014 cannot choose an offer above the drain");
  const double offer = kOfferFactor * c_ref;
  // With a 256,000-byte FIFO and a 10,000,000 bytes/s reference, three quarters is 192,000 bytes,
  // which the 2,500,000 bytes/s excess fills in 76.8 ms. The cost below is then 960,000 bytes.
  const double window_ms = tx_ramp_duration_ms(fifo.q_bytes, offer, c_ref);
  if (!(window_ms > 0)) return stage_skipped("offer window is empty");
  double available = ctx.cap_b - (ctx.spent_tx_b + ctx.spent_rx_b);
  if (ctx.grant > 0) available = std::min(available, ctx.grant);
  const double cost = offer * window_ms / kMsPerS;
  // The stage gives up rather than shorten the window, because a shorter one would build less
  // queue for the markers to see.
  if (cost > available) return stage_skipped(fmt("budget %.2fMB < the %.2fMB this offer needs", available / kMB, cost / kMB));
  if (!flood_permitted(ctx, ctx.options.flood_host)) {
    return stage_skipped("flood host refused: " + ctx.options.flood_host);
  }
  ctx.emit(fmt("offer=%.0fMbit/s (%.2fx C_ref %.0fMbit/s, %s) window=%.0fms (%.0f%% of Q=%.0fKB) cost=%.2fMB",
               offer * kMbit, kOfferFactor, c_ref * kMbit, source.c_str(), window_ms, 100 * kFillFrac,
               fifo.q_bytes / kKiB, cost / kMB));

  // Answer-budget cool-down.
  RealActiveProber prober = stage_prober(ctx);
  const TeCooldown cool = te_cooldown(ctx, prober, ctx.options.probe_host, t);

  os::BurstSocketSetup setup;
  if (!os::parse_ipv4(ctx.options.flood_host, setup.flood_be) ||
      !os::parse_ipv4(ctx.options.probe_host, setup.marker_be)) {
    return stage_failed("socket");
  }
  // Flood and markers share a destination port, which leaves address and TTL as the differences
  // set up here.
  setup.flood_port = kFloodPort;
  setup.marker_port = kFloodPort;
  setup.hop_ttl = t;
  setup.ifindex = ctx.ifindex;
  std::string step;
  int err = 0;
  auto s = os::BurstSockets::open(setup, &step, &err);
  if (!s) return stage_failed("socket");

  // The offer.
  Clock& clock = *ctx.system.clock;
  // Seconds between datagrams: 1500 bytes at 12,500,000 bytes/s is 120 microseconds.
  const double interval = kDatagramBytes / offer;
  const double window_s = window_ms / kMsPerS;
  const double gap = window_s / kMarkersPerWindow;
  const double start = clock.steady_s();
  double next_send = start;
  double next_marker = start;
  double now = clock.steady_s();
  long sent = 0;
  bool outstanding = false;
  double marker_t = 0;
  std::vector<std::pair<double, double>> points;
  std::vector<std::int64_t> arrivals;
  // The loop polls without sleeping, and a pass sends at most one flood datagram, so a marker
  // check is never held up by a burst. A cancel leaves the loop early and the fit works on the
  // points gathered so far.
  while (now - start < window_s) {
    if (ctx.cancelled()) break;
    if (now >= next_send) {
      (void)s->send_body(0);
      next_send += interval;
      ++sent;
      // Being up to 2 ms late is made good by sending on successive passes; beyond that the
      // schedule restarts at now and the missed datagrams are dropped. The achieved rate can
      // therefore fall below the offer.
      if (now - kMaxLagS > next_send) next_send = now;
    }
    if (outstanding) {
      arrivals.clear();
      s->take_time_exceeded(0, arrivals);
      if (!arrivals.empty()) {
        // The kernel stamp is in nanoseconds and is subtracted from a steady_s() reading, so both
        // must count from the same time base.
        const double at = static_cast<double>(arrivals.front()) / 1e9;
        points.emplace_back((marker_t - start) * kMsPerS, (at - marker_t) * kMsPerS);
        outstanding = false;
      } else if (now - marker_t > kMarkerLostS) {
        // A lost marker frees the slot but adds no point, so losses thin the fit instead of
        // bending it.
        outstanding = false;
      }
    } else if (now >= next_marker) {
      // Stamped before the send, so time spent in the call counts as delay instead of being
      // hidden.
      const double ts = clock.steady_s();
      if (s->send_marker()) {
        marker_t = ts;
        outstanding = true;
      }
      // Counted from this pass and not from the old due time, so a slow answer does not cause a
      // run of catch-up markers. A failed send also waits out the gap.
      next_marker = now + gap;
    }
    now = clock.steady_s();
  }
  const double elapsed = clock.steady_s() - start;
  const double offered = static_cast<double>(sent) * kDatagramBytes;
  // The fit needs the rate reached, not the one planned, since C scales with it: R = 12,500,000
  // bytes/s with slope 0.25 gives C = 10,000,000 bytes/s.
  const double R = elapsed > 0 ? offered / elapsed : 0.0;
  ctx.emit(fmt("offered %.2fMB in %.0fms => %.0fMbit/s actual, %d marker(s)", offered / kMB, elapsed * kMsPerS,
               R * kMbit, static_cast<int>(points.size())));

  const RampFit f = fit_offer_ramp(points, R, base, ctx.dp_mad_ms);
  if (!f.valid) {
    // The limit is applied inside fit_offer_ramp; kMinPoints only supplies the number in this
    // message, so keep the two in step.
    return stage_failed(fmt("too few markers answered (%d, need %d)", f.n, kMinPoints), {{"n", f.n}, {"R_bps", R}});
  }
  nlohmann::json data = {
      {"verdict", f.verdict},       {"n", f.n},
      {"R_bps", R},                 {"C_ref_bps", c_ref},
      {"c_ref_source", source},     {"window_ms", window_ms},
      {"elapsed_ms", elapsed * kMsPerS}, {"offered_b", offered},
      {"q_bytes", fifo.q_bytes},    {"span_ms", f.span_ms},
      {"bar_ms", f.bar_ms},         {"C_bps", num_or_null(f.has_c, f.c_bps)},
      {"slope", f.slope},           {"r2", num_or_null(f.has_r2, f.r2)},
      {"t0_ms", num_or_null(f.has_t0, f.t0_ms)}, {"b_if_bucket_b", f.b_bytes},
      {"te_cooldown_s", cool.waited_s},    {"te_cooldown_replies", cool.replies},
  };
  if (f.verdict == "flat") {
    ctx.emit(fmt("verdict=flat \u2014 offered %.0fMbit/s against a %.0fMbit/s drain for %.0fms and the delay did not "
                 "move (span %.2fms <= %.2fms bar). This seat is DELAY-BLIND on tx: the probe does not join the queue "
                 "our offer builds. NOT a statement that there is no bucket \u2014 the same evidence fits a queue we "
                 "never enter.",
                 R * kMbit, c_ref * kMbit, elapsed * kMsPerS, f.span_ms, f.bar_ms));
  } else if (f.verdict == "ramp") {
    // An R2 of -1 in this message means that the fit had none; the report holds null in that case.
    ctx.emit(fmt("verdict=ramp C=%.0fMbit/s (offer %.0f / (1 + %.4f)) R2=%.3f n=%d \u2014 no baseline and no hand-off "
                 "in this reading",
                 f.c_bps * kMbit, R * kMbit, f.slope, f.has_r2 ? f.r2 : -1.0, f.n));
    if (f.t0_ms < 0) {
      ctx.emit(fmt("t0=%.1fms is NEGATIVE, which neither a bucket (t0 = B/(R-C)) nor a dead time (t0 = tau) permits "
                   "\u2014 the idle baseline is UNDER-stated relative to this window (t0 = (base - icpt)/slope, so t0 < "
                   "0 means base sits BELOW the fit's own t=0 delay), so t0 is not readable here (C above is "
                   "unaffected: the slope cancels it)",
                   f.t0_ms));
    } else {
      // Under the bucket reading B = t0 x (R - C): 20 ms at an excess of 2,500,000 bytes/s is
      // 50,000 bytes, about 49 KB.
      ctx.emit(fmt("t0=%.1fms => B<=%.0fKB IF t0 is a bucket, or tau=%.1fms if it is a dead time. One offer rate "
                   "cannot separate them: a bucket's t0 shrinks with R, a dead time's does not.",
                   f.t0_ms, f.b_bytes / kKiB, f.t0_ms));
    }
  } else {
    ctx.emit(fmt("verdict=inconclusive (delay moved %.2fms but no positive slope over %d markers)", f.span_ms, f.n));
  }
  // A flat or inconclusive verdict is still a completed measurement, so it returns ok with its
  // data.
  return stage_ok(std::move(data));
}

}  // namespace lineest
