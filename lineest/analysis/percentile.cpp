/*
 * Sorts its own copy of the values and interpolates linearly between the two neighbours of the
 * requested position.
 */
#include "lineest/analysis/percentile.h"

#include "lineest/analysis/median.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace lineest {
namespace {

constexpr double kPercentMax = 100.0;

}  // namespace

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  // A plain less-than breaks the ordering std::sort requires once a NaN is present.
  std::sort(values.begin(), values.end(), nan_last_less);
  const std::size_t n = values.size();
  if (n == 1) return values.front();
  // std::clamp would pass a NaN through, and casting that to an index is undefined.
  const double clamped = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, kPercentMax);
  const double pos = clamped / kPercentMax * static_cast<double>(n - 1);
  const auto i = static_cast<std::size_t>(std::floor(pos));
  if (i + 1 < n) return values[i] + (values[i + 1] - values[i]) * (pos - static_cast<double>(i));
  return values[n - 1];
}

}  // namespace lineest
