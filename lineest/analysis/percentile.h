// The percentile of the measurement library: linear interpolation between the
// two sorted values around position p/100 x (n - 1).
//   percentile({1, 2, 3, 4}, 50) = 2.5, at 100 = 4, at 0 = 1; no values = 0
// p is expected in 0..100 and is clamped there; NaN values sort last, so they
// only reach the top percentiles. The median of a list equals percentile 50 and
// lives in median.h.
#pragma once

#include <vector>

namespace lineest {

[[nodiscard]] double percentile(std::vector<double> values, double p);

}  // namespace lineest
