#include "lineest/passive/tx_queue_slope.h"

#include <algorithm>
#include <cstdio>

#include "lineest/base/units.h"


namespace lineest {
namespace {

constexpr std::size_t kSlopeHistoryMax = 16;
// A segment occupies at most a full Ethernet frame on the wire.
constexpr double kWitnessFrameBytes = 1522.0;
constexpr double kBitsPerByteMega = 8.0 / 1e6;
constexpr std::size_t kVerdictTextBytes = 384;
constexpr int kDecisionKindSlope = 0;
constexpr int kDirectionTx = 1;
// A sender still sending at three quarters of the rate it held the queue with
// has not ended its upload; an empty queue under it is room on the line.
constexpr double kEmptiedSendShare = 0.75;
// One probe may slip between two bursts of a held sender: two make a pattern.
constexpr int kMinEmptiedProbes = 2;
// A window that sent within 7 % of the rate the queue drained at kept the line
// full, queue or not (the drain reads the line within a few per cent).
constexpr double kLineFullShare = 0.93;
// A stretch of probes reads what the line carried when each of them met a
// queue at least this deep (and above the noise band of 3 noise units) ...
constexpr double kStretchStoodMinMs = 2.0;
constexpr double kNoiseBandSigmas = 3.0;
// ... their leaving the queue spans this long and the sender sent this much
// between them, a hundred full frames (less, the race between a probe and the
// counter read beside it, a frame or two, weighs: the slowest of many such
// stretches on a slow uplink reads several per cent low) ...
constexpr double kMinStretchMs = 300.0;
constexpr double kMinStretchBytes = 100 * 1514.0;
// ... and the sender kept the queue: between every two probes it sent at
// least half the stretch's rate (a queue that emptied after the upload and
// holds a straggler's few bytes is no line held).
constexpr double kKeptSendShare = 0.5;

void say(const std::function<void(const std::string&)>& log, const std::string& text) {
  if (log) log(text);
}

// Every probe after the window's first stood above the idle baseline.
bool met_standing_queue(const std::vector<BacklogSample>& window, double base_ms, double noise_ms) {
  const std::string verdict = classify_backlog(window, base_ms, noise_ms).verdict;
  return verdict != "short" && verdict != "not_backlogged";
}

}  // namespace

void TxSlopeHistory::add(double rate_Bps) {
  rates_Bps.push_back(rate_Bps);
  while (rates_Bps.size() > kSlopeHistoryMax) rates_Bps.pop_front();
}

double TxSlopeHistory::low_Bps() const { return percentile25({rates_Bps.begin(), rates_Bps.end()}); }

SamplerWindows sample_uplink_queue(const SamplerWindowActs& acts, double base_ms, double noise_ms,
                                   double deadline_ms) {
  SamplerWindows out;
  if (!acts.window || !acts.now_ms) return out;
  bool met = false;
  for (bool first = true;; first = false) {
    const double start_ms = acts.now_ms();
    std::vector<BacklogSample> window;
    const bool whole = acts.window(window);
    if (met) {
      if (!window.empty()) out.later.push_back(std::move(window));
    } else {
      const bool queue = met_standing_queue(window, base_ms, noise_ms);
      if (!whole) {
        if (first || queue) out.kept = std::move(window);
        return out;
      }
      out.kept = std::move(window);
      met = queue;
    }
    if (!whole) return out;
    // A window that took no time has no length to plan the next by.
    const double end_ms = acts.now_ms();
    if (!(end_ms > start_ms) || end_ms + (end_ms - start_ms) > deadline_ms) return out;
  }
}

int probes_emptied_while_sending(const std::vector<std::vector<BacklogSample>>& later, double base_ms,
                                 double bar_ms, double held_Bps) {
  int n = 0;
  if (!(held_Bps > 0)) return n;
  for (const auto& w : later) {
    if (w.size() < 2 || !(w.back().t_ms > w.front().t_ms)) continue;
    const double window_Bps = (w.back().bytes - w.front().bytes) / ((w.back().t_ms - w.front().t_ms) / kMsPerS);
    if (window_Bps >= kLineFullShare * held_Bps) continue;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      const double gap_s = (w[i + 1].t_ms - w[i].t_ms) / kMsPerS;
      if (!(gap_s > 0) || w[i].rtt_ms - base_ms > bar_ms) continue;
      if ((w[i + 1].bytes - w[i].bytes) / gap_s >= kEmptiedSendShare * held_Bps) ++n;
    }
  }
  return n;
}

double slowest_standing_drain(const std::vector<BacklogSample>& kept,
                              const std::vector<std::vector<BacklogSample>>& later, double base_ms, double noise_ms) {
  const double stood_ms = std::max(kNoiseBandSigmas * noise_ms, kStretchStoodMinMs);
  const auto stood = [&](const BacklogSample& p) { return p.rtt_ms - base_ms > stood_ms; };
  double slowest = 0;
  // The stretches among a window's probes [begin, end), all of which met the queue.
  const auto take = [&](const std::vector<BacklogSample>& w, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double least_send_Bps = -1;  // the slowest the sender sent between two probes of the stretch
      for (std::size_t j = i + 1; j < end; ++j) {
        const double gap_ms = w[j].t_ms - w[j - 1].t_ms;
        if (!(gap_ms > 0)) break;
        const double send_Bps = (w[j].bytes - w[j - 1].bytes) / (gap_ms / kMsPerS);
        least_send_Bps = least_send_Bps < 0 ? send_Bps : std::min(least_send_Bps, send_Bps);
        const double left_ms = (w[j].t_ms + w[j].rtt_ms) - (w[i].t_ms + w[i].rtt_ms);
        const double bytes = w[j].bytes - w[i].bytes;
        if (left_ms < kMinStretchMs || bytes < kMinStretchBytes) continue;
        const double rate = bytes / (left_ms / kMsPerS);
        if (!(rate > 0) || least_send_Bps < kKeptSendShare * rate) continue;
        if (slowest <= 0 || rate < slowest) slowest = rate;
      }
    }
  };
  // The kept window's first probe may have met no queue yet. From the first
  // probe after it that met none the upload no longer held the queue (it
  // ended, or fell back below the line): a queue met later is another
  // transfer's (a download's ACKs wait behind the queue down the line too).
  // The kept window may hold the sender's climb into the queue, whose
  // stretches read a few per cent low: where a later window gives a stretch,
  // the later ones read the queue as the sender held it.
  std::size_t begin = !kept.empty() && !stood(kept.front()) ? 1 : 0;
  const std::vector<BacklogSample>* w = &kept;
  double kept_slowest = 0;
  for (std::size_t k = 0;; ++k) {
    std::size_t end = begin;
    while (end < w->size() && stood((*w)[end])) ++end;
    take(*w, begin, end);
    if (k == 0) {
      kept_slowest = slowest;
      slowest = 0;
    }
    if (end < w->size() || k >= later.size()) break;
    w = &later[k];
    begin = 0;
  }
  return slowest > 0 ? slowest : kept_slowest;
}

TxSlopeOutcome estimate_tx_queue_slope(const TxSlopeInput& in, TxSlopeHistory& history,
                                       const std::function<void(const std::string&)>& log) {
  TxSlopeOutcome out;
  if (in.samples.empty()) {
    if (in.probe_ran) {
      say(log, "tx queue-slope: no samples (the first hop did not answer)");
    } else if (in.is_tx && !in.skip_reason.empty()) {
      say(log, "tx queue-slope: skipped (" + in.skip_reason + ")");
    }
    return out;
  }
  const BacklogVerdict v = classify_backlog(in.samples, in.dp_base_med_ms, in.dp_base_mad_ms);
  out.verdict = v.verdict;
  out.excess_lo_ms = v.excess_lo_ms;
  out.tail_ms = v.tail_ms;
  out.drain_Bps = v.drain_Bps;
  out.drain_span_ms = v.drain_span_ms;
  out.slowest_drain_Bps = slowest_standing_drain(in.samples, in.later, in.dp_base_med_ms, in.dp_base_mad_ms);
  // The rate the sender held the queue with: its offer over the window, or the
  // queue's drain when that is lower (a window still filling the queue).
  const double held_Bps = v.drain_Bps > 0 ? std::min(v.drain_Bps, v.offer_Bps) : v.offer_Bps;
  out.emptied_probes = probes_emptied_while_sending(in.later, in.dp_base_med_ms, v.bar_ms, held_Bps);
  out.emptied = v.verdict != "not_backlogged" && v.verdict != "short" && out.emptied_probes >= kMinEmptiedProbes;
  // (The drain itself was read while the queue stood: it seeds either way.)
  const bool commit = v.has_slope;
  // The measured tail rise and the one the fitted drain predicts for it.
  char buf[kVerdictTextBytes];
  std::snprintf(buf, sizeof buf,
                "tx queue-slope: %s n=%d dwell=%.0fms offer=%.1fMbit/s excess_lo=%.2fms tail=%.2f/%.2fms bar=%.2fms "
                "r2=%.3f drain=%.3fMbit/s/%.0fms later=%zu/%d slowest=%.3fMbit/s%s%s",
                v.verdict.c_str(), v.n, v.dwell_ms, v.offer_Bps * kBitsPerByteMega, v.excess_lo_ms, v.tail_ms,
                v.tail_pred_ms, v.bar_ms, v.fit_ok ? v.r2 : 0.0, v.drain_Bps * kBitsPerByteMega, v.drain_span_ms,
                in.later.size(), out.emptied_probes, out.slowest_drain_Bps * kBitsPerByteMega,
                out.emptied ? " (the queue emptied later while the sender sent on below the line)" : "",
                commit ? "" : " [no commit]");
  say(log, buf);
  if (!commit) return out;
  if (!lan_share_allows(in.lan_flows, in.lan_veto, kDecisionKindSlope, kDirectionTx, in.shares)) {
    say(log, std::string("tx queue-slope: HELD (a LAN transfer shares the counter this window read - ") +
                 (lan_share_verdict(in.shares.second) == LanShareVerdict::at_or_above
                      ? "measured tx LAN share at or above the threshold)"
                      : "LAN flows present, their bytes unmeasured)"));
    return out;
  }
  const auto window_us = static_cast<std::int64_t>(v.dwell_ms * kUsPerMs);
  if (!(in.witness_segments >= 0) ||
      !in.delivery_backed ||
      !in.delivery_backed(v.slope_Bps, in.witness_segments, kWitnessFrameBytes, window_us)) {
    say(log, "tx queue-slope: HELD (no delivery witness for the bytes it counted)");
    return out;
  }
  char seeded[64];
  std::snprintf(seeded, sizeof seeded, "tx queue-slope: %.1f Mbit/s [seeded]", v.slope_Bps * kBitsPerByteMega);
  say(log, seeded);
  history.add(v.slope_Bps);
  out.seeded = true;
  out.rate_Bps = v.slope_Bps;
  return out;
}

}  // namespace lineest
