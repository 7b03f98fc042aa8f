/*
 * Works on positions in an ordered list: the median and percentile functions sort or partly sort,
 * then return one element or blend two. The rest are plain sums, with stddev_of built on mean_of
 * and median_of on percentile_of. Nothing is shared between calls.
 */
#include "lineest/analysis/stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace lineest {
namespace {

constexpr double kPercentMax = 100.0;

}  // namespace

bool nan_last_less(double a, double b) {
  // NaN is less than nothing, itself included, so two NaNs count as equivalent.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  const std::size_t mid = n / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end(), nan_last_less);
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  // nth_element leaves the smaller half in front but unsorted, so its maximum is the lower middle:
  // {4, 1, 3, 2} gives upper 3, lower 2, result 2.5.
  const double lower = *std::max_element(values.begin(), values.begin() + mid, nan_last_less);
  return (lower + upper) / 2.0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end(), nan_last_less);
  const std::size_t n = values.size();
  if (n == 1) return values.front();
  // clamp would pass a NaN through, and converting that to an index is undefined.
  const double clamped = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, kPercentMax);
  const double pos = clamped / kPercentMax * static_cast<double>(n - 1);
  const auto i = static_cast<std::size_t>(std::floor(pos));
  // {10, 20, 30, 40} at p = 90: pos 2.7, so 30 + 10 x 0.7 = 37.
  if (i + 1 < n) return values[i] + (values[i + 1] - values[i]) * (pos - static_cast<double>(i));
  return values[n - 1];
}

double percentile_of(std::vector<double> values, double p) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  const double raw = std::floor(p / 100.0 * n);
  // With four values, p = 50 gives index 2; p = 100 gives 4, capped to 3.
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

double upper_median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end(), nan_last_less);
  return values[values.size() / 2];
}

}  // namespace lineest
