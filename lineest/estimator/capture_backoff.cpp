// Passive-capture back-off: while a long transfer keeps the line busy without
// yielding a committable value, the pause before the next capture doubles:
//   pause = min(cooldown x 2^count, cap), cap = 60 s until a line is committed
// A committing epoch resets it; quiet traffic re-arms captures (main loop). The
// pause holds bursts in the direction of the fruitless capture only: an upload
// after downloads that gave nothing (or the reverse) is another transfer. The
// exponent is shared, so traffic that keeps changing direction still backs off.
// A new transfer after a quiet spell also ends it (main loop, BackoffWatch).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/estimator/real_estimator.h"
#include "lineest/os/clock.h"

namespace lineest {
namespace {
constexpr double kUncommittedCap_s = 60.0;  // retry within a minute while nothing is known
constexpr std::size_t kLineBufferBytes = 160;
}  // namespace

void RealEstimator::passive_capture_backoff(bool committed, double cap_s, int* level, double* until) {
  if (cap_s <= 0) return;
  if (committed) {
    *level = 0;
    *until = 0;
    return;
  }
  *level += 1;
  if (*level == 1) backoff_until_dir_ = {0, 0};  // a fresh back-off: no pause of an earlier one holds
  double cap = cap_s;
  if (!has_committed_line(0) && !has_committed_line(1)) cap = std::min(kUncommittedCap_s, cap_s);
  const double cooldown = config_.cooldown;
  const double pause = cooldown > 0 ? std::min(cooldown * std::ldexp(1.0, std::min(*level, 62)), cap) : 0.0;
  *until = clock_->steady_s() + pause;
  backoff_until_dir_[capture_tx_dir_ ? 1 : 0] = *until;
  backoff_watch_.pause_began();
  char buf[kLineBufferBytes];
  if (*level == 1) {
    std::snprintf(buf, sizeof buf, "sustained traffic: pausing passive captures (backoff %.0fs, cap %.0fs)", pause, cap);
  } else {
    std::snprintf(buf, sizeof buf, "sustained traffic persists: passive-capture backoff extended to %.0fs", pause);
  }
  log(buf);
}

bool RealEstimator::backoff_holds(bool tx_dir) const {
  return backoff_until_dir_[tx_dir ? 1 : 0] > clock_->steady_s();
}

}  // namespace lineest
