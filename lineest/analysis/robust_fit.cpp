/*
 * Fits lines through medians of pairwise slopes and looks for one bend by trying each allowed
 * split of the points. robust_line_fit runs theil_sen_fit on the whole series and on both sides of
 * a split, then compares squared errors to decide whether two segments beat one line.
 * residual_rate stands apart and converts a slope into a rate after a known cost is taken off.
 * Results carry an ok flag that stays false when the input cannot be fitted.
 */
#include "lineest/analysis/robust_fit.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

// Sen's interval: the 97.5 % normal quantile times Kendall's S deviation.
constexpr double kZ975 = 1.959963984540054;
constexpr double kKendallDivisor = 18.0;
constexpr double kRoundHalf = 0.5;
// Each knee segment needs two points; the whole fit four.
constexpr std::size_t kMinSegmentPoints = 2;
constexpr std::size_t kMinKneePoints = 4;
// A knee must explain the points well and remove 80 % of the line's residual.
constexpr double kMinKneeR2 = 0.8;
constexpr double kMinKneeGain = 0.8;

// Covers the half-open range from..to with indices into the full series, so a segment's fit can be
// scored without copying its points.
double sse_of(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t from, std::size_t to,
              const TheilSenFit& f) {
  double sse = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double r = ys[i] - (f.slope * xs[i] + f.intercept);
    sse += r * r;
  }
  return sse;
}

double sst_of(const std::vector<double>& ys) {
  double mean = 0;
  for (double y : ys) mean += y;
  mean /= static_cast<double>(ys.size());
  double sst = 0;
  for (double y : ys) sst += (y - mean) * (y - mean);
  return sst;
}

}  // namespace

TheilSenFit theil_sen_fit(const std::vector<double>& xs, const std::vector<double>& ys) {
  TheilSenFit f;
  const std::size_t n = xs.size();
  if (n != ys.size() || n < kMinSegmentPoints) return f;
  std::vector<double> slopes;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double dx = xs[i] - xs[j];
      if (dx == 0) continue;  // a NaN dx is kept (and sorts last)
      slopes.push_back((ys[i] - ys[j]) / dx);
    }
  }
  // Points that share one x leave no usable pair, and the fit stays not ok.
  if (slopes.empty()) return f;
  const double N = static_cast<double>(slopes.size());
  f.ok = true;
  f.n_slopes = static_cast<std::int32_t>(slopes.size());
  f.slope = median(slopes);
  const double nd = static_cast<double>(n);
  // For 10 points without x ties there are 45 slopes and C is about 21.9, so the interval runs
  // from sorted index 12 to 33. Two points have a single slope, and the clamp puts both ends on
  // it.
  const double C = kZ975 * std::sqrt((nd - 1) * nd * (2 * nd + 5) / kKendallDivisor);
  auto index_at = [&](double pos) {
    const double clamped = std::clamp(std::floor(pos + kRoundHalf), 0.0, N - 1);
    return static_cast<std::size_t>(clamped);
  };
  // The interval ends are order statistics of the slopes: select, not sort.
  const std::size_t lo = index_at((N - C) / 2);
  const std::size_t hi = index_at((N + C) / 2);
  // The order of the two selections matters: after the first, nothing before hi sorts after it, so
  // the second can search up to hi alone.
  std::nth_element(slopes.begin(), slopes.begin() + static_cast<std::ptrdiff_t>(hi), slopes.end(), nan_last_less);
  f.slope_hi = slopes[hi];
  std::nth_element(slopes.begin(), slopes.begin() + static_cast<std::ptrdiff_t>(lo),
                   slopes.begin() + static_cast<std::ptrdiff_t>(hi) + 1, nan_last_less);
  f.slope_lo = slopes[lo];
  std::vector<double> offsets;
  offsets.reserve(n);
  for (std::size_t i = 0; i < n; ++i) offsets.push_back(ys[i] - f.slope * xs[i]);
  f.intercept = median(std::move(offsets));
  const double sst = sst_of(ys);
  if (!(sst == 0)) {  // NaN counts as non-zero
    f.has_r2 = true;
    // This line does not minimise squared error, so r2 can fall below 0. Constant ys have no
    // variance to explain and leave has_r2 false.
    f.r2 = 1 - sse_of(xs, ys, 0, n, f) / sst;
  }
  return f;
}

KneeFit robust_line_fit(const std::vector<double>& xs, const std::vector<double>& ys) {
  KneeFit k;
  const std::size_t n = xs.size();
  if (n != ys.size() || n < kMinKneePoints) return k;
  k.ok = true;
  const TheilSenFit whole = theil_sen_fit(xs, ys);
  k.line_r2 = whole.has_r2 ? whole.r2 : 0.0;
  const double sst = sst_of(ys);

  bool won = false;
  double best_sse = 0;
  // Both sides keep at least two points: 6 points try splits 2, 3 and 4. The points must be in
  // ascending x for a split to separate low from high.
  for (std::size_t i = kMinSegmentPoints; i + kMinSegmentPoints <= n; ++i) {
    const std::vector<double> lx(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(i));
    const std::vector<double> ly(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(i));
    const std::vector<double> rx(xs.begin() + static_cast<std::ptrdiff_t>(i), xs.end());
    const std::vector<double> ry(ys.begin() + static_cast<std::ptrdiff_t>(i), ys.end());
    const TheilSenFit left = theil_sen_fit(lx, ly);
    const TheilSenFit right = theil_sen_fit(rx, ry);
    // A side whose x values are all equal has no slope, so that split is skipped.
    if (!left.ok || !right.ok) continue;
    const double sse = sse_of(xs, ys, 0, i, left) + sse_of(xs, ys, i, n, right);
    if (!won || sse < best_sse) {  // ties keep the earlier split
      won = true;
      best_sse = sse;
      k.split = static_cast<std::int32_t>(i);
      k.left = left;
      k.right = right;
    }
  }
  // No split could be fitted; ok stays true and knee_found false, with the single line's r2 still
  // filled in.
  if (!won) return k;
  const auto split = static_cast<std::size_t>(k.split);
  k.x_before = xs[split - 1];
  k.x_after = xs[split];
  k.two_r2 = sst != 0 ? 1 - best_sse / sst : 0.0;

  const double d = k.right.slope - k.left.slope;
  k.knee_x = (k.x_before + k.x_after) / 2;
  if (d != 0) {
    // Where the two lines meet: intercepts 0 and -10 with slopes 1 and 3 cross at x = 5. A
    // crossing outside the gap between the segments is dropped for the midpoint of that gap.
    const double cross = (k.left.intercept - k.right.intercept) / d;
    if (k.x_before < cross && cross <= k.x_after) k.knee_x = cross;
  }
  const double line_unexplained = 1 - k.line_r2;
  // The gain is the share of the single line's unexplained variance that the split removes. With a
  // line r2 of 0.9, a two-segment r2 of 0.99 gains 0.9 and passes, while 0.97 gains 0.7 and fails.
  // A perfect single line leaves nothing to divide by and is excluded first.
  k.knee_found = k.two_r2 >= kMinKneeR2 && line_unexplained > 0 &&
                 1 - (1 - k.two_r2) / line_unexplained >= kMinKneeGain && k.right.slope > k.left.slope;
  return k;
}

ResidualRate residual_rate(double slope, double scale, double subtract, double min_fraction) {
  ResidualRate r;
  const double per_unit = slope * scale;
  r.remainder = per_unit - subtract;
  // With 2 per unit, 1.5 subtracted and a fraction of 0.2, the remainder 0.5 exceeds 0.4 and the
  // rate is 2. Subtracting 1.9 leaves 0.1, which is refused, though the remainder is still
  // reported.
  if (r.remainder > 0 && r.remainder >= per_unit * min_fraction) {
    r.ok = true;
    r.rate = 1 / r.remainder;
  }
  return r;
}

}  // namespace lineest
