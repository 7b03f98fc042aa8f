// How rates are compared and printed throughout the analysis and the decisions.
//   agree:   max(a, b) / max(1, min(a, b)) <= 1.15
//   cluster: |v - a| <= 0.05 * a
// Ratio rules are written with decimal factors (1.15, 0.85, 2.27); a decimal
// factor has no exact binary form, so "a <= b x 1.15" computed naively can miss
// its own boundary (57.5 MB/s against 50 MB/s is exactly 1.15). These helpers
// compare with a relative slack of 1e-12: it absorbs the rounding of the factor
// and of the product, and is far below any difference a measurement can show.
#pragma once

#include <string>

namespace lineest {

// a <= b x factor, with the boundary itself counting as inside.
bool at_most_times(double a, double b, double factor);
// a >= b x factor, with the boundary itself counting as inside.
bool at_least_times(double a, double b, double factor);
// a > b x factor (the complement of at_most_times for numbers; false with NaN).
bool above_times(double a, double b, double factor);
// a < b x factor (the complement of at_least_times for numbers; false with NaN).
bool below_times(double a, double b, double factor);

// Two rates agree: max(a, b) / max(1, min(a, b)) <= factor (1.15 unless said).
bool rates_agree(double a, double b, double factor = 1.15);

// a >= b + delta, with the boundary itself counting as inside (11.1 ms is 1.1 ms
// above 10 ms although 11.1 - 10 computes to 1.0999...).
bool at_least_plus(double a, double b, double delta);

// |log_a - log_b| < log10(factor): the rates 10^log_a and 10^log_b lie strictly
// within the factor of each other; rates exactly the factor apart (60 and 66 at
// 1.1) count as outside, which the difference of two logarithms alone can miss.
bool log_within(double log_a, double log_b, double factor);

// "%.0f Mbit/s" of bytes/s x 8 / 1e6; "-" when the rate is exactly 0.
std::string format_mbit(double bytes_per_s);

}  // namespace lineest
