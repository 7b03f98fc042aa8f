// The capture trigger's inputs: the committed lines, the start-up ballparks and
// the link speed, and the rates transfers held. The rule itself is in lineest/core/capture_trigger.h.
#include <cmath>
#include <mutex>

#include "lineest/base/units.h"
#include "lineest/estimator/real_estimator.h"

namespace lineest {
namespace {

constexpr double kTraceChange = 0.1;  // a trigger that moved by 10 % is traced again

bool moved(double a, double b) { return std::fabs(a - b) > kTraceChange * std::max(a, b); }

}  // namespace

CaptureTrigger RealEstimator::refresh_capture_trigger(double setting_Bps) {
  CapacityHints hints[2];
  for (int d = 0; d < 2; ++d) {
    const CommittedLine c = committed_line(d);
    hints[d].line_Bps = c.set ? c.value : 0.0;
    hints[d].link_Bps = link_rate(d);
    hints[d].held_Bps = held_rate_.held_Bps(d == 1);
  }
  CaptureTrigger before;
  {
    std::lock_guard g(mutex_);
    hints[0].ballpark_Bps = startup_ballpark_Bps_[0];
    hints[1].ballpark_Bps = startup_ballpark_Bps_[1];
    before = capture_trigger_;
  }
  hints[0].uplink_Bps = hints[1].line_Bps > 0 ? hints[1].line_Bps : hints[1].ballpark_Bps;
  const CaptureTrigger t = capture_trigger(setting_Bps, hints[0], hints[1]);
  {
    std::lock_guard g(mutex_);
    capture_trigger_ = t;
  }
  if (moved(t.rx_Bps, before.rx_Bps) || moved(t.tx_Bps, before.tx_Bps)) {
    log(capture_trigger_text(t, hints[0], hints[1]));
  }
  return t;
}

double RealEstimator::capture_trigger_for(bool tx) {
  std::lock_guard g(mutex_);
  const double t = capture_trigger_.of(tx);
  return t > 0 ? t : setup_.trigger_mbit * kBytesPerMbit;
}

}  // namespace lineest
