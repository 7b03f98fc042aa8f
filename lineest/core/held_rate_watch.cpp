/*
 * Sums the bytes of each direction into bins of about half a second and keeps the highest mean of
 * four bins that agree. Both directions share bin boundaries, because step closes their bins
 * together. A break in the steps drops the collected bins but leaves the best rate, which only
 * reset clears.
 */
#include "lineest/core/held_rate_watch.h"

#include <algorithm>
#include <cmath>

#include "lineest/core/capture_trigger.h"

namespace lineest {
namespace {

constexpr double kBin_s = 0.5;
constexpr double kMaxStep_s = 0.5;
constexpr double kAgree = 0.15;

}  // namespace

void HeldRateWatch::reset() { *this = HeldRateWatch{}; }

void HeldRateWatch::close_bin(Direction& d, double span_s) {
  const double rate = d.bytes / span_s;
  d.bytes = 0;
  if (d.filled == kBins) {
    for (int i = 1; i < kBins; ++i) d.bins[i - 1] = d.bins[i];
    d.filled = kBins - 1;
  }
  d.bins[d.filled++] = rate;
  if (d.filled < kBins) return;
  double mean = 0;
  for (double b : d.bins) mean += b;
  mean /= kBins;
  if (mean < kTriggerMin_Bps) return;
  // One outlier rejects the window: bins of 100, 100, 100 and 140 kB/s average 110, allow 16.5
  // either way, and 140 is 30 off.
  for (double b : d.bins) {
    if (std::fabs(b - mean) > kAgree * mean) return;
  }
  if (mean > d.best_Bps) d.best_Bps = mean;
}

void HeldRateWatch::step(double rx_Bps, double tx_Bps, double now_s) {
  const double dt = now_s - last_s_;
  if (last_s_ < 0 || !(dt > 0) || dt > kMaxStep_s) {
    for (Direction& d : dirs_) {
      d.filled = 0;
      d.bytes = 0;
    }
    last_s_ = now_s;
    bin_start_s_ = now_s;
    return;
  }
  last_s_ = now_s;
  dirs_[0].bytes += std::max(0.0, rx_Bps) * dt;
  dirs_[1].bytes += std::max(0.0, tx_Bps) * dt;
  const double span = now_s - bin_start_s_;
  // The small tolerance keeps rounding in the summed step times from delaying a bin by a step.
  // Bins can run past 0.5 s, hence the division by the real span.
  if (span + 1e-9 < kBin_s) return;
  for (Direction& d : dirs_) close_bin(d, span);
  bin_start_s_ = now_s;
}

}  // namespace lineest
