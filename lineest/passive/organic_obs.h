// The running summary of the user's own traffic on the measured interface, one
// tick per main-loop pass: peaks, and "epochs" (runs of ticks above 1 Mbit/s in
// either direction), counted informative when an epoch's peak reached half of a
// committed line rate. The deep calibration reads a copy instead of watching
// the interface itself. Rates in bytes/s, times in Unix seconds.
#pragma once

namespace lineest {

struct OrganicObs {
  int epochs = 0;
  int informative_epochs = 0;
  double rx_peak = 0;
  double tx_peak = 0;
  double first_t = 0;
  double last_t = 0;
  bool in_epoch = false;
  double epoch_rx_peak = 0;
  double epoch_tx_peak = 0;

  // One tick; a reference of 0 or less is none.
  void observe(double t, double rx_bps, double tx_bps, double rx_ref, double tx_ref);
};

}  // namespace lineest
