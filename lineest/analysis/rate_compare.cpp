/*
 * Compares rates with a scaled or shifted bound whose tolerance grows with the bound. The
 * inclusive and strict tests share the same edges, so at_most_times and above_times cannot both
 * hold for one pair.
 */
#include "lineest/analysis/rate_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr double kDecimalSlack = 1e-12;  // relative; see the file comment in the header
constexpr double kLogSlackDecades = 1e-12;  // far above the rounding of a log10 difference (~1e-15)
constexpr std::size_t kMbitTextBytes = 64;

double slack(double product) { return std::fabs(product) * kDecimalSlack; }

}  // namespace

bool at_most_times(double a, double b, double factor) {
  const double p = b * factor;
  return a <= p + slack(p);
}

bool at_least_times(double a, double b, double factor) {
  const double p = b * factor;
  return a >= p - slack(p);
}

bool above_times(double a, double b, double factor) {
  const double p = b * factor;
  return a > p + slack(p);
}

bool below_times(double a, double b, double factor) {
  const double p = b * factor;
  return a < p - slack(p);
}

bool rates_agree(double a, double b, double factor) {
  // Raising the smaller rate to 1 lets rates near zero agree: 0 and 1.1 pass at 1.15.
  return at_most_times(std::max(a, b), std::max(1.0, std::min(a, b)), factor);
}

bool at_least_plus(double a, double b, double delta) {
  const double s = b + delta;
  // A negative delta can bring the sum close to zero while the rounding error still scales with b,
  // so the larger slack applies.
  return a >= s - std::max(slack(s), slack(b));
}

bool log_within(double log_a, double log_b, double factor) {
  return std::fabs(log_a - log_b) < std::log10(factor) - kLogSlackDecades;
}

std::string format_mbit(double bytes_per_s) {
  if (bytes_per_s == 0) return "-";
  char buf[kMbitTextBytes];
  std::snprintf(buf, sizeof buf, "%.0f Mbit/s", bytes_per_s * kBitsPerByte / kBitsPerMbit);
  return buf;
}

}  // namespace lineest
