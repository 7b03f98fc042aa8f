// Statistics helpers of the NIC fingerprint code and the counter-regime
// classifier, on lists of doubles taken by value (the caller's list is not
// reordered). Not to be confused with `median` of the analysis library, which
// averages the two middle values: `median_of` takes the upper middle element.
#pragma once

#include <vector>

namespace lineest {

// Element at index min(n - 1, floor(p / 100 x n)) of the sorted values; NaN when empty.
[[nodiscard]] double percentile_of(std::vector<double> values, double p);
// percentile_of(values, 50): the upper of the two middle values for an even count.
[[nodiscard]] double median_of(std::vector<double> values);
// Sum over count; 0 when empty.
[[nodiscard]] double mean_of(const std::vector<double>& values);
// Population standard deviation (divides by n); 0 for fewer than two values.
[[nodiscard]] double stddev_of(const std::vector<double>& values);

}  // namespace lineest
