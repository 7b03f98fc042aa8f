#include "lineest/core/capture_handover.h"

#include <algorithm>

namespace lineest {
namespace {

constexpr std::int64_t kBin_us = 100000;  // the main loop's step
constexpr double kBin_s = 0.1;
// A transfer that stays at or below its trigger for half a second has ended (the
// back-off's quiet spell); a stall within a transfer is shorter.
constexpr double kCapturedLow_s = 0.5;
constexpr int kOtherAboveBins = 2;         // the main loop's burst: two steps above the trigger
constexpr double kQuietBelow_Bps = 4096;   // the main loop's quiet: background chatter
constexpr int kMaxRampBins = 5;            // a burst's own start: handshakes, request, slow start
// Reads further apart than this (the evaluation of a long epoch between a
// capture and its cool-down) average over too much to place where a transfer began.
constexpr double kMaxJudgedStep_s = 1.0;

// A bin is quiet when, beside the program's own probes, both directions stay
// at the main loop's quiet.
bool quiet_beside_own(double rx_Bps, double tx_Bps, double own_rx_Bps, double own_tx_Bps) {
  return rx_Bps - own_rx_Bps <= kQuietBelow_Bps && tx_Bps - own_tx_Bps <= kQuietBelow_Bps;
}

}  // namespace

CaptureHandover::CaptureHandover(bool captured_tx, double rx_trigger_Bps, double tx_trigger_Bps,
                                 std::int64_t start_us)
    : captured_tx_(captured_tx),
      rx_trigger_Bps_(rx_trigger_Bps),
      tx_trigger_Bps_(tx_trigger_Bps),
      start_us_(start_us),
      bin_end_us_(start_us + kBin_us) {}

bool CaptureHandover::add(std::int64_t t_us, std::int64_t rx_octets, std::int64_t tx_octets, std::int64_t own_rx_octets,
                          std::int64_t own_tx_octets) {
  if (taken_over_) return true;
  // A poll belongs to the bin it closes in; bins it skipped over were empty.
  while (t_us > bin_end_us_ && !taken_over_) close_bin();
  if (taken_over_) return true;
  bin_rx_bytes_ += static_cast<double>(rx_octets);
  bin_tx_bytes_ += static_cast<double>(tx_octets);
  bin_own_rx_bytes_ += static_cast<double>(own_rx_octets);
  bin_own_tx_bytes_ += static_cast<double>(own_tx_octets);
  return false;
}

void CaptureHandover::close_bin() {
  const double rx_Bps = bin_rx_bytes_ / kBin_s;
  const double tx_Bps = bin_tx_bytes_ / kBin_s;
  const bool quiet = quiet_beside_own(rx_Bps, tx_Bps, bin_own_rx_bytes_ / kBin_s, bin_own_tx_bytes_ / kBin_s);
  bin_rx_bytes_ = 0;
  bin_tx_bytes_ = 0;
  bin_own_rx_bytes_ = 0;
  bin_own_tx_bytes_ = 0;
  bin_end_us_ += kBin_us;
  judge(kBin_s, rx_Bps, tx_Bps, quiet);
}

bool CaptureHandover::step(double dt_s, double rx_Bps, double tx_Bps, double own_rx_Bps, double own_tx_Bps) {
  if (taken_over_ || !(dt_s > 0)) return taken_over_;
  // A long step hides where a transfer began, unless it was quiet on average:
  // then nothing that could fill a direction ran in it.
  const bool quiet = quiet_beside_own(rx_Bps, tx_Bps, own_rx_Bps, own_tx_Bps);
  if (dt_s > kMaxJudgedStep_s && !quiet) {
    gap();
  } else {
    judge(dt_s, rx_Bps, tx_Bps, quiet);
  }
  return taken_over_;
}

void CaptureHandover::gap() {
  captured_low_s_ = 0;
  other_above_ = 0;
  quiet_s_ = 0;
  ramp_bins_ = 0;
}

void CaptureHandover::judge(double dt_s, double rx_Bps, double tx_Bps, bool quiet) {
  elapsed_s_ += dt_s;
  const double captured_Bps = captured_tx_ ? tx_Bps : rx_Bps;
  const double other_Bps = captured_tx_ ? rx_Bps : tx_Bps;
  const double captured_trigger_Bps = captured_tx_ ? tx_trigger_Bps_ : rx_trigger_Bps_;
  const double other_trigger_Bps = captured_tx_ ? rx_trigger_Bps_ : tx_trigger_Bps_;
  const double bin_start_s = elapsed_s_ - dt_s;
  captured_low_s_ = captured_Bps <= captured_trigger_Bps ? captured_low_s_ + dt_s : 0.0;
  if (captured_Bps > captured_trigger_Bps) captured_above_end_s_ = elapsed_s_;
  if (other_Bps > other_trigger_Bps) {
    if (other_above_ == 0) {
      idle_at_onset_s_ = ramp_bins_ > 0 ? quiet_before_ramp_s_ : quiet_s_;
      onset_s_ = (ramp_bins_ > 0 && ramp_bins_ <= kMaxRampBins) ? ramp_start_s_ : bin_start_s;
      quiet_s_ = 0;
      ramp_bins_ = 0;
    }
    ++other_above_;
  } else {
    other_above_ = 0;
    if (quiet) {
      quiet_s_ += dt_s;
      ramp_bins_ = 0;
    } else {
      if (ramp_bins_ == 0) {
        quiet_before_ramp_s_ = quiet_s_;
        ramp_start_s_ = bin_start_s;
      }
      if (++ramp_bins_ > kMaxRampBins) quiet_before_ramp_s_ = 0;
      quiet_s_ = 0;
    }
  }
  // The captured transfer must have ended before the new one began: it counts
  // the bins of the new transfer too, so it is the longer run.
  if (other_above_ >= kOtherAboveBins && captured_low_s_ >= kCapturedLow_s - kBin_s / 2) {
    taken_over_ = true;
    idle_before_s_ = idle_at_onset_s_;
    at_s_ = elapsed_s_;
    begun_s_ = std::max(onset_s_, captured_above_end_s_);
  }
}

}  // namespace lineest
