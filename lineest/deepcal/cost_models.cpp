// Expected traffic of the flooding stages, from the line's learned queue facts:
//   tx_cbs       q x 1.125 x 18 x 0.5       (18 bursts, on average half of 1.125 q)
//   tx_ramp      0.75 q / (offer - ref)     (time for the paced excess to fill 3/4 of the FIFO)
//   tx_timeline  ref x 24 x window + e, at most ref x 3 + e
// They size budget grants; they measure nothing.
#include <algorithm>

#include "lineest/deepcal/stages.h"

namespace lineest {
namespace {

constexpr double kCbsOvershoot = 1.125;   // the largest burst goes an eighth past the FIFO
constexpr double kCbsBursts = 18.0;       // bursts of the knee search
constexpr double kCbsMeanFraction = 0.5;  // the sizes average half the largest
constexpr double kRampFill = 0.75;        // the ramp stops at three quarters of the FIFO
constexpr double kMsPerS = 1000.0;
constexpr double kTimelineKFraction = 0.5;  // trains at half the answer limit
constexpr double kTimelineRttFactor = 2.0;  // the window spans two round trips
constexpr double kTimelineWindows = 24.0;
constexpr double kTimelineCapS = 3.0;     // never more than three seconds of the reference rate

}  // namespace

double tx_cbs_cost_bytes(double q) { return q > 0 ? q * kCbsOvershoot * kCbsBursts * kCbsMeanFraction : 0.0; }

double tx_ramp_duration_ms(double q, double offer, double ref) {
  if (!(q > 0 && ref > 0 && offer > ref)) return 0.0;
  return q * kRampFill / (offer - ref) * kMsPerS;
}

double tx_timeline_cost_bytes(double ref, double k, double dp_ms, double qd_ms, double e) {
  if (!(ref > 0) || !(k > 0)) return 0.0;
  double w = 1.0 / (k * kTimelineKFraction);
  if (dp_ms > 0 && qd_ms >= 0) w = std::max((dp_ms + qd_ms) * kTimelineRttFactor / kMsPerS + w, w);
  double cost = ref * kTimelineWindows * w + e;
  if (e > 0) cost = std::min(ref * kTimelineCapS + e, cost);
  return cost;
}

}  // namespace lineest
