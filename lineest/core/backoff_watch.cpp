#include "lineest/core/backoff_watch.h"

#include <algorithm>
#include <map>

namespace lineest {
namespace {

// Between the fetches of one page there are only handshakes and requests; a
// person reading, a finished download or a paused stream leave the line idle
// for longer than this.
constexpr double kQuietSpell_s = 0.5;
// Web fetches of a page end within a second on the lines where browsing is
// quick; a transfer that fills a direction for longer is worth a capture.
constexpr double kNewTransferRun_s = 1.0;
// Reads further apart than this average over too much to place a start or an end.
constexpr double kMaxJudgedGap_s = 1.0;
constexpr double kMinGap_s = 0.001;
constexpr double kMaxCounterRate_Bps = 1.25e10;  // 100 Gbit/s: a jump beyond it is a reset
constexpr std::int64_t kTailBin_us = 100000;     // the main loop's step
constexpr double kUsPerS = 1e6;

}  // namespace

double capture_quiet_tail_s(const PollSeries& rx, const PollSeries& tx, std::int64_t start_us, std::int64_t end_us,
                            double floor_Bps) {
  if ((rx.size() == 0 && tx.size() == 0) || end_us <= start_us) return 0.0;
  const double bin_floor_bytes = floor_Bps * static_cast<double>(kTailBin_us) / kUsPerS;
  // Bytes per direction in each bin, bin 0 ending at end_us.
  std::map<std::int64_t, std::pair<double, double>> bins;
  const auto add = [&](const PollSeries& s, bool is_tx) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s.t_us[i] > end_us || s.t_us[i] <= start_us) continue;
      const std::int64_t bin = (end_us - s.t_us[i]) / kTailBin_us;
      auto& b = bins[bin];
      (is_tx ? b.second : b.first) += static_cast<double>(s.octets[i]);
    }
  };
  add(rx, false);
  add(tx, true);
  for (const auto& [bin, bytes] : bins) {
    if (std::max(bytes.first, bytes.second) >= bin_floor_bytes) {
      return static_cast<double>(bin * kTailBin_us) / kUsPerS;
    }
  }
  return static_cast<double>(end_us - start_us) / kUsPerS;
}

void BackoffWatch::set_levels(double rx_trigger_Bps, double tx_trigger_Bps, double floor_Bps) {
  rx_trigger_Bps_ = rx_trigger_Bps;
  tx_trigger_Bps_ = tx_trigger_Bps;
  floor_Bps_ = floor_Bps;
}

void BackoffWatch::rebase(const IfCounters& counters, double now_s) {
  have_base_ = counters.ok;
  base_ = counters;
  base_t_s_ = now_s;
}

void BackoffWatch::read(const IfCounters& counters, double now_s) {
  if (capturing_) return;
  if (!counters.ok) return;  // the next good read spans the gap (and may be too long to judge)
  if (!have_base_) {
    rebase(counters, now_s);
    return;
  }
  const double dt_s = std::max(kMinGap_s, now_s - base_t_s_);
  const double rx = static_cast<std::uint32_t>(counters.in_octets - base_.in_octets);
  const double tx = static_cast<std::uint32_t>(counters.out_octets - base_.out_octets);
  rebase(counters, now_s);
  if (dt_s > kMaxJudgedGap_s || rx / dt_s >= kMaxCounterRate_Bps || tx / dt_s >= kMaxCounterRate_Bps) {
    // The gap hides where a run began.
    run_s_ = 0;
    rx_alone_s_ = 0;
    tx_alone_s_ = 0;
    return;
  }
  judge(dt_s, rx / dt_s, tx / dt_s);
}

void BackoffWatch::judge(double dt_s, double rx_Bps, double tx_Bps) {
  if (std::max(rx_Bps, tx_Bps) < floor_Bps_) {
    quiet_s_ += dt_s;
    if (quiet_s_ >= kQuietSpell_s) quiet_seen_ = true;
  } else {
    quiet_s_ = 0;
  }
  const bool rx_above = rx_Bps > rx_trigger_Bps_;
  const bool tx_above = tx_Bps > tx_trigger_Bps_;
  run_s_ = rx_above || tx_above ? run_s_ + dt_s : 0.0;
  rx_alone_s_ = rx_above && !tx_above ? rx_alone_s_ + dt_s : 0.0;
  tx_alone_s_ = tx_above && !rx_above ? tx_alone_s_ + dt_s : 0.0;
}

void BackoffWatch::capture_opened() { capturing_ = true; }

void BackoffWatch::capture_closed(const IfCounters& counters, double now_s, double quiet_tail_s) {
  capturing_ = false;
  rebase(counters, now_s);
  run_s_ = 0;
  rx_alone_s_ = 0;
  tx_alone_s_ = 0;
  quiet_s_ = quiet_tail_s;
  if (quiet_s_ >= kQuietSpell_s) quiet_seen_ = true;
}

void BackoffWatch::pause_began() { quiet_seen_ = quiet_s_ >= kQuietSpell_s; }

bool BackoffWatch::new_transfer() const { return quiet_seen_ && run_s_ >= kNewTransferRun_s; }

bool BackoffWatch::other_direction_transfer(bool captured_tx) const {
  return (captured_tx ? rx_alone_s_ : tx_alone_s_) >= kNewTransferRun_s;
}

}  // namespace lineest
