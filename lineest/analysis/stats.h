// The statistics of the measurement library, one copy for the whole program.
// Lists of doubles are taken by value (the caller's list is not reordered) unless
// a function says otherwise; NaN values sort last.
//
// Two medians on purpose: `median` averages the two middle values of an even
// count; `median_of` and `upper_median` take the upper middle element.
#pragma once

#include <vector>

namespace lineest {

// A strict weak order on doubles even with NaN present (NaN sorts last), so no
// input can break a sort or a selection. The one copy for every sorter.
bool nan_last_less(double a, double b);

// The middle value of a sorted copy; an even count gives the mean of the two
// middle values; an empty list gives 0.
double median(std::vector<double> values);

// Linear interpolation between the two sorted values around position
// p/100 x (n - 1).
//   percentile({1, 2, 3, 4}, 50) = 2.5, at 100 = 4, at 0 = 1; no values = 0
// p is expected in 0..100 and is clamped there; NaN values only reach the top
// percentiles. percentile(values, 50) equals median(values).
[[nodiscard]] double percentile(std::vector<double> values, double p);

// Nearest rank: the element at index min(n - 1, floor(p / 100 x n)) of the
// sorted values; NaN when empty (the NIC fingerprint and the counter-regime
// classifier).
[[nodiscard]] double percentile_of(std::vector<double> values, double p);
// percentile_of(values, 50): the upper of the two middle values for an even count.
[[nodiscard]] double median_of(std::vector<double> values);

// The element at n / 2 of the ascending sort (the upper middle for an even
// count); sorts the list in place. 0 for an empty list.
double upper_median(std::vector<double>& values);

// Sum over count; 0 when empty.
[[nodiscard]] double mean_of(const std::vector<double>& values);
// Population standard deviation (divides by n); 0 for fewer than two values.
[[nodiscard]] double stddev_of(const std::vector<double>& values);

}  // namespace lineest
