/*
 * Sorts the ratio of two rates into one of three string literals, which callers must not free.
 */
#include "lineest/decisions/shaping_verdict.h"

#include "lineest/analysis/rate_compare.h"

namespace lineest {
namespace {
constexpr double kTolerantFactor = 1.5;
constexpr double kShapedFactor = 1.2;
}  // namespace

const char* shaping_verdict_name(double bp, double line) {
  // A NaN rate fails this test too, so it yields "unknown".
  if (bp > 0 && line > 0) {
    if (at_least_times(bp, line, kTolerantFactor)) return "tolerant";
    if (at_most_times(bp, line, kShapedFactor)) return "shaped";
  }
  return "unknown";
}

}  // namespace lineest
