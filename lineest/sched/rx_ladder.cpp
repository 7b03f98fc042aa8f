#include "lineest/sched/rx_ladder.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"
#include "lineest/probes/nic_fingerprint_probe.h"
#include "lineest/sched/rx_burst_gate.h"

namespace lineest {
namespace {

// A span this many times its rung's median, and this much longer, is no reply train.
constexpr double kStraySpanFactor = 4.0;
constexpr double kStraySpanMargin_us = 1000.0;
// The widest interval of a crossing rate (high end over low end) that reads a line.
constexpr double kMaxCrossingSpread = 2.0;
// An interval no wider than this (about +-11 %) grades the reading 2, a wider one 1.
constexpr double kNarrowCrossingSpread = 1.25;
// A crossing interval wider than this read no line at all (a burst allowance passed the
// replies, and the first bytes hold only the upload's share).
constexpr double kWholeCrossingSpread = 3.0;
// A sweep's download bytes against a ten-second download of the line: a
// twentieth, with a third of it kept back for the echoes a busy host repeats
// and the quantum search's extra echoes. The requests cross the uplink with the
// same bytes; the share is the download's, which the sweep reads.
constexpr double kSweepShareOfLine_s = 10.0 / 20.0;
constexpr double kSweepMargin = 0.65;
// A compact ladder counts its spare echoes in its bytes, so it keeps back only
// a tenth of the share (the other traffic of the host during the sweep).
constexpr double kCompactSweepMargin = 0.9;
// The narrowest compact ladder: its sizes still span 1200 bytes above the
// 6000-byte floor, enough for the download's share of the first bytes to stand
// out of the echoes' scatter on a slow line. A line whose share affords less
// gets no sweep.
constexpr double kMinScale = 0.03;
constexpr int kQuantumEchoes = 2;  // the top size, until two replies agree
constexpr int kScaleSearchSteps = 40;
// The upload's share of a ladder's first bytes is read against the committed
// tx rate, within this much of the truth when it was measured, else this much.
constexpr double kMeasuredTxBand = 0.02;
constexpr double kBallparkTxBand = 0.10;
// The least share of a ladder's per-byte time that says the download added
// its own (the fit reads a rate only from a remainder this large, too).
constexpr double kMinDownloadShare = 0.15;

}  // namespace

std::vector<LadderSample> drop_stray_onsets(const std::vector<LadderSample>& ladder) {
  std::map<double, std::vector<double>> spans;
  for (const LadderSample& s : ladder) spans[s.octets].push_back(s.span_us);
  std::map<double, double> median;
  for (auto& [size, v] : spans) median[size] = median_of(v);
  std::vector<LadderSample> kept;
  for (const LadderSample& s : ladder) {
    const double m = median[s.octets];
    if (s.span_us > kStraySpanFactor * m && s.span_us > m + kStraySpanMargin_us) continue;
    kept.push_back(s);
  }
  return kept;
}

double rx_ladder_sweep_bytes(double scale, int law_bursts) {
  const LadderPlan plan = ladder_plan(scale);
  const double top = static_cast<double>(udp_wire_bytes(plan.sizes.front()));
  double one_way = (kQuantumEchoes + std::max(law_bursts, 0)) * top;
  for (const std::int32_t s : plan.sizes) one_way += plan.rounds * static_cast<double>(udp_wire_bytes(s));
  if (plan.quantum_onsets) one_way -= std::min(kQuantumEchoes, plan.rounds) * top;
  if (plan.spare_top_echoes > 0) one_way += plan.spare_top_echoes * top;
  return 2 * one_way;
}

double rx_ladder_sweep_worst_bytes(double scale, int law_bursts) {
  const LadderPlan plan = ladder_plan(scale);
  const double top = static_cast<double>(udp_wire_bytes(plan.sizes.front()));
  const double law = 2 * std::max(law_bursts, 0) * top;
  if (plan.spare_top_echoes < 0) return ladder_sweep_worst_case_bytes() * scale + law;
  double one_way = (kQuantumEchoes + plan.spare_top_echoes) * top;
  for (const std::int32_t s : plan.sizes) one_way += (kQuantumAttempts + plan.rounds) * static_cast<double>(udp_wire_bytes(s));
  return 2 * one_way + law;
}

double rx_ladder_scale(double rx_Bps, int law_bursts) {
  if (!(rx_Bps > 0)) return 1.0;
  const double share = kSweepShareOfLine_s * rx_Bps;
  const auto down_bytes = [law_bursts](double scale) { return rx_ladder_sweep_bytes(scale, law_bursts) / 2; };
  const double full = down_bytes(1.0);
  if (kSweepMargin * share >= full) return 1.0;
  if (kSweepMargin * share >= down_bytes(kCompactLadderScale))
    return std::max(kCompactLadderScale, kSweepMargin * share / full);
  // A compact ladder: the widest whose bytes, its spare echoes counted, fit.
  const double budget = kCompactSweepMargin * share;
  if (down_bytes(kMinScale) > budget) return 0.0;
  double lo = kMinScale, hi = kCompactLadderScale;
  for (int i = 0; i < kScaleSearchSteps; ++i) {
    const double mid = (lo + hi) / 2;
    (down_bytes(mid) <= budget ? lo : hi) = mid;
  }
  return lo;
}

std::string rx_ladder_too_slow_sentence(double rx_Bps, int law_bursts) {
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "the download line (%.2f Mbit/s) is too slow for an echo ladder%s: its smallest sweep needs %.0f kB "
                "down the line, more than a twentieth of a ten-second download (%.0f kB)",
                rx_Bps * 8 / 1e6,
                law_bursts > 0 ? " that also times the adapter's counter clock (not known yet on this seat)" : "",
                rx_ladder_sweep_bytes(kMinScale, law_bursts) / 2 / 1000, kSweepShareOfLine_s * rx_Bps / 1000);
  return buf;
}

TxBand ladder_tx_band(double tx_Bps, bool tx_measured) {
  if (!(tx_Bps > 0)) return {};
  const double w = tx_measured ? kMeasuredTxBand : kBallparkTxBand;
  return {tx_Bps * (1 - w), tx_Bps * (1 + w)};
}

RxLadderChoice rx_ladder_choice(const FirstByteFit& fit) {
  RxLadderChoice c;
  const bool rate = fit.rate_valid && fit.rate_Bps > 0;
  if (fit.verdict == static_cast<int>(FirstByteVerdict::honest)) {
    if (!rate) {
      c.outcome = "no_output";
      return c;
    }
    c.rate_Bps = fit.rate_Bps;
    // The span's per-byte time stepped up along the ladder: the small rungs
    // rode a token bucket, so the span rate is the bucket's peak, not the line.
    if (fit.knee_found && fit.pre_knee_valid && fit.pre_knee_Bps > 0) {
      c.outcome = "knee_peak";
      c.peak = true;
      c.rate_Bps = fit.pre_knee_Bps;  // the rungs below the knee rode the bucket
    }
    return c;
  }
  if (fit.verdict == static_cast<int>(FirstByteVerdict::reassembler) && fit.crossing_valid && rate) {
    // The crossing's own interval (from the spread of the first-byte slopes)
    // must place the line within a factor of two; a wider one means the
    // downlink's share of the first byte is lost in the echoes' scatter (a
    // fast line whose bucket holds most rungs), and any rate read is noise.
    if (!(fit.crossing_lo_Bps > 0) || !(fit.crossing_hi_Bps > 0) ||
        fit.crossing_hi_Bps > kMaxCrossingSpread * fit.crossing_lo_Bps) {
      c.outcome = "no_output";
      return c;
    }
    c.rate_Bps = fit.rate_Bps;
    // The interval carries the upload's uncertainty too (the first bytes came
    // up through it): a wide one is a rough value.
    if (fit.crossing_hi_Bps > kNarrowCrossingSpread * fit.crossing_lo_Bps) c.tier = 1;
    // The rungs below a knee rode a bucket: their first bytes lack the line's
    // term, which flattens the whole ladder's slope and can send the crossing
    // rate far above the line. A bucket only ever speeds bytes up, so the rate
    // read past the knee is the nearer one when it is the slower, and the
    // whole ladder's interval excludes it: read from the two or three rungs
    // past the knee, a rate inside that interval is the echoes' scatter, no
    // bucket (a 40 Mbit/s line read 27 that way with its crossing at 39).
    if (fit.knee_found && fit.post_knee_valid && fit.post_knee_Bps > 0 && fit.post_knee_Bps < fit.crossing_lo_Bps)
      c.rate_Bps = std::min(c.rate_Bps, fit.post_knee_Bps);
    return c;
  }
  c.outcome = "no_output";
  return c;
}

LadderSweepDecision startup_ladder_sweep_step(const LadderSweepFacts& f) {
  LadderSweepDecision d;
  if (!f.wanted) return d;
  if (f.ladder_held) {
    d.step = LadderSweepStep::drop_wish;
    return d;
  }
  if (f.deferred || f.retry_at_s > f.now_s) return d;
  if (!f.gate_block.empty()) {
    d.step = LadderSweepStep::not_run;
    d.reason = "the rx burst gate blocks without a ladder: " + f.gate_block;
    return d;
  }
  if (f.cost_blocked) {
    d.step = LadderSweepStep::not_run;
    d.reason = "metered connection; Setup does not allow large measurements there";
    return d;
  }
  d.step = LadderSweepStep::go;
  return d;
}

bool note_ladder_not_run(std::string& last_reason, const std::string& reason) {
  if (reason == last_reason) return false;
  last_reason = reason;
  return true;
}

std::string rx_ladder_abstain_sentence(const FirstByteFit& fit, double largest_b, double tx_Bps) {
  char buf[400];
  if (fit.sizes < 4) {
    std::snprintf(buf, sizeof buf, "only %d echo sizes were answered, fewer than the 4 a ladder needs", fit.sizes);
    return buf;
  }
  // A router that reassembles the replies sends each on at LAN speed, so their
  // spans are nothing on any line: the crossing's interval decides. One that
  // places the line within a few times tells that it was read, too loosely to give.
  if (fit.verdict == static_cast<int>(FirstByteVerdict::reassembler) && fit.crossing_lo_Bps > 0 &&
      fit.crossing_hi_Bps > 0 && fit.crossing_hi_Bps <= kWholeCrossingSpread * fit.crossing_lo_Bps) {
    std::snprintf(buf, sizeof buf,
                  "the download read between %.1f and %.1f Mbit/s, too wide a range to give (the echoes' scatter and "
                  "the upload rate's own uncertainty, which the download's share of each echo is read against)",
                  fit.crossing_lo_Bps * 8 / 1e6, fit.crossing_hi_Bps * 8 / 1e6);
    return buf;
  }
  // The first bytes took clearly longer per byte than the upload carries them,
  // so the download did add its time, but the slope's interval still reaches
  // the upload's: on a line whose upload is much slower than its download the
  // download's share of each echo is small, and the echoes' scatter hides it.
  // Replies that a router held whole look like a burst that passed them whole.
  if (fit.verdict == static_cast<int>(FirstByteVerdict::indeterminate) && fit.fb_ok && tx_Bps > 0 &&
      fit.fb_slope * kSPerUs - 1 / tx_Bps >= kMinDownloadShare * fit.fb_slope * kSPerUs) {
    std::snprintf(buf, sizeof buf,
                  "the echoes' scatter hid the download's share of each echo (the %.2f Mbit/s upload carries most "
                  "of its time), so the ladder could not tell a router that holds each reply from a line that "
                  "passes it whole",
                  tx_Bps * 8 / 1e6);
    return buf;
  }
  // Most replies reached the NIC within one counter reading: the line passed
  // them whole at the link's speed (a burst allowance at least the largest
  // echo), so their spans hold nothing of the download rate. Through a
  // reassembler every span is nothing anyway: that says nothing of a burst.
  if (fit.span_zero * 2 > fit.sizes && fit.verdict != static_cast<int>(FirstByteVerdict::reassembler)) {
    std::snprintf(buf, sizeof buf,
                  "the replies arrived whole (%d of %d sizes in one counter step): the line lets a burst of %.0f kB "
                  "pass at once, more than the largest echo, and echoes in a row come back no faster than the "
                  "uplink carries their requests, so no echo ladder can see this download rate",
                  fit.span_zero, fit.sizes, largest_b / 1000);
    return buf;
  }
  if (fit.knee_found && fit.verdict == static_cast<int>(FirstByteVerdict::honest))
    return "the spans stepped up along the ladder: the small echoes rode a router's burst allowance, which is no line";
  if (fit.verdict == static_cast<int>(FirstByteVerdict::reassembler))
    return "the download's share of the first byte is lost in the echoes' scatter (the crossing's band is wider than "
           "a factor of two)";
  if (!fit.note.empty()) return "the ladder is indeterminate: " + fit.note;
  return "the ladder gave no rate";
}

bool ladder_too_late_to_read(int late, int answered) {
  // More than a third late: under that the sweep's repeats still hold every rung.
  return late > 0 && 3 * late > answered;
}

}  // namespace lineest
