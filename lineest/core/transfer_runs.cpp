/*
 * Turns interface counter totals and capture polls into timed rate steps and keeps, for each
 * direction, a run that starts at the trigger and ends after enough quiet time. Counter reads are
 * differenced against a stored base, captures are cut into 0.1 s bins, and both feed the same step
 * function. Triggers must be set first, because a direction whose trigger is 0 never starts a run.
 * A capture drops the base, so the next counter read only sets a new one.
 */
#include "lineest/core/transfer_runs.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace lineest {
namespace {

constexpr std::int64_t kBin_us = 100'000;  // the main loop's step
constexpr double kUsPerS = 1e6;
constexpr auto kEndQuiet_us = static_cast<std::int64_t>(kTransferEndQuiet_s * kUsPerS);

// Bytes of the polls in (start_us, end_us] per 0.1 s bin counted back from end_us (bin 0 ends there).
std::vector<double> bins_back_from_end(const PollSeries& s, std::int64_t start_us, std::int64_t end_us) {
  // Rounds up so a cut oldest bin gets a slot: 250,000 us gives 3 bins. A poll exactly at start_us
  // is left out, since over 300,000 us it would index bin 3 of 3.
  std::vector<double> bins(static_cast<std::size_t>((end_us - start_us + kBin_us - 1) / kBin_us), 0.0);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.t_us[i] > end_us || s.t_us[i] <= start_us) continue;
    bins[static_cast<std::size_t>((end_us - s.t_us[i]) / kBin_us)] += static_cast<double>(s.octets[i]);
  }
  return bins;
}

// A bin's length: the oldest one is cut by the capture's start.
double bin_s(std::size_t bin, std::int64_t start_us, std::int64_t end_us) {
  // For a 0.25 s capture, bin 2 is clipped to 0.05 s, so its few bytes still give a true rate.
  const std::int64_t from = std::max(start_us, end_us - static_cast<std::int64_t>(bin + 1) * kBin_us);
  const std::int64_t to = end_us - static_cast<std::int64_t>(bin) * kBin_us;
  return static_cast<double>(to - from) / kUsPerS;
}

}  // namespace

bool capture_transfer_running(const PollSeries& series, double trigger_Bps, std::int64_t start_us,
                              std::int64_t end_us) {
  if (series.size() == 0 || end_us <= start_us || !(trigger_Bps > 0)) return false;
  const std::vector<double> bins = bins_back_from_end(series, start_us, end_us);
  // Looks at bins 0 to 19, those that begin less than 2 s before the end.
  for (std::size_t b = 0; b < bins.size() && static_cast<std::int64_t>(b) * kBin_us < kEndQuiet_us; ++b) {
    if (bins[b] >= trigger_Bps * bin_s(b, start_us, end_us)) return true;
  }
  return false;
}

void TransferRuns::set_triggers(double rx_Bps, double tx_Bps) { trigger_Bps_ = {rx_Bps, tx_Bps}; }

void TransferRuns::read(std::int64_t t_us, std::uint64_t rx_total, std::uint64_t tx_total) {
  // A total that went backwards would wrap in the unsigned subtraction, so such a read makes no
  // step and only becomes the new base.
  const bool stepped = have_base_ && t_us > base_t_us_ && rx_total >= base_rx_ && tx_total >= base_tx_;
  if (stepped) {
    const double dt_s = static_cast<double>(t_us - base_t_us_) / kUsPerS;
    step(t_us, dt_s, static_cast<double>(rx_total - base_rx_) / dt_s, static_cast<double>(tx_total - base_tx_) / dt_s);
  }
  have_base_ = true;
  base_t_us_ = t_us;
  base_rx_ = rx_total;
  base_tx_ = tx_total;
}

void TransferRuns::add_capture(const PollSeries& rx, const PollSeries& tx, std::int64_t start_us,
                               std::int64_t end_us) {
  // The polls already account for the capture's bytes; keeping the old base would count them again
  // at the next read.
  have_base_ = false;
  if (end_us <= start_us) return;
  const std::vector<double> rx_bins = bins_back_from_end(rx, start_us, end_us);
  const std::vector<double> tx_bins = bins_back_from_end(tx, start_us, end_us);
  // Goes from the oldest bin to the newest, because step needs time to move forward.
  for (std::size_t b = rx_bins.size(); b-- > 0;) {
    const double s = bin_s(b, start_us, end_us);
    step(end_us - static_cast<std::int64_t>(b) * kBin_us, s, rx_bins[b] / s, tx_bins[b] / s);
  }
}

void TransferRuns::step(std::int64_t t_us, double dt_s, double rx_Bps, double tx_Bps) {
  const std::array<double, 2> rate{rx_Bps, tx_Bps};
  for (int d = 0; d < 2; ++d) {
    Run& r = runs_[static_cast<std::size_t>(d)];
    const double trigger = trigger_Bps_[static_cast<std::size_t>(d)];
    if (trigger > 0 && rate[static_cast<std::size_t>(d)] >= trigger) {
      if (!r.running) {
        r.running = true;
        r.seen = true;
        // t_us is the step's end, so the run is dated back to the step's beginning.
        r.start_us = t_us - static_cast<std::int64_t>(dt_s * kUsPerS);
      }
      r.last_above_us = t_us;
      r.quiet_us = 0;
    } else if (r.running) {
      // Adds up step lengths rather than clock time, so a skipped read does not count as quiet.
      r.quiet_us += std::llround(dt_s * kUsPerS);
      if (r.quiet_us >= kEndQuiet_us) r.running = false;
    }
  }
}

bool TransferRuns::running(int dir) const { return runs_[dir == 1 ? 1 : 0].running; }

std::optional<std::int64_t> TransferRuns::run_start_us(int dir) const {
  // Any dir other than 1 reads the rx run.
  const Run& r = runs_[dir == 1 ? 1 : 0];
  if (!r.seen) return std::nullopt;
  return r.start_us;
}

std::optional<std::int64_t> TransferRuns::last_above_us(int dir) const {
  const Run& r = runs_[dir == 1 ? 1 : 0];
  if (!r.seen) return std::nullopt;
  return r.last_above_us;
}

// The triggers survive a reset; only the runs and the base are forgotten.
void TransferRuns::reset() {
  runs_ = {};
  have_base_ = false;
}

}  // namespace lineest
