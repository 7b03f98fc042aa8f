/*
 * Estimates from burst sizes and their excess delays where delay starts to grow. Points are sorted
 * by size, then thinned in three passes: poorly answered sizes at the top, sizes with too few
 * answers, and sizes that break the rising order. What remains gives a bracket and a robust line,
 * and the verdict prefers the line's zero crossing unless the bracket contradicts it. The passes
 * depend on the size order and on one shared noise allowance.
 */
#include "lineest/deepcal/cbs_knee_fit.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/robust_fit.h"
#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr std::size_t kMinPoints = 3;          // a line and a check need three points
constexpr double kNoiseMads = 3.0;             // the allowance: three baseline MADs
constexpr double kCensorAnsweredFrac = 0.8;    // under 80 % answered: overflow, not a reading
constexpr std::int32_t kMinReps = 2;           // one answered burst is no median
constexpr double kMarBarMadScale = 0.44721359549995793;  // sqrt(0.2): residual bar vs the MAD of y
constexpr double kMinR2 = 0.8;                 // a fit below this and not robust is no line

}  // namespace

// Returns indices, in rising order, found by quadratic dynamic programming. A step may fall by up
// to the allowance. For 0, 5, 3, 6 with allowance 1 the result is 0, 2, 3: the 5 is left out
// because 3 is too far below it.
std::vector<std::int32_t> longest_monotone_chain(const std::vector<double>& values, double allowance) {
  const std::size_t n = values.size();
  if (n == 0) return {};
  std::vector<std::int32_t> len(n, 1);
  std::vector<std::int32_t> prev(n, -1);
  std::size_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (!(values[j] - allowance <= values[i])) continue;
      const std::int32_t cand = len[j] + 1;
      const bool longer = cand > len[i];
      // Among equally long chains the lower predecessor wins, so an upward spike is dropped rather
      // than the point after it.
      const bool lower_tie = cand == len[i] && prev[i] >= 0 &&
                             values[j] < values[static_cast<std::size_t>(prev[i])];
      if (longer || lower_tie) {
        len[i] = cand;
        prev[i] = static_cast<std::int32_t>(j);
      }
    }
    if (i == 0 || len[i] > len[best] || (len[i] == len[best] && values[i] < values[best])) best = i;
  }
  std::vector<std::int32_t> chain;
  for (std::int32_t at = static_cast<std::int32_t>(best); at >= 0; at = prev[static_cast<std::size_t>(at)]) {
    chain.push_back(at);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Empty only for fewer than three input points; later shortages give a verdict instead.
std::optional<CbsFit> fit_cbs_knee(const std::vector<CbsPoint>& points, double baseline_mad_ms,
                                   double sweep_min_bytes, double sweep_max_bytes) {
  if (points.size() < kMinPoints) return std::nullopt;
  CbsFit fit;
  fit.n_in = static_cast<std::int32_t>(points.size());
  fit.mono_allow_ms = kNoiseMads * baseline_mad_ms;
  const double allowance = fit.mono_allow_ms;

  std::vector<CbsPoint> pts = points;
  std::stable_sort(pts.begin(), pts.end(), [](const CbsPoint& a, const CbsPoint& b) { return a.bytes < b.bytes; });

  // Censored tail, from the top down.
  while (!pts.empty()) {
    // With 10 sent, 7 answered is dropped and 8 stops the trimming. Smaller sizes are not examined
    // after that.
    const CbsPoint& top = pts.back();
    if (top.sent < 1 || top.answered >= kCensorAnsweredFrac * top.sent) break;
    fit.dropped_censored_bytes.push_back(top.bytes);
    pts.pop_back();
  }
  std::sort(fit.dropped_censored_bytes.begin(), fit.dropped_censored_bytes.end());

  // Repetitions.
  std::vector<CbsPoint> kept;
  for (const CbsPoint& p : pts) {
    if (p.answered >= kMinReps) kept.push_back(p);
    else fit.dropped_reps_bytes.push_back(p.bytes);
  }

  // Monotone chain.
  std::vector<double> excess;
  excess.reserve(kept.size());
  for (const CbsPoint& p : kept) excess.push_back(p.excess_ms);
  const std::vector<std::int32_t> chain = longest_monotone_chain(excess, allowance);
  std::vector<CbsPoint> fitted;
  std::size_t c = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Chain indices ascend, so one cursor suffices to separate kept from dropped points.
    if (c < chain.size() && static_cast<std::size_t>(chain[c]) == i) {
      fitted.push_back(kept[i]);
      ++c;
    } else {
      fit.dropped_nonmono_bytes.push_back(kept[i].bytes);
    }
  }

  fit.n_fit = static_cast<std::int32_t>(fitted.size());
  if (fitted.size() < kMinPoints) {
    fit.verdict = "inconclusive";
    fit.band_lo_bytes = 0;
    fit.band_hi_bytes = sweep_max_bytes;
    fit.span_ms = 0;
    return fit;
  }

  std::vector<double> xs;
  std::vector<double> ys;
  for (const CbsPoint& p : fitted) {
    xs.push_back(p.bytes);
    ys.push_back(p.excess_ms);
  }
  fit.span_ms = *std::max_element(ys.begin(), ys.end()) - *std::min_element(ys.begin(), ys.end());
  fit.band_lo_bytes = 0;
  fit.band_hi_bytes = sweep_max_bytes;
  bool risen_seen = false;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // With allowance 0.6 ms and delays 0.1, 0.3 and 2.0 at 10000, 20000 and 30000 bytes, the band
    // becomes 20000 to 30000.
    if (ys[i] <= allowance) {
      fit.band_lo_bytes = std::max(fit.band_lo_bytes, xs[i]);
    } else if (!risen_seen || xs[i] < fit.band_hi_bytes) {
      fit.band_hi_bytes = xs[i];
      risen_seen = true;
    }
  }

  const TheilSenFit ts = theil_sen_fit(xs, ys);
  double slope = 0;
  double intercept = 0;
  if (ts.ok) {
    fit.slope_known = true;
    fit.slope_ms_per_byte = ts.slope;
    slope = ts.slope;
    intercept = ts.intercept;
    fit.r2_known = ts.has_r2;
    fit.r2 = ts.has_r2 ? ts.r2 : 0.0;
    std::vector<double> resid;
    for (std::size_t i = 0; i < xs.size(); ++i) resid.push_back(std::fabs(ys[i] - (slope * xs[i] + intercept)));
    fit.mar_ms = median(resid);
    const double med_y = median(ys);
    std::vector<double> dev;
    for (double y : ys) dev.push_back(std::fabs(y - med_y));
    // The scale is sqrt(1 - 0.8), the median counterpart of the R2 limit. A MAD of 2.0 ms allows a
    // median residual of about 0.89 ms.
    fit.mar_bar_ms = median(dev) * kMarBarMadScale;
    fit.robust_ok = fit.mar_bar_ms >= fit.mar_ms;
    fit.mar_known = true;
  }

  // Tested before the slope, since noise alone can produce a rising line. The largest size swept
  // is then a lower bound.
  if (allowance >= fit.span_ms) {
    fit.verdict = "flat";
    fit.cbs_known = true;
    fit.cbs_bytes = sweep_max_bytes;
    fit.is_bound = true;
    return fit;
  }
  if (ts.ok && slope > 0 && (fit.robust_ok || (fit.r2_known && fit.r2 >= kMinR2))) {
    // A slope of 0.0001 ms per byte with intercept -2 ms crosses zero at 20000 bytes. The
    // positive-slope test protects this division.
    const double xint = -intercept / slope;
    fit.xint_bytes = xint;
    fit.xint_known = true;
    fit.cbs_known = true;
    if (sweep_min_bytes >= xint) {
      fit.verdict = "queue_always";
      // A crossing below zero is clamped here, while xint_bytes keeps the raw value.
      fit.cbs_bytes = std::max(xint, 0.0);
      fit.source = "xint";
    } else if (sweep_max_bytes <= xint) {
      fit.verdict = "flat";
      fit.cbs_bytes = sweep_max_bytes;
      fit.is_bound = true;
      fit.source = "xint";
    } else if (fit.band_lo_bytes > xint) {
      // The line crosses below a size that was still flat, so the bracket's midpoint is used:
      // 20000 and 30000 give 25000.
      fit.verdict = "knee";
      fit.cbs_bytes = (fit.band_lo_bytes + fit.band_hi_bytes) / 2;
      fit.source = "bracket";
    } else {
      fit.verdict = "knee";
      fit.cbs_bytes = xint;
      fit.source = "xint";
    }
    return fit;
  }
  // No size is reported, but the band computed above stays available.
  fit.verdict = "inconclusive";
  return fit;
}

}  // namespace lineest
