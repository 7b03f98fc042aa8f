#include "lineest/estimator/real_estimator.h"

namespace lineest {

bool RealEstimator::run_radio_knee(const std::string& /*host*/, LineRecord& /*line*/, int /*ifindex*/,
                                   const std::string& /*medium*/) {
  log("router uplink FIFO: not available (radio knee) \xe2\x80\x94 no radio knee in this build");
  return true;
}

}  // namespace lineest
