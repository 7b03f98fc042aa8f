// A bracket [lo, hi] of a measured quantity.
#pragma once

namespace lineest {

// A bracket [lo, hi] ("band", "knee_b").
struct Band {
  double lo = 0;
  double hi = 0;
};

}  // namespace lineest
