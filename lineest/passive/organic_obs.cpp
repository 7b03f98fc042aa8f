/*
 * Folds ticks into running peaks and a two-state epoch tracker: a tick above the threshold opens
 * an epoch, and the next one at or below it judges the epoch and clears its peaks.
 */
#include "lineest/passive/organic_obs.h"

#include <algorithm>

namespace lineest {
namespace {

constexpr double kTick_Bps = 125000;       // 1 Mbit/s: below it a tick is no traffic
constexpr double kInformativeShare = 0.5;  // of a committed line rate

}  // namespace

void OrganicObs::observe(double t, double rx_bps, double tx_bps, double rx_ref, double tx_ref) {
  if (!(first_t > 0)) first_t = t;
  last_t = t;
  rx_peak = std::max(rx_peak, rx_bps);
  tx_peak = std::max(tx_peak, tx_bps);
  if (rx_bps > kTick_Bps || tx_bps > kTick_Bps) {
    epoch_rx_peak = std::max(epoch_rx_peak, rx_bps);
    epoch_tx_peak = std::max(epoch_tx_peak, tx_bps);
    if (!in_epoch) {
      ++epochs;
      in_epoch = true;
    }
    return;
  }
  if (!in_epoch) return;
  in_epoch = false;
  // The closing tick's references decide: with rx_ref at 12.5e6, an epoch peak of 6.25e6 suffices.
  if ((rx_ref > 0 && epoch_rx_peak >= kInformativeShare * rx_ref) ||
      (tx_ref > 0 && epoch_tx_peak >= kInformativeShare * tx_ref)) {
    ++informative_epochs;
  }
  epoch_rx_peak = 0;
  epoch_tx_peak = 0;
}

}  // namespace lineest
