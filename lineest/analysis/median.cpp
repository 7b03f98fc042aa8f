/*
 * Selects the middle of a list without sorting it fully, using an ordering that places NaN after
 * every number.
 */
#include "lineest/analysis/median.h"

#include <algorithm>
#include <cmath>

namespace lineest {
bool nan_last_less(double a, double b) {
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
  // The selection leaves nothing larger than upper before mid, so the largest there is the lower
  // middle: 4, 1, 3, 2 give 3 and 2, hence 2.5.
  const double lower = *std::max_element(values.begin(), values.begin() + mid, nan_last_less);
  return (lower + upper) / 2.0;
}

}  // namespace lineest
