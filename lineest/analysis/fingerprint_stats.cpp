/*
 * Computes rank-based and moment statistics without keeping state: the median is the percentile at
 * 50, and the deviation is taken around the mean computed here.
 */
#include "lineest/analysis/fingerprint_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lineest {

double percentile_of(std::vector<double> values, double p) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  const double raw = std::floor(p / 100.0 * n);
  // The cap matters at p = 100: with 4 values raw is 4, one past the end, so index 3 is taken; a
  // negative p gives the smallest value.
  const std::size_t idx =
      raw <= 0 ? 0 : std::min(values.size() - 1, static_cast<std::size_t>(raw));
  return values[idx];
}

double median_of(std::vector<double> values) { return percentile_of(std::move(values), 50.0); }

double mean_of(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double stddev_of(const std::vector<double>& values) {
  if (values.size() < 2) return 0.0;
  const double mean = mean_of(values);
  double sq = 0.0;
  for (double v : values) sq += (v - mean) * (v - mean);
  return std::sqrt(std::max(sq / static_cast<double>(values.size()), 0.0));
}

}  // namespace lineest
