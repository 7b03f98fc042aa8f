// The estimator's dependencies as behind a router whose WAN meter watches the
// line: windows count as watched (without the meter's counts), so a reading is
// judged by the window's own evidence alone.
#pragma once

#include "lineest/estimator/estimator_services.h"

namespace lineest::testing_support {

inline EstimatorDeps meter_watched(bool watched = true) {
  EstimatorDeps d;
  d.meter_watches = watched;
  return d;
}

}  // namespace lineest::testing_support
