// Robust line fits for short measurement series (ladders, delay slopes).
//   Theil-Sen: slope = median of all pairwise slopes (y_i - y_j) / (x_i - x_j),
//              95 % interval by Sen's method with Kendall's variance,
//              intercept = median of (y - slope x)
//   one knee:  two Theil-Sen segments at the split with the least squared error;
//              a knee counts when it removes at least 80 % of the single line's
//              unexplained variance and the line gets steeper after it
//   residual rate: 1 / (slope x scale - subtract), only when the remainder is at
//              least min_fraction of the measured per-unit time
// A single outlier does not move a Theil-Sen line. These fits say nothing about
// why the points bend. Quadratic (Theil-Sen) and cubic (knee) in the number of
// points: meant for tens of points.
#pragma once

#include <cstdint>
#include <vector>

namespace lineest {

struct TheilSenFit {
  bool ok = false;
  double slope = 0;
  double slope_lo = 0;  // 95 % interval of the slope
  double slope_hi = 0;
  double intercept = 0;
  std::int32_t n_slopes = 0;
  bool has_r2 = false;
  double r2 = 0;
};

struct KneeFit {
  bool ok = false;
  bool knee_found = false;
  std::int32_t split = 0;  // first index of the right segment
  double knee_x = 0;
  double x_before = 0;     // x of the last point of the left segment
  double x_after = 0;      // x of the first point of the right segment
  TheilSenFit left;
  TheilSenFit right;
  double line_r2 = 0;      // one line through all points; 0 without an r2
  double two_r2 = 0;       // the best two-segment fit
};

struct ResidualRate {
  bool ok = false;
  double rate = 0;
  double remainder = 0;
};

// Needs equal lengths and at least 2 points with distinct x.
[[nodiscard]] TheilSenFit theil_sen_fit(const std::vector<double>& xs, const std::vector<double>& ys);
// Needs equal lengths and at least 4 points, in ascending x.
[[nodiscard]] KneeFit robust_line_fit(const std::vector<double>& xs, const std::vector<double>& ys);
[[nodiscard]] ResidualRate residual_rate(double slope, double scale, double subtract, double min_fraction);

}  // namespace lineest
