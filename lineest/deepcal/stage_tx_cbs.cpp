// Stage tx_cbs: the depth of the upload token bucket from bursts sent from idle.
//   excess(B) = RTT of a TTL-limited probe sent right behind a burst of B wire
//               bytes towards the flood sink - the idle RTT
// Six sizes from Q/8 to Q (the stored router FIFO; 32..256 KiB without one),
// three shuffled passes, a pause after each burst long enough for the bucket to
// refill (4x the burst's drain time at the reference rate). The knee fit
// (cbs_knee_fit.h) runs on the plain excess and on excess + the burst's own
// send time; when the two disagree by more than 15 % nothing is stored.
// Probe answers are the probe socket's own Time-Exceeded with the kernel's
// arrival stamp, so no other source of Time-Exceeded can answer a probe.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lineest/deepcal/arming_report.h"
#include "lineest/deepcal/cbs_knee_fit.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/deepcal/te_cooldown.h"
#include "lineest/os/burst_sockets.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {
namespace {

constexpr int kSweepPoints = 6;
constexpr int kSweepReps = 3;
constexpr double kSweepMinOfQ = 0.125;
constexpr double kNoQMinBytes = 32768;
constexpr double kNoQMaxBytes = 262144;
constexpr double kDefaultAllowanceBytes = 2097152;  // without a grant
constexpr double kWireBytesPerDatagram = 1500;       // 1472 payload + UDP + IPv4
constexpr int kFirstPort = 35000;
constexpr int kPortSpan = 4000;
constexpr int kPortStep = 3;
constexpr double kIdleProbeTimeoutS = 1.0;
constexpr double kBurstProbeTimeoutS = 0.8;
constexpr double kIdleProbeChance = 0.2;     // after the first sample, one burst in five re-reads the idle RTT
constexpr std::size_t kIdleWindow = 12;      // idle RTT = median of the last twelve samples
constexpr double kMaxProbeDelayUs = 800;     // a probe later than this is not right behind the burst
constexpr double kRefillFactor = 4;          // pause = 4 x the burst's drain time
constexpr double kMinPauseS = 0.1;
constexpr double kNoRefPauseS = 0.35;
constexpr double kBodyWaitMs = 50;           // a full send buffer is waited for, not dropped
constexpr double kDisagreeFrac = 0.15;
constexpr double kKiB = 1024;
constexpr double kMsPerS = 1000;
constexpr double kUsPerS = 1e6;
constexpr double kBitsPerMbyte = 8.0 / 1e6;

// Text beyond 511 characters is cut off, which matters for verdict lines that carry lists of
// dropped sizes.
std::string fmt(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

std::string kb_list(const std::vector<double>& bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  for (double b : bytes) {
    if (!out.empty()) out += ",";
    out += fmt("%.0fKB", b / kKiB);
  }
  return out;
}

// Walks 35000..38999 in steps of three: 38998 goes to 35001. As 3 and 4000 share no factor, all
// 4000 ports are used before one repeats, so neighbouring probes and bursts never share a port.
int next_port(int port) { return (port - kFirstPort + kPortStep) % kPortSpan + kFirstPort; }

// All repetitions of one burst size. The two vectors grow together, while sent also counts bursts
// whose probe was lost or came too late, so their length against sent is the answered share handed
// to the fit.
struct SweepPoint {
  double bytes = 0;
  std::vector<double> excess;
  std::vector<double> excess_h;
  int sent = 0;
};

// The defaults describe a lost probe: answered stays 0 and rtt_ms stays -1 unless a Time-Exceeded
// arrives.
struct BurstProbeSample {
  int index = 0;
  double delay_us = 0;
  double rtt_ms = -1;
  int answered = 0;
  double send_ms = 0;
};

double mono_s(DeepCalContext& ctx) { return ctx.system.clock->steady_s(); }

// One probe on a socket of its own: ms to its Time-Exceeded, -1 when lost.
double idle_probe(DeepCalContext& ctx, std::uint32_t probe_be, int port, int ttl) {
  int err = 0;
  auto s = os::HopProbeSocket::open(probe_be, static_cast<std::uint16_t>(port), ttl, 0, ctx.ifindex, &err);
  // A socket that cannot be opened reads like a lost probe; the sweep then just keeps its present
  // baseline.
  if (!s) return -1;
  return s->rtt_ms(kIdleProbeTimeoutS, nullptr);
}

// Sends the burst to the flood sink and one TTL-limited marker to the probe host right behind it,
// then times the marker's answer. An empty result means the sockets did not open; one unanswered
// sample means the marker was not sent or not answered. The sweep charges the burst to its
// allowance in either case.
std::vector<BurstProbeSample> burst_with_te_probe(DeepCalContext& ctx, std::uint32_t flood_be, std::uint32_t probe_be,
                                                  int datagrams, int ttl, int base_port) {
  std::vector<BurstProbeSample> out;
  os::BurstSocketSetup setup;
  setup.flood_be = flood_be;
  setup.marker_be = probe_be;
  setup.marker_port = static_cast<std::uint16_t>(base_port);
  setup.hop_ttl = ttl;
  setup.ifindex = ctx.ifindex;
  std::string step;
  int err = 0;
  auto sockets = os::BurstSockets::open(setup, &step, &err);
  if (!sockets) return out;
  const double t0 = mono_s(ctx);
  // Time spent in this loop, waits for buffer room included, becomes send_ms, which the second fit
  // adds to the excess.
  for (int i = 0; i < datagrams; ++i) (void)sockets->send_body(static_cast<int>(kBodyWaitMs));
  const double t1 = mono_s(ctx);
  BurstProbeSample s;
  s.send_ms = (t1 - t0) * kMsPerS;
  // Origin of the probe's RTT, read just before the marker goes out. Its distance from t1 shows
  // whether the host paused between burst and marker; the sweep discards samples where that
  // exceeds 800 us.
  const double ts = mono_s(ctx);
  s.delay_us = (ts - t1) * kUsPerS;
  if (sockets->send_marker()) {
    std::vector<std::int64_t> arrivals;
    sockets->take_time_exceeded(static_cast<int>(kBurstProbeTimeoutS * kMsPerS), arrivals);
    if (!arrivals.empty()) {
      // The arrival stamp is in nanoseconds and ts in steady-clock seconds, so the difference
      // means something only while both clocks share one origin.
      s.rtt_ms = (static_cast<double>(arrivals.front()) / 1e9 - ts) * kMsPerS;
      s.answered = 1;
    }
  }
  out.push_back(s);
  return out;
}

// Takes all samples while there are fewer than n. With 15 samples and n = 12 the first three no
// longer count, so the idle RTT follows slow drift of the path. The sweep's baseline is never
// empty, as it starts with the dprtt median.
double median_tail(const std::vector<double>& v, std::size_t n) {
  const std::size_t k = std::min(n, v.size());
  return sample_median(std::vector<double>(v.end() - static_cast<std::ptrdiff_t>(k), v.end()));
}

// Null keeps "not known" apart from a measured 0 in the result.
nlohmann::json or_null(bool known, double v) { return known ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

// The n <= 1 case avoids a division by zero and yields the upper end.
static double linear_sizes_at(double lo, double hi, int n, int i) { return n <= 1 ? hi : lo + (hi - lo) / (n - 1) * i; }

// Both ends are included: 32768 to 262144 in six points steps by 45875.2, giving 32768, 78643.2,
// 124518.4 and so on.
std::vector<double> linear_sizes(double lo, double hi, int n) {
  if (n <= 1) return {hi};
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(linear_sizes_at(lo, hi, n, i));
  return out;
}

// The difference is taken relative to the larger value: 100000 against 84000 is 16 % and
// disagrees, against 86000 it is 14 % and does not. If either side is not usable the answer is
// false, and the plain fit stands alone.
bool cbs_methods_disagree(double a, bool a_ok, double b, bool b_ok) {
  const double m = std::max(a, b);
  return a_ok && b_ok && m > 0 && std::fabs(a - b) / m > kDisagreeFrac;
}

// 65536 bytes at 12500000 B/s take 5.24 ms. The -1 for an unknown rate is turned into "n/a" by the
// log lines.
double drain_ms(double rate, double bytes) { return rate > 0 ? bytes / rate * kMsPerS : -1; }

// Merges one verdict into the line record, and saves the store only when the run persists. An
// unknown drain rate is kept as 0. The flat verdict passes band_hi 0 because it has no upper
// limit.
void store_tx_cbs(DeepCalContext& ctx, double cbs_bytes, const std::string& method, double band_lo, double band_hi,
                  double drain_bps) {
  TxCbs c;
  c.cbs_bytes = cbs_bytes;
  c.method = method;
  c.band = {band_lo, band_hi};
  c.drain_bps = std::max(drain_bps, 0.0);
  c.t = ctx.wall_seconds();
  ctx.line_record().tx_cbs.merge(c);
  if (ctx.options.persist) (void)ctx.store.save();
}

// Checks its preconditions, sweeps, fits, then reports. Only the knee, queue_always and flat
// verdicts store a bucket depth; an inconclusive or ambiguous run still returns stage_ok, so a
// reader of the result has to look at verdict. The stage fails only on a bad probe address or when
// the plain fit gives nothing.
StageResult stage_tx_cbs(DeepCalContext& ctx) {
  const int ttl = ctx.reuse_ttl();
  if (ttl == 0) return stage_skipped("no TTL answered Time-Exceeded");
  // This median is the first idle RTT of the sweep, so without it the first burst would have
  // nothing to be compared with.
  if (!(ctx.dp_med_ms > 0)) return stage_skipped("no dp-RTT baseline (stage dprtt failed)");
  const std::string& flood_host = ctx.options.flood_host;
  const std::string& probe_host = ctx.options.probe_host;
  std::uint32_t flood_be = 0;
  std::uint32_t probe_be = 0;
  // Both the permission and the address are settled before any burst is built.
  if (!flood_permitted(ctx, flood_host) || !os::parse_ipv4(flood_host, flood_be)) {
    return stage_skipped("flood host refused: " + flood_host);
  }
  if (!os::parse_ipv4(probe_host, probe_be)) return stage_failed("bad host");

  // Time-Exceeded cool-down.
  RealActiveProber prober = stage_prober(ctx);
  // Must precede the sweep: a hop that is still holding back its answers would lose the first
  // probes, and those sizes would look unanswered.
  const TeCooldown cool = te_cooldown(ctx, prober, probe_host, ttl);

  // Sweep design.
  LineRecord& rec = ctx.line_record();
  const double now = ctx.wall_seconds();
  // A size without a method is accepted here and labelled "stored" in the log and the result.
  const double Q = rec.router_fifo.q_bytes;
  const bool q_known = Q > 0;
  double sweep_min = kNoQMinBytes;
  double sweep_max = kNoQMaxBytes;
  double age = -1;
  std::string source = "none";
  if (q_known) {
    sweep_max = Q;
    sweep_min = Q * kSweepMinOfQ;
    if (rec.router_fifo.t > 0) age = now - rec.router_fifo.t;
    source = rec.router_fifo.method.empty() ? "stored" : rec.router_fifo.method;
    ctx.emit(fmt("sweep=%.0f-%.0fKB(wire) points=%d reps=%d Q=%.0fKB (%s, %s)", sweep_min / kKiB, sweep_max / kKiB,
                 kSweepPoints, kSweepReps, Q / kKiB, source.c_str(),
                 age >= 0 ? fmt("%.0fs old", age).c_str() : "age unknown"));
  } else {
    ctx.emit(fmt("sweep=%.0f-%.0fKB(wire) points=%d reps=%d Q=unknown(cap 256KB, BOUND)", sweep_min / kKiB,
                 sweep_max / kKiB, kSweepPoints, kSweepReps));
  }
  // Paces the pauses and stands in as the drain rate when the fit yields none. ctx.tx_ref_bps is
  // not consulted, since tx_ball, which sets it, comes later in the stage table.
  double c_ref = recent_line_estimate(rec, now);
  if (!(c_ref > 0) && q_known && rec.router_fifo.q_delay_ms > 0) c_ref = Q / (rec.router_fifo.q_delay_ms / kMsPerS);
  const std::vector<double> sizes = linear_sizes(sweep_min, sweep_max, kSweepPoints);
  std::mt19937 gen(static_cast<std::uint32_t>(static_cast<std::uint64_t>(1000.0 * now) & 0xffffffffu));
  std::vector<double> order;
  // Each pass is shuffled by itself, so every size is tried once before one repeats. A sweep that
  // stops early has sizes whose counts differ by at most one, and drift of the line is not tied to
  // burst size.
  for (int pass = 0; pass < kSweepReps; ++pass) {
    std::vector<double> p = sizes;
    std::shuffle(p.begin(), p.end(), gen);
    order.insert(order.end(), p.begin(), p.end());
  }
  const double remaining = ctx.cap_b - (ctx.spent_tx_b + ctx.spent_rx_b);
  double allowance = ctx.grant > 0 ? std::min(remaining, ctx.grant) : std::min(remaining, kDefaultAllowanceBytes);

  // The sweep.
  std::vector<double> baseline = {ctx.dp_med_ms};
  std::vector<SweepPoint> points;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int port = kFirstPort;
  std::string stop;
  for (double B : order) {
    if (ctx.cancelled()) {
      stop = "cancelled";
      break;
    }
    if (ctx.deadline_passed()) {
      stop = "stage time limit";
      break;
    }
    // Rounds to whole datagrams, at least one: 78643.2 bytes become 52 datagrams, charged as
    // 78000. The point stays filed under the nominal B.
    const int datagrams = std::max(1, static_cast<int>(std::nearbyint(B / kWireBytesPerDatagram)));
    const double cost = datagrams * kWireBytesPerDatagram;
    // The first burst that does not fit ends the sweep, even if a smaller one is still to come.
    // Without Q a pass costs 885000 bytes, so the default allowance of 2097152 runs out during the
    // third pass.
    if (cost > allowance) {
      stop = "budget exhausted";
      break;
    }
    // Skipped before the first burst. From then on the idle RTT is probed before each burst until
    // one answer has joined the dprtt median, and after that at random.
    if (!points.empty() && (baseline.size() <= 1 || unit(gen) < kIdleProbeChance)) {
      const double rtt = idle_probe(ctx, probe_be, port, ttl);
      if (rtt >= 0) baseline.push_back(rtt);
      port = next_port(port);
    }
    const double idle = median_tail(baseline, kIdleWindow);
    const std::vector<BurstProbeSample> samples = burst_with_te_probe(ctx, flood_be, probe_be, datagrams, ttl, port);
    allowance -= cost;
    port = next_port(port);
    // Exact comparison of doubles works because each B is a copy of an element of sizes, never
    // recomputed.
    auto it = std::find_if(points.begin(), points.end(), [B](const SweepPoint& p) { return p.bytes == B; });
    if (it == points.end()) {
      points.push_back({B, {}, {}, 0});
      // push_back may move the storage, so the iterator has to be taken again.
      it = points.end() - 1;
    }
    it->sent += 1;
    // A lost or late probe adds no excess but has been counted in sent, so it lowers the answered
    // share that the fit sees.
    if (!samples.empty() && samples[0].answered && samples[0].delay_us <= kMaxProbeDelayUs) {
      it->excess.push_back(samples[0].rtt_ms - idle);
      it->excess_h.push_back(samples[0].rtt_ms - idle + samples[0].send_ms);
    }
    // 262144 bytes at 12500000 B/s drain in 21 ms; four times that is 84 ms, raised to the 100 ms
    // floor. At 2500000 B/s the pause is 419 ms. Shorter pauses would let a burst meet a bucket
    // still partly empty and make the depth look too small.
    ctx.sleep_s(c_ref > 0 ? std::max(kMinPauseS, B / c_ref * kRefillFactor) : kNoRefPauseS);
  }

  // The fit.
  std::sort(points.begin(), points.end(), [](const SweepPoint& a, const SweepPoint& b) { return a.bytes < b.bytes; });
  // The same points in two readings: plain counts the excess from the end of the burst, with_h
  // from its start. The queue also drains while the burst is being sent, so the true interval is
  // uncertain, and comparing both fits shows whether that matters.
  std::vector<CbsPoint> plain;
  std::vector<CbsPoint> with_h;
  for (const SweepPoint& p : points) {
    const int n = static_cast<int>(p.excess.size());
    if (n > 0) {
      const double e = sample_median(p.excess);
      const double eh = sample_median(p.excess_h);
      plain.push_back({p.bytes, e, n, p.sent});
      with_h.push_back({p.bytes, eh, n, p.sent});
      ctx.emit(fmt("B=%.0fKB(wire) excess=%.2fms (+h %.2fms) n=%d/%d", p.bytes / kKiB, e, eh, n, p.sent));
    } else {
      // The 0 excess is no measurement; n = 0 next to the sent count is what tells the fit so.
      plain.push_back({p.bytes, 0, 0, p.sent});
      with_h.push_back({p.bytes, 0, 0, p.sent});
      ctx.emit(fmt("B=%.0fKB(wire) excess=n/a n=0/%d (no probe answered)", p.bytes / kKiB, p.sent));
    }
  }
  // An early stop is no failure: whatever was collected goes to the fit.
  if (!stop.empty()) {
    ctx.emit(fmt("stopped (%s) after %d/%d points", stop.c_str(), static_cast<int>(points.size()), kSweepPoints));
  }
  const std::optional<CbsFit> fit = fit_cbs_knee(plain, ctx.dp_mad_ms, sweep_min, sweep_max);
  if (!fit) {
    return stage_failed(fmt("insufficient sub-FIFO points (%d)", static_cast<int>(points.size())),
                        {{"q_known", q_known}});
  }
  // Serves only the cross-check and the cbs_h_bytes field; verdict and stored depth come from the
  // plain fit. It may be absent.
  const std::optional<CbsFit> fit_h = fit_cbs_knee(with_h, ctx.dp_mad_ms, sweep_min, sweep_max);
  if (!fit->dropped_censored_bytes.empty()) {
    ctx.emit(fmt("points: CENSORED TAIL refused [%s] \u2014 under %.0f%% of reps answered, and overflow is monotone "
                 "in burst size, so what survives at those rungs is selected on the measurand",
                 kb_list(fit->dropped_censored_bytes).c_str(), 80.0));
  }
  if (!fit->dropped_reps_bytes.empty() || !fit->dropped_nonmono_bytes.empty()) {
    ctx.emit(fmt("points: fitted %d of %d \u2014 dropped n<%d reps [%s], dropped non-monotone [%s] (excess(B) cannot "
                 "fall; allowance %.2fms = %.0fx baseline MAD)",
                 fit->n_fit, fit->n_in, 2, kb_list(fit->dropped_reps_bytes).c_str(),
                 kb_list(fit->dropped_nonmono_bytes).c_str(), fit->mono_allow_ms, 3.0));
  }
  const double L = static_cast<double>(default_route_link_mbit(ctx.report)) * 1e6 / 8;
  double c_fit = 0;
  // Beyond the knee each byte adds 1/C of drain time less the 1/L it took to leave the host, so
  // 1/C = slope + 1/L. A slope of 0.000072 ms per byte on a 1000 Mbit/s link gives 7.2e-8 + 0.8e-8
  // = 8e-8 s, or 12500000 B/s. Without a known link speed c_fit stays 0.
  if (fit->slope_known && fit->slope_ms_per_byte > 0 && L > 0) {
    const double d = fit->slope_ms_per_byte * 0.001 + 1 / L;
    if (d > 0) c_fit = 1 / d;
  }
  const double rate = c_fit > 0 ? c_fit : c_ref;
  // Bounds are left out on both sides, as a limit and a knee are not two readings of one quantity.
  const bool ambiguous =
      cbs_methods_disagree(fit->cbs_bytes, fit->cbs_known && !fit->is_bound, fit_h ? fit_h->cbs_bytes : 0,
                           fit_h && fit_h->cbs_known && !fit_h->is_bound);
  const double C = c_fit * kBitsPerMbyte;
  const double slope_kb = fit->slope_ms_per_byte * kKiB;
  std::string verdict = fit->verdict;
  // Tested first so that a plain "knee" verdict cannot be stored once the two readings clash.
  // fit_h can be dereferenced here, because ambiguous is true only when it exists.
  if (ambiguous) {
    verdict = "dt_ambiguous";
    const double a = fit->cbs_bytes;
    const double b = fit_h->cbs_bytes;
    ctx.emit(fmt("verdict=dt_ambiguous CBS=%.0fKB(no h) vs %.0fKB(+h) -- %.0f%% apart, over the %.0f%% cross-method "
                 "band. A from-idle burst does not determine the interval its own excess is measured over, so NO CBS "
                 "is committed; a paced offer is what pins it.",
                 a / kKiB, b / kKiB, 100 * std::fabs(a - b) / std::max(a, b), 100 * kDisagreeFrac));
  } else if (fit->verdict == "knee") {
    const double tc = drain_ms(rate, fit->cbs_bytes);
    const std::string tconst = tc >= 0 ? fmt("%.2fms", tc) : "n/a";
    if (fit->source == "bracket") {
      ctx.emit(fmt("verdict=knee CBS=%.0f-%.0fKB(wire, bracket) tconst=%s xint=%.0fKB(LS, biased low) "
                   "C=%.0fMbit/s(fit) R2=%.3f slope=%.4gms/KB",
                   fit->band_lo_bytes / kKiB, fit->band_hi_bytes / kKiB, tconst.c_str(), fit->xint_bytes / kKiB, C,
                   fit->r2, slope_kb));
    } else {
      ctx.emit(fmt("verdict=knee CBS=%.0fKB(wire) tconst=%s band=%.0f-%.0fKB C=%.0fMbit/s(fit) R2=%.3f "
                   "slope=%.4gms/KB",
                   fit->cbs_bytes / kKiB, tconst.c_str(), fit->band_lo_bytes / kKiB, fit->band_hi_bytes / kKiB, C,
                   fit->r2, slope_kb));
    }
    store_tx_cbs(ctx, fit->cbs_bytes, "knee_fit", fit->band_lo_bytes, fit->band_hi_bytes, rate);
  } else if (fit->verdict == "queue_always") {
    // The excess already rises at the smallest burst, so the depth is at most sweep_min and its
    // drain time is an upper limit too.
    const double tc = drain_ms(rate, sweep_min);
    const std::string tconst = tc >= 0 ? fmt("<=%.2fms", tc) : "=n/a";
    ctx.emit(fmt("verdict=queue_always CBS<=%.0fKB(wire) tconst%s (queue-shaped: excess rises from smallest burst) "
                 "C=%.0fMbit/s(fit) R2=%.3f",
                 sweep_min / kKiB, tconst.c_str(), C, fit->r2));
    store_tx_cbs(ctx, fit->cbs_bytes, "queue_always", 0, sweep_min, rate);
  } else if (fit->verdict == "flat") {
    ctx.emit(fmt("verdict=bound CBS>=%.0fKB(wire) (flat across sweep: no queue at largest burst) sweep_max=%.0fKB",
                 sweep_max / kKiB, sweep_max / kKiB));
    // Stored as a lower limit: the largest burst met no queue, so the depth is sweep_max or more.
    store_tx_cbs(ctx, sweep_max, "bound", sweep_max, 0, rate);
  } else if (fit->n_fit < 3) {
    // This branch and the two after it store nothing; they only pick which reason for the
    // inconclusive verdict is logged.
    ctx.emit(fmt("verdict=inconclusive (%d of %d points admissible, need %d) -- no CBS committed", fit->n_fit,
                 fit->n_in, 3));
  } else if (!fit->slope_known || !(fit->slope_ms_per_byte > 0)) {
    ctx.emit(fmt("verdict=inconclusive (rise present but no positive slope) span=%.2fms n=%d -- no CBS committed",
                 fit->span_ms, fit->n_fit));
  } else {
    const std::string mar = fit->mar_known ? fmt("%.2f>%.2fms", fit->mar_ms, fit->mar_bar_ms) : "n/a";
    const std::string r2 = fit->r2_known ? fmt("%.3f", fit->r2) : "n/a";
    ctx.emit(fmt("verdict=inconclusive (rise present but med|resid|=%s AND R2=%s<%.2f) span=%.2fms n=%d -- no CBS "
                 "committed",
                 mar.c_str(), r2.c_str(), 0.8, fit->span_ms, fit->n_fit));
  }

  // cbs_bytes is filled from the plain fit even when dt_ambiguous is true, so its presence does
  // not mean that a depth was stored. The arguments of or_null are evaluated before the call,
  // which is why cbs_h_bytes tests fit_h a second time.
  nlohmann::json data = {
      {"verdict", verdict},
      {"cbs_bytes", or_null(fit->cbs_known, fit->cbs_bytes)},
      {"cbs_is_bound", fit->is_bound},
      {"band_lo_b", fit->band_lo_bytes},
      {"band_hi_b", fit->band_hi_bytes},
      {"C_fit_bps", or_null(c_fit > 0, c_fit)},
      {"C_ref_bps", or_null(c_ref > 0, c_ref)},
      {"r2", or_null(fit->r2_known, fit->r2)},
      {"slope_ms_per_b", or_null(fit->slope_known, fit->slope_ms_per_byte)},
      {"xint_b", or_null(fit->xint_known, fit->xint_bytes)},
      {"cbs_source", fit->source.empty() ? nlohmann::json(nullptr) : nlohmann::json(fit->source)},
      {"sweep_min_b", sweep_min},
      {"sweep_max_b", sweep_max},
      {"q_known", q_known},
      {"q_source", source},
      {"q_age_s", or_null(age >= 0, age)},
      {"n_fit", fit->n_fit},
      {"n_in", fit->n_in},
      {"dropped_censored_b", fit->dropped_censored_bytes},
      {"dropped_reps_b", fit->dropped_reps_bytes},
      {"dropped_nonmono_b", fit->dropped_nonmono_bytes},
      {"mono_allow_ms", fit->mono_allow_ms},
      {"mar_ms", or_null(fit->mar_known, fit->mar_ms)},
      {"mar_bar_ms", or_null(fit->mar_known, fit->mar_bar_ms)},
      {"robust_ok", fit->robust_ok},
      {"te_cooldown_s", cool.waited_s},
      {"te_cooldown_replies", cool.replies},
      {"cbs_h_bytes", or_null(fit_h && fit_h->cbs_known, fit_h ? fit_h->cbs_bytes : 0)},
      {"dt_ambiguous", ambiguous},
  };
  return stage_ok(std::move(data));
}

}  // namespace lineest
