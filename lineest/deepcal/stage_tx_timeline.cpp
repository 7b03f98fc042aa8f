// Stage tx_timeline: the uplink conditioner under a flood a little above the
// line rate, read by TTL-limited markers that expire at the data-path hop.
//   answer budget  24 markers at 250/s; answers per second of the sending window
//   sizing         tx_plans.h (size_timeline_flood)
//   run            flood paced by cumulative bytes (F x elapsed), one marker
//                  outstanding at a time, the interface out-octets every 5 ms
//   analysis       timeline_analysis.h; a knee with a CIR becomes a TxCbs "timeline"
// Marker answers are the marker socket's own Time-Exceeded messages with the
// kernel's arrival stamps, so another source of Time-Exceeded cannot answer a marker.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lineest/deepcal/arming_report.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/deepcal/te_cooldown.h"
#include "lineest/deepcal/timeline_analysis.h"
#include "lineest/deepcal/tx_plans.h"
#include "lineest/os/burst_sockets.h"
#include "lineest/os/proc_net.h"

namespace lineest {
namespace {

constexpr int kBudgetProbes = 24;
constexpr double kBudgetProbeGapS = 0.004;   // 250 probes per second
// The rate that follows from the 4 ms gap, used in the progress message alone. Change both
// together.
constexpr double kBudgetProbeRate = 250;
// Message text only; size_timeline_flood is not given this share.
constexpr double kMarkerSharePct = 50;
constexpr double kMinDrainWaitS = 0.05;
constexpr double kDrainWaitBaselines = 4;
constexpr double kAmbientWaitS = 1.0;
constexpr double kMaxAmbientPerS = 1.0;
// Spending limit when the driver grants no amount: 4 MiB, or less if less remains.
constexpr double kDefaultBudgetBytes = 4194304;
constexpr double kDatagramBytes = 1500;       // 1472 payload + UDP + IPv4
constexpr int kPayloadBytes = 1472;
constexpr int kFloodPort = 40000;
constexpr double kSampleEveryS = 0.005;
constexpr std::size_t kMinCounterSamples = 4;
// Converts interface octets to datagram bytes, assuming full-size datagrams: 1514 counted octets
// carry 1500.
constexpr double kFrameOfDatagram = 1500.0 / 1514.0;  // the counter counts the Ethernet frame
constexpr double kTwo = 2;
constexpr double kMsPerS = 1000;
constexpr double kKiB = 1024;
constexpr double kMbit = 8.0 / 1e6;
constexpr double kWrap = 4294967296.0;

std::string fmt(const char* format, auto... args) {
  char buf[384];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

double mono_s(DeepCalContext& ctx) { return ctx.system.clock->steady_s(); }
double ns_to_s(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Both values are relative to the start of the flood: milliseconds since then, and octets above
// the first counter reading.
struct FloodCounterSample {
  double t_ms = 0;
  double out_octets = 0;
};

// What one flood leaves behind for the analysis. Markers count towards injected_b and pkts like
// flood datagrams, and send_fail covers both kinds. An empty stop means the run is still going;
// otherwise it holds "socket", "cancelled", "budget" or "duration".
struct TimelineRun {
  std::vector<TimelineMarker> markers;
  std::vector<FloodCounterSample> samples;
  double injected_b = 0;
  double span_ms = 0;
  int pkts = 0;
  int send_fail = 0;
  std::string stop;
};

// Gives nullopt both for an address that does not parse and for sockets that do not open, so
// callers cannot tell the two apart. The budget measurement and the flood each open their own set.
std::optional<os::BurstSockets> open_sockets(DeepCalContext& ctx, int ttl) {
  os::BurstSocketSetup setup;
  if (!os::parse_ipv4(ctx.options.flood_host, setup.flood_be) ||
      !os::parse_ipv4(ctx.options.probe_host, setup.marker_be)) {
    return std::nullopt;
  }
  setup.flood_port = kFloodPort;
  setup.marker_port = kFloodPort;
  setup.hop_ttl = ttl;
  setup.ifindex = ctx.ifindex;
  std::string step;
  int err = 0;
  return os::BurstSockets::open(setup, &step, &err);
}

// Sends evenly spaced markers, waits for stragglers, then divides the answers by the sending time.
// Twelve answers to 24 markers sent over 96 ms give 125/s. The result cannot say much above the
// 250/s offered. False means no usable rate: sockets failed, cancelled before the first marker, or
// no answers.
bool measure_te_budget(DeepCalContext& ctx, int ttl, double drain_wait_s, double& per_s, int& answered, int& offered) {
  per_s = 0;
  answered = 0;
  offered = 0;
  auto s = open_sockets(ctx, ttl);
  if (!s) return false;
  const double t0 = mono_s(ctx);
  for (int k = 1; k <= kBudgetProbes; ++k) {
    if (ctx.cancelled()) break;
    (void)s->send_marker();
    ++offered;
    // Waits for a deadline counted from t0, not from the previous send, so small delays do not add
    // up over the 24 markers.
    while (mono_s(ctx) < t0 + k * kBudgetProbeGapS) {
      if (ctx.cancelled()) break;
    }
  }
  if (offered == 0) return false;
  // Taken before the drain wait; including the wait would make the answer rate look lower than it
  // was.
  const double t1 = mono_s(ctx);
  // The wait is cut to whole milliseconds. Answers are read once, after it, so those arriving
  // later go uncounted.
  ctx.sleep_s(std::trunc(drain_wait_s * kMsPerS) / kMsPerS);
  std::vector<std::int64_t> arrivals;
  s->take_time_exceeded(0, arrivals);
  answered = static_cast<int>(arrivals.size());
  per_s = t1 - t0 > 0 ? answered / (t1 - t0) : 0.0;
  return per_s > 0;
}

// Single-threaded polling loop: a pass brings the flood up to its byte schedule, samples the
// counter when due, then either checks the outstanding marker or sends a new one. Flood and
// markers draw on the same byte count, so together they follow the sized rate and stay within
// budget_b.
TimelineRun run_timeline_flood(DeepCalContext& ctx, int ttl, const TimelineSizing& z, double marker_timeout_s,
                               double budget_b) {
  TimelineRun r;
  auto s = open_sockets(ctx, ttl);
  if (!s) {
    r.stop = "socket";
    return r;
  }
  // Read before the clock starts, as the zero point that later samples are subtracted from.
  const IfCounters first = ctx.read_counters();
  const double start = mono_s(ctx);
  const double spacing_s = z.spacing_ms / kMsPerS;
  // Set one spacing back so that the first marker is due at once.
  double last_marker_t = start - spacing_s;
  // A new marker needs injected_b to exceed this, so two markers cannot share a byte position. The
  // value -1 lets the first one go out even before any flood bytes.
  double last_marker_bytes = -1;
  const double deadline = start + z.dur_s;
  double last_sample_t = start;
  bool outstanding = false;
  double marker_t = 0;
  double marker_bytes = 0;
  double now = mono_s(ctx);
  std::vector<std::int64_t> arrivals;
  // A duration of zero or less stops here, before anything is sent.
  if (now >= deadline) r.stop = "duration";
  while (r.stop.empty()) {
    if (ctx.cancelled()) {
      r.stop = "cancelled";
      break;
    }
    // Tested for a whole datagram in advance, so the run ends just under the budget and not just
    // over it.
    if (r.injected_b + kDatagramBytes > budget_b) {
      r.stop = "budget";
      break;
    }
    // Sends whatever the elapsed time owes. At 12,500,000 bytes/s, 1 ms owes 12,500 bytes, so nine
    // datagrams go out and the count reaches 13,500. Because now stays fixed inside the loop, the
    // debt cannot grow while it is being paid.
    while ((now - start) * z.flood_bps > r.injected_b && r.injected_b + kDatagramBytes <= budget_b) {
      if (!s->send_body(0)) {
        // A refused datagram is not counted as injected, so its bytes stay owed and the next pass
        // tries again.
        ++r.send_fail;
        break;
      }
      r.injected_b += kDatagramBytes;
      ++r.pkts;
    }
    if (now - last_sample_t >= kSampleEveryS) {
      const IfCounters c = ctx.read_counters();
      // Without a good first reading there is no zero point, so no samples are kept and the
      // counter fit later reports failure.
      if (first.ok && c.ok) {
        r.samples.push_back({(now - start) * kMsPerS, static_cast<double>(c.out_octets - first.out_octets)});
      }
      last_sample_t = now;
    }
    if (outstanding) {
      arrivals.clear();
      s->take_time_exceeded(0, arrivals);
      bool resolved = false;
      TimelineMarker m;
      // Byte position and send time were saved at the send; the flood has moved on since, so
      // current values would misplace the marker.
      m.bytes_at_send = marker_bytes;
      m.t_send_ms = (marker_t - start) * kMsPerS;
      if (!arrivals.empty()) {
        m.answered = true;
        // Subtracting start from a kernel stamp requires both to be on the same time base.
        m.t_answer_ms = (ns_to_s(arrivals.front()) - start) * kMsPerS;
        resolved = true;
      } else if (now - marker_t > marker_timeout_s) {
        resolved = true;
      }
      if (resolved) {
        // Timed-out markers are kept too, with answered left unset, so that the analysis can count
        // losses. A marker still outstanding when the run stops is not recorded, as its fate is
        // unknown.
        r.markers.push_back(m);
        outstanding = false;
      }
    } else if (now - last_marker_t >= spacing_s && r.injected_b > last_marker_bytes) {
      // Taken before the send, so the call itself counts towards the marker's delay.
      const double t = mono_s(ctx);
      if (!s->send_marker()) {
        // The last marker time stays as it was, so the next pass retries instead of waiting
        // another spacing.
        ++r.send_fail;
      } else {
        // Charged before the position is stored, so bytes_at_send includes the marker's own 1500
        // bytes.
        r.injected_b += kDatagramBytes;
        ++r.pkts;
        last_marker_bytes = r.injected_b;
        last_marker_t = t;
        marker_t = t;
        marker_bytes = r.injected_b;
        outstanding = true;
      }
    }
    now = mono_s(ctx);
    if (now >= deadline) r.stop = "duration";
  }
  r.span_ms = (mono_s(ctx) - start) * kMsPerS;
  const IfCounters last = ctx.read_counters();
  // One closing sample whatever the stop reason, so the fit reaches the end of the run.
  if (first.ok && last.ok) r.samples.push_back({r.span_ms, static_cast<double>(last.out_octets - first.out_octets)});
  return r;
}

// Ordinary least squares of octets on ms: slope (octets per ms) and r2.
bool counter_fit(const std::vector<FloodCounterSample>& s, double& slope, double& r2) {
  // Cleared first, so a false return leaves zeros and not stale values.
  slope = 0;
  r2 = 0;
  if (s.size() < kMinCounterSamples) return false;
  const double n = static_cast<double>(s.size());
  double mx = 0;
  double my = 0;
  for (const auto& p : s) mx += p.t_ms, my += p.out_octets;
  mx /= n;
  my /= n;
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
  for (const auto& p : s) {
    // Sums are taken about the means, which keeps them small when octet counts are large.
    sxx += (p.t_ms - mx) * (p.t_ms - mx);
    sxy += (p.t_ms - mx) * (p.out_octets - my);
    syy += (p.out_octets - my) * (p.out_octets - my);
  }
  // With no spread in time the slope would divide by zero, and with a counter that did not move r2
  // would.
  if (!(sxx > 0) || !(syy > 0)) return false;
  slope = sxy / sxx;
  const double icpt = my - slope * mx;
  double sse = 0;
  for (const auto& p : s) {
    const double e = p.out_octets - (slope * p.t_ms + icpt);
    sse += e * e;
  }
  r2 = 1 - sse / syy;
  return true;
}

// Link rate in bytes per second, or 0 when unknown. With several default-route adapters the last
// one decides, even if its speed is missing and the result becomes 0. A 1000 Mbit link gives
// 125,000,000.
double last_default_route_link_bps(const nlohmann::json& facts) {
  double bps = 0;
  if (!facts.is_object() || !facts.contains("adapters") || !facts["adapters"].is_array()) return 0;
  for (const nlohmann::json& a : facts["adapters"]) {
    if (a.is_object() && a.value("default_route", false)) {
      const int mbit = a.value("link_mbit", 0);
      bps = mbit > 0 ? mbit * 1e6 / 8 : 0.0;
    }
  }
  return bps;
}

nlohmann::json num_or_null(bool has, double v) { return has ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

// The order matters: checks that send nothing, then background Time-Exceeded before our own
// markers could add to it, then the answer budget, which feeds the sizing, then the flood. The
// counter fit, injected rate and markers go to analyze_flood_markers, and a knee with a CIR
// updates the line record.
StageResult stage_tx_timeline(DeepCalContext& ctx) {
  // 1. Preconditions.
  const int t = ctx.reuse_ttl();
  if (t == 0) return stage_skipped("no TTL answered Time-Exceeded");
  const double base = ctx.dp_med_ms;
  const double disp = ctx.dp_mad_ms;
  if (!(base > 0)) return stage_skipped("no dp-RTT baseline (stage dprtt failed)");
  if (!(disp > 0)) return stage_skipped("no measured baseline dispersion (stage dprtt failed)");
  LineRecord& rec = ctx.line_record();
  const RouterFifo fifo = rec.router_fifo;
  if (!(fifo.q_bytes > 0) || fifo.method.empty()) {
    return stage_skipped("no router FIFO Q measured yet \u2014 the timeline window cannot be sized");
  }
  // A rate set in the context wins over the stored estimate.
  double ref = ctx.tx_ref_bps > 0 ? ctx.tx_ref_bps : recent_line_estimate(rec, ctx.wall_seconds());
  if (!(ref > 0)) return stage_skipped("no tx reference rate to size the flood (stage tx_ball abstained)");
  if (!flood_permitted(ctx, ctx.options.flood_host)) {
    return stage_skipped("flood host refused: " + ctx.options.flood_host);
  }

  // 2. Ambient Time-Exceeded.
  const auto te0 = os::read_icmp_in_time_exceeded();
  const double a0 = mono_s(ctx);
  ctx.sleep_s(kAmbientWaitS);
  const auto te1 = os::read_icmp_in_time_exceeded();
  const double a1 = mono_s(ctx);
  if (!te0 || !te1) return stage_failed("ICMP counter unreadable");
  // The subtraction is cut to 32 bits, so a counter that wraps still gives the right difference:
  // from 4294967290 to 4 is 10.
  const double ambient = a1 - a0 > 0 ? static_cast<double>(static_cast<std::uint32_t>(*te1 - *te0)) / (a1 - a0) : 0.0;
  if (ambient > kMaxAmbientPerS) {
    return stage_skipped(fmt("ambient TE %.1f/s above the %.1f/s floor \u2014 another source is writing our marker "
                             "channel",
                             ambient, kMaxAmbientPerS),
                         {{"ambient_te_per_s", ambient}});
  }

  // 3. Answer budget.
  double te_budget = 0;
  int answered = 0;
  int offered = 0;
  // The wait is four baselines but at least 50 ms: a baseline of 8 ms gives 50 ms, one of 20 ms
  // gives 80 ms.
  if (!measure_te_budget(ctx, t, std::max(kDrainWaitBaselines * base / kMsPerS, kMinDrainWaitS), te_budget, answered,
                         offered)) {
    return stage_skipped("TE answer budget unmeasurable (hop answered nothing)");
  }
  if (ctx.cancelled()) return stage_skipped("cancelled by user");
  ctx.emit(fmt("ambient=%.2f/s te_budget=%.0f/s (%d of %d offered at %.0f/s) marker_share=%.0f%%", ambient, te_budget,
               answered, offered, kBudgetProbeRate, kMarkerSharePct));

  // 4.-7. Link rate, bucket guess, byte budget, sizing.
  const double link_bps = last_default_route_link_bps(ctx.report);
  // An empty method means that no earlier knee is stored, and zero tells the sizing there is no
  // guess.
  const double b_guess = rec.tx_cbs.method.empty() ? 0.0 : rec.tx_cbs.cbs_bytes;
  const double available = ctx.cap_b - (ctx.spent_tx_b + ctx.spent_rx_b);
  // With no grant and 10 MB left this is 4,194,304 bytes, which becomes about 4,155,519 datagram
  // bytes below.
  const double granted = ctx.grant > 0 ? std::min(available, ctx.grant) : std::min(available, kDefaultBudgetBytes);
  // The run counts 1500 bytes a datagram; the driver charges the 1514-byte
  // frames the interface counts: the run's budget is the grant in datagram bytes.
  const double budget = granted * kFrameOfDatagram;
  const TimelineSizing z = size_timeline_flood(ref, fifo.q_bytes, b_guess, te_budget, budget, link_bps);
  if (!z.ok) {
    return stage_skipped("cannot size a run: " + z.reason, {{"cir_ref_bps", ref},
                                                            {"q_bytes", fifo.q_bytes},
                                                            {"te_budget_per_s", te_budget},
                                                            {"budget_b", budget}});
  }

  // 8. Marker time-out.
  const double timeout_s = (kTwo * (fifo.q_delay_ms + base) + z.spacing_ms) / kMsPerS;
  // Markers that fit if they all time out one after another: a 1 s run at 60 ms gives 16.
  const int worst = timeout_s > 0 ? static_cast<int>(z.dur_s / timeout_s) : 0;
  ctx.emit(fmt("sizing: F=%.0fMbit/s (ref %.0f + delta %.1f) dur=%.2fs spacing=%.1fms markers~%d (>=%d at the %.0fms "
               "marker timeout) offered=%.0fKB Q=%.0fKB B_guess=%.0fKB",
               z.flood_bps * kMbit, ref * kMbit, z.delta_bps * kMbit, z.dur_s, z.spacing_ms, z.markers, worst,
               timeout_s * kMsPerS, z.offered_b / kKiB, fifo.q_bytes / kKiB, b_guess / kKiB));

  // 9. Run.
  const TimelineRun run = run_timeline_flood(ctx, t, z, timeout_s, budget);
  // Stops for "duration" and "budget" carry on to the analysis, since the data up to that point is
  // usable.
  if (run.stop == "socket") return stage_failed("socket setup failed");
  if (run.stop == "cancelled") return stage_skipped("cancelled by user");

  // 10., 11. Counter fit and cross-checks.
  double slope = 0;
  double r2 = 0;
  double flood_bps = 0;
  // The slope is octets per millisecond, frames included: 12,500 becomes about 12,384,000 datagram
  // bytes per second. If the fit fails the rate stays 0.
  if (counter_fit(run.samples, slope, r2)) flood_bps = slope * kMsPerS * kFrameOfDatagram;
  else r2 = 0;
  // A second rate from the sender's own byte count, kept beside the counter's so that the two can
  // be compared.
  const double injected_bps = run.span_ms > 0 ? run.injected_b / (run.span_ms / kMsPerS) : 0.0;
  // Counts markers that were answered or timed out, so one in flight at the stop is left out.
  const int emitted = static_cast<int>(run.markers.size());
  const double yield = z.markers >= 1 ? static_cast<double>(emitted) / z.markers : 0.0;
  ctx.emit(fmt("run: stop=%s span=%.0fms injected=%.0fKB pkts=%d send_fail=%d markers=%d/%d sized (%.0f%% yield, "
               "worst-case floor %d) F_counter=%.1fMbit/s(r2=%.5f) F_injected=%.1fMbit/s",
               run.stop.c_str(), run.span_ms, run.injected_b / kKiB, run.pkts, run.send_fail, emitted, z.markers,
               100 * yield, worst, flood_bps * kMbit, r2, injected_bps * kMbit));
  ctx.emit(fmt("markers: dst=%s flood_dst=%s (payload %dB, port %d, DSCP 0 \u2014 identical except TTL+dst; "
               "queue-sharing argued from the fit)",
               ctx.options.probe_host.c_str(), ctx.options.flood_host.c_str(), kPayloadBytes, kFloodPort));

  // 12. Analysis.
  TimelineAnalysisInput in;
  in.markers = run.markers;
  in.flood_bps = flood_bps;
  in.flood_r2 = r2;
  in.injected_bps = injected_bps;
  in.base_ms = base;
  in.disp_ms = disp;
  in.te_budget_per_s = te_budget;
  in.ref_bps = ref;
  const TimelineAnalysis a = analyze_flood_markers(in);
  // Values that may not exist are written as null, so a reader can tell them from a measured zero.
  nlohmann::json data = {
      {"verdict", timeline_verdict_name(a.verdict)},
      {"abstain", a.abstain.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.abstain)},
      {"ambient_te_per_s", ambient},
      {"te_budget_per_s", te_budget},
      {"flood_bps", flood_bps},
      {"flood_r2", r2},
      {"flood_injected_bps", injected_bps},
      {"sent_pkts", run.pkts},
      {"send_fail", run.send_fail},
      {"delta_bps", z.delta_bps},
      {"dur_s", z.dur_s},
      {"spacing_ms", z.spacing_ms},
      {"markers_sized", z.markers},
      {"markers_emitted", emitted},
      {"markers_worst_case", worst},
      {"marker_yield_frac", yield},
      {"marker_timeout_ms", timeout_s * kMsPerS},
      {"n_markers", a.n_markers},
      {"n_answered", a.n_answered},
      {"n_lost", a.n_lost},
      {"n_clumped", a.n_clumped},
      {"n_fit", a.n_fit},
      {"n_rise", a.n_rise},
      {"loss_frac", a.loss_frac},
      {"stretched", a.stretched},
      {"loss_attributable", a.loss_attributable},
      {"knee_accepted", a.knee_accepted},
      {"cir_bps", num_or_null(a.has_cir, a.cir_bps)},
      {"cir_lo_bps", a.cir_lo_bps},
      {"cir_hi_bps", a.cir_hi_bps},
      {"cir_ci_frac", a.cir_ci_frac},
      {"cir_method", a.cir_method},
      {"knee_b", num_or_null(a.has_knee, a.knee_b)},
      {"knee_ms", num_or_null(a.has_knee, a.knee_ms)},
      {"knee_method", a.knee_method},
      {"peak_bps", num_or_null(a.has_peak, a.peak_bps)},
      {"peak_bound_bps", a.peak_bound_bps},
      {"peak_method", a.peak_method},
      {"fifo_ms", num_or_null(a.has_fifo, a.fifo_ms)},
      {"fifo_bytes", num_or_null(a.has_fifo, a.fifo_bytes)},
      {"marker_dst", ctx.options.probe_host},
      {"flood_dst", ctx.options.flood_host},
      {"stop", run.stop},
  };

  // 13., 14. Verdict and store.
  if (a.verdict == TimelineVerdict::indeterminate) {
    // Returns before the store step, so the line record stays untouched and the data has no
    // "persisted" key.
    ctx.emit(fmt("verdict=indeterminate (%s) \u2014 no fingerprint written", a.abstain.c_str()));
    return stage_ok(std::move(data));
  }
  const std::string knee = a.has_knee ? fmt("B=%.1fKB=%.2fms", a.knee_b / kKiB, a.knee_ms) : "B=n/a";
  const std::string peak =
      a.has_peak ? fmt("%.0fMbit/s", a.peak_bps * kMbit) : fmt(">=%.0fMbit/s(bound)", a.peak_bound_bps * kMbit);
  ctx.emit(fmt("verdict=%s CIR=%.0fMbit/s [%.0f..%.0f] (%s) %s peak=%s fifo=%.1fms markers fit=%d rise=%d lost=%d "
               "clumped=%d",
               timeline_verdict_name(a.verdict), a.cir_bps * kMbit, a.cir_lo_bps * kMbit, a.cir_hi_bps * kMbit,
               a.cir_method.c_str(), knee.c_str(), peak.c_str(), a.fifo_ms, a.n_fit, a.n_rise, a.n_lost,
               a.n_clumped));
  bool persisted = false;
  // Both are needed: the knee supplies the bucket size and the CIR its drain rate.
  if (a.has_knee && a.has_cir) {
    TxCbs c;
    c.cbs_bytes = a.knee_b;
    c.method = "timeline";
    c.band = {a.knee_lo_b, a.knee_hi_b};
    c.drain_bps = a.cir_bps;
    // Falls back to the bound when no peak was measured, so read this value together with
    // peak_method.
    c.peak_bps = a.has_peak ? a.peak_bps : a.peak_bound_bps;
    c.peak_method = a.peak_method;
    // One clock reading serves both stamps, so the peak and the knee carry the same time.
    c.peak_t = ctx.wall_seconds();
    c.t = c.peak_t;
    c.regime = timeline_verdict_name(a.verdict);
    rec.tx_cbs.merge(c);
    // The merge has already changed the record in memory; this option decides whether the store is
    // saved now.
    if (ctx.options.persist) (void)ctx.store.save();
    persisted = true;
  }
  data["persisted"] = persisted;
  return stage_ok(std::move(data));
}

}  // namespace lineest
