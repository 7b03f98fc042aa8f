// The main loop's fast onset sampling (the fine_onset setting): instead of one
// counter read per 0.1 s pass, the counters are polled into the fine ring, 0.2 s
// at 50 Hz while the line is idle and 0.1 s at the NIC's learned poll rate once
// traffic above the floor was seen ("armed"). A burst is the last 30 ms above
// the trigger; its onset gap is the silence before the burst direction's first
// counter tick in the ring, so the idle gate sees the real quiet before the
// burst, not the quiet of whole 0.1 s steps. The ring's samples before the
// trigger go in front of the captured epoch (pre-roll).
#include <algorithm>

#include "lineest/analysis/sample_ring.h"
#include "lineest/base/units.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/passive/fine_ring.h"

namespace lineest {
namespace {

constexpr double kIdleFineRate_Hz = 50;
constexpr double kIdleFine_s = 0.2;
constexpr double kArmedFine_s = 0.1;
constexpr double kMaxPeak_Bps = 1.25e10;       // 100 Gbit/s: a peak beyond it is a failed read
constexpr double kRecentWindow_us = 30000;     // the busy test's window
constexpr std::int64_t kOnsetWindow_us = 60000;  // the onset gap and the pre-roll look back 60 ms

}  // namespace

double RealEstimator::stored_law_rate() { return stored_poll_rate(); }

RealEstimator::FineBurst RealEstimator::sample_burst_counters(int ifindex, double threshold_Bps, double duration_s,
                                                              double poll_hz) {
  PassiveMembers& p = passive_;
  FineRing& ring = p.fine_ring;
  const std::int64_t interval = FineRing::interval_us(poll_hz);
  ring.reserve_for(poll_hz);
  p.fine_buffer_max = std::max(p.fine_buffer_max, ring.capacity());
  const std::int64_t max_gap = FineRing::max_gap_us(interval);
  ring.live = true;
  const std::int64_t deadline = clock_->monotonic_us() + static_cast<std::int64_t>(duration_s * kUsPerS);
  FineBurst out;
  double peak_rx = 0, peak_tx = 0;
  while (is_running()) {
    const std::int64_t t = clock_->monotonic_us();
    if (t >= deadline) break;
    const IfCounters c = read_counters(ifindex);
    if (c.ok) {
      ring.add(FineReading{t, c.in_octets, c.in_pkts, c.out_octets, c.out_pkts}, max_gap);
      const RecentByteSums sums = recent_byte_sums(ring.samples(), t, threshold_Bps);
      out.burst = sums.busy;
      out.tx_dir = sums.tx_dominant;
      out.rx_bytes = sums.rx_bytes;
      out.tx_bytes = sums.tx_bytes;
      peak_rx = std::max(peak_rx, static_cast<double>(sums.rx_bytes) * kUsPerS / kRecentWindow_us);
      peak_tx = std::max(peak_tx, static_cast<double>(sums.tx_bytes) * kUsPerS / kRecentWindow_us);
      if (out.burst) break;
    }
    // The next reading is due one interval after this one.
    const std::int64_t due = t + interval;
    if (due > clock_->monotonic_us()) clock_->sleep_until_ns(due * 1000);
  }
  p.fine_peak_rx_Bps = peak_rx < kMaxPeak_Bps ? peak_rx : 0.0;
  p.fine_peak_tx_Bps = peak_tx < kMaxPeak_Bps ? peak_tx : 0.0;
  return out;
}

bool RealEstimator::loop_fine_step(const MainLoopArgs& args, MainLoopPass& pass) {
  PassiveMembers& p = passive_;
  if (pass.backoff_in_force) fine_armed_ = false;
  const bool armed = fine_armed_;
  set_process_priority(armed);
  const double rate = armed ? stored_law_rate() : kIdleFineRate_Hz;
  const double start_s = clock_->steady_s();
  const FineBurst fb = sample_burst_counters(args.ifindex, pass.trigger_Bps, armed ? kArmedFine_s : kIdleFine_s, rate);
  if (!is_running()) return false;
  if (armed) epoch_state().regime_classifier.ingest(p.fine_ring.samples());
  sampler_.clear_count();
  const IfCounters c = read_counters(args.ifindex);
  feed_counter_history(c, clock_->monotonic_us());
  pass.now = clock_->steady_s();
  backoff_watch_.read(c, pass.now);
  // The standard step's base stays current, should the setting go off.
  sampler_.rebase(c, pass.now);
  OrganicStep& s = pass.step;
  s = OrganicStep{};
  s.rated = true;
  s.rx_Bps = p.fine_peak_rx_Bps;
  s.tx_Bps = p.fine_peak_tx_Bps;
  s.dt_s = std::max(0.0, pass.now - start_s);
  s.tx_dir = fb.tx_dir;
  s.busier_Bps = std::max(s.rx_Bps, s.tx_Bps);
  s.burst = fb.burst;
  if (!fb.burst && s.busier_Bps <= pass.floor_Bps) {
    fine_armed_ = false;
    return true;
  }
  fine_armed_ = true;
  if (fb.burst) {
    const int field = fb.tx_dir ? 3 : 1;
    const std::optional<double> gap =
        first_tick_gap(p.fine_ring.samples(), clock_->monotonic_us(), kOnsetWindow_us, field);
    s.onset = true;
    s.onset_gap_us = gap ? *gap : sampler_.quiet_s() * kUsPerS;
    onset_gap_us_ = s.onset_gap_us;
    onset_dir_ = fb.tx_dir ? 2 : 1;
    onset_unix_s_ = clock_->unix_s();
  }
  return true;
}

void RealEstimator::take_fine_preroll(PacedPoll& poll) {
  fine_preroll_n_ = 0;
  PassiveMembers& p = passive_;
  if (!p.fine_onset_on) return;
  const SampleRing& ring = p.fine_ring.samples();
  const std::int64_t t = ring.empty() ? clock_->monotonic_us() : ring.back().t_us;
  fine_preroll_n_ = prepend_fine_preroll(poll, ring, t, kOnsetWindow_us);
  epoch_state().regime_classifier.ingest(ring);
  p.fine_ring.clear();
}

void RealEstimator::clear_fine_ring() { passive_.fine_ring.clear(); }

void RealEstimator::forget_fine_base() { passive_.fine_ring.forget_previous(); }

}  // namespace lineest
