#include "lineest/analysis/first_byte_fit.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr std::size_t kMinSizes = 4;          // fewer distinct sizes cannot place a line and a knee
constexpr std::size_t kMinSpanPoints = 4;
// A rate is read only when what remains after the known per-byte term is at
// least 15 % of the measured per-byte time.
constexpr double kMinResidualFraction = 0.15;
constexpr std::size_t kNoteBufferBytes = 96;
constexpr double kDecimalScale = 10.0;        // one decimal place in the stored record

double dec1(double v) { return std::round(v * kDecimalScale) / kDecimalScale; }

// A bucket passes the bytes before its knee at least this much faster than the
// line passes those after it (the factor that calls a router burst-tolerant).
constexpr double kBucketRateFactor = 1.5;

// A split of an almost straight ladder removes most of its little scatter, so
// the split alone does not make a knee: the line after it must be readable, and
// the rungs before it must have crossed markedly faster (or too fast to read).
bool bucket_shaped_knee(const KneeFit& k, double known_per_byte_s, const ResidualRate& post) {
  if (!post.ok) return false;
  const double before = k.left.slope * kSPerUs - known_per_byte_s;
  const double after = k.right.slope * kSPerUs - known_per_byte_s;
  return before * kBucketRateFactor <= after;
}

struct Merged {
  double first_byte_us = 0;
  double span_us = 0;
};

}  // namespace

const char* first_byte_verdict_name(int verdict) {
  switch (verdict) {
    case static_cast<int>(FirstByteVerdict::honest): return "honest";
    case static_cast<int>(FirstByteVerdict::reassembler): return "reassembler";
    default: return "indeterminate";
  }
}

FirstByteFit analyze_first_byte_ladder(const FirstByteLadder& ladder) {
  FirstByteFit fit;
  const double p_tx = ladder.tx_Bps > 0 ? 1 / ladder.tx_Bps : 0.0;
  const double p_lo = ladder.band_lo_Bps > 0 ? 1 / ladder.band_lo_Bps : p_tx;
  const double p_hi = ladder.band_hi_Bps > 0 ? 1 / ladder.band_hi_Bps : p_tx;

  // Repeated sizes keep their fastest first byte and shortest span (one zero
  // span makes that size's span 0).
  std::map<double, Merged> by_size;
  for (const LadderRung& r : ladder.rungs) {
    if (std::isnan(r.size)) continue;  // a size that cannot be ordered is no rung
    auto [it, inserted] = by_size.try_emplace(r.size, Merged{r.first_byte_us, r.span_us});
    if (!inserted) {
      it->second.first_byte_us = std::min(it->second.first_byte_us, r.first_byte_us);
      it->second.span_us = std::min(it->second.span_us, r.span_us);
    }
  }
  fit.sizes = static_cast<std::int32_t>(by_size.size());
  if (by_size.size() < kMinSizes) {
    fit.note = kLadderTooFewSizes;
    return fit;
  }
  std::vector<double> sizes, first, span_sizes, spans;
  for (const auto& [size, m] : by_size) {
    sizes.push_back(size);
    first.push_back(m.first_byte_us);
    if (m.span_us > 0) {
      span_sizes.push_back(size);
      spans.push_back(m.span_us);
    }
  }

  const TheilSenFit fb = theil_sen_fit(sizes, first);
  fit.fb_ok = fb.ok;
  fit.fb_slope = fb.slope;
  fit.fb_has_r2 = fb.has_r2;
  fit.fb_r2 = fb.r2;
  const double s = fb.slope * kSPerUs;
  const double s_lo = fb.slope_lo * kSPerUs;
  const double s_hi = fb.slope_hi * kSPerUs;

  fit.span_zero = fit.sizes - static_cast<std::int32_t>(span_sizes.size());
  if (span_sizes.size() < kMinSpanPoints) {
    char buf[kNoteBufferBytes];
    std::snprintf(buf, sizeof buf, "span component dropped: %d of %d rungs had span_us=0", fit.span_zero, fit.sizes);
    fit.note = buf;
  } else {
    const TheilSenFit sp = theil_sen_fit(span_sizes, spans);
    fit.span_ok = sp.ok;
    fit.span_slope = sp.slope;
    fit.span_has_r2 = sp.has_r2;
    fit.span_r2 = sp.r2;
  }
  const ResidualRate span_rate = residual_rate(fit.span_slope, kSPerUs, 0, kMinResidualFraction);
  fit.span_valid = fit.span_ok && span_rate.ok;
  fit.span_Bps = fit.span_valid ? span_rate.rate : 0.0;

  FirstByteVerdict verdict = FirstByteVerdict::indeterminate;
  if (!fit.fb_ok) {
    fit.note = kLadderDegenerateSlope;
  } else if (s_lo - p_lo > 0) {
    verdict = FirstByteVerdict::reassembler;
  } else if (fit.span_valid) {
    if (1 / fit.span_Bps > (s - s_lo) + (p_lo - p_tx))
      verdict = FirstByteVerdict::honest;
    else
      fit.note = kLadderInsideUncertainty;
  } else if (fit.note.empty()) {
    fit.note = kLadderNoSpan;
  }
  fit.verdict = static_cast<std::int32_t>(verdict);

  if (verdict == FirstByteVerdict::reassembler) {
    // With a band whose low end is faster than the sender the difference can
    // vanish or turn negative: then no crossing rate is read.
    const double crossing_per_byte = s - p_tx;
    if (crossing_per_byte > 0) {
      fit.crossing_valid = true;
      fit.crossing_Bps = 1 / crossing_per_byte;
    }
    if (s_lo - p_lo > 0) fit.crossing_hi_Bps = 1 / (s_lo - p_lo);
    if (s_hi - p_hi > 0) fit.crossing_lo_Bps = 1 / (s_hi - p_hi);
  }

  if (fit.crossing_valid && fit.span_valid) {
    fit.rate_Bps = std::min(fit.crossing_Bps, fit.span_Bps);
    fit.ratio = fit.span_Bps / fit.crossing_Bps;
    fit.ratio_valid = true;
    fit.rate_valid = true;
  } else if (fit.span_valid) {
    fit.rate_Bps = fit.span_Bps;
    fit.rate_valid = true;
  } else if (fit.crossing_valid) {
    fit.rate_Bps = fit.crossing_Bps;
    fit.rate_valid = true;
  }

  if (verdict != FirstByteVerdict::indeterminate) {
    const bool reassembler = verdict == FirstByteVerdict::reassembler;
    const KneeFit k = reassembler ? robust_line_fit(sizes, first) : robust_line_fit(span_sizes, spans);
    const double q = reassembler ? p_tx : 0.0;
    const ResidualRate pre = residual_rate(k.left.slope, kSPerUs, q, kMinResidualFraction);
    const ResidualRate post = residual_rate(k.right.slope, kSPerUs, q, kMinResidualFraction);
    if (k.knee_found && bucket_shaped_knee(k, q, post)) {
      fit.knee_found = true;
      fit.knee_bytes = k.knee_x;
      fit.pre_knee_valid = pre.ok;
      fit.pre_knee_Bps = pre.rate;
      fit.post_knee_valid = post.ok;
      fit.post_knee_Bps = post.rate;
    }
  }
  return fit;
}

BurstPass first_byte_summary(const FirstByteFit& fit, double t, double probe_bytes) {
  BurstPass bp;
  const bool decided = fit.verdict == static_cast<std::int32_t>(FirstByteVerdict::honest) ||
                       fit.verdict == static_cast<std::int32_t>(FirstByteVerdict::reassembler);
  if (!decided || !(fit.rate_valid || fit.crossing_valid || fit.span_valid)) return bp;
  bp.bps = dec1(fit.rate_Bps);
  bp.lo_bps = fit.crossing_valid && fit.crossing_lo_Bps > 0 ? dec1(fit.crossing_lo_Bps) : 0.0;
  bp.hi_bps = fit.crossing_valid && fit.crossing_hi_Bps > 0 ? dec1(fit.crossing_hi_Bps) : 0.0;
  bp.probe_bytes = std::floor(probe_bytes);
  bp.t = t;
  bp.nic_bps = fit.span_valid ? dec1(fit.span_Bps) : 0.0;
  bp.slope_bps = fit.crossing_valid ? dec1(fit.crossing_Bps) : 0.0;
  bp.ratio = fit.ratio_valid ? fit.ratio : 0.0;
  bp.verdict = first_byte_verdict_name(fit.verdict);
  bp.knee_b = fit.knee_found ? fit.knee_bytes : 0.0;
  bp.peak_bps = fit.knee_found && fit.pre_knee_valid ? dec1(fit.pre_knee_Bps) : 0.0;
  bp.cir_bps = fit.knee_found && fit.post_knee_valid ? dec1(fit.post_knee_Bps) : 0.0;
  return bp;
}

}  // namespace lineest
