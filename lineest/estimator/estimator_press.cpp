// The active measurement (one at a time), the press verdicts published into the
// live sample, the burst presses and their press-log records.
#include <algorithm>
#include <cmath>

#include "lineest/estimator/real_estimator.h"
#include "lineest/sched/auto_burst_sched.h"

namespace lineest {

// Claims the single measurement slot, turns that claim and the line's state into one verdict per
// direction in sample_, and answers button presses from those verdicts. A press on an available
// direction only sets a flag, which take_press_request later hands over; a press on a blocked one
// goes straight into the press log as refused. Records are opened by new_press_record and closed
// by log_press. mutex_ guards the shared state, and active_measurement_name_locked and
// publish_press_blocks expect the caller to hold it.
std::string RealEstimator::active_measurement_name_locked() const {
  if (!active_name_.empty()) return active_name_;
  if (sample_.line_cal_running) return "startup_cal";
  return {};
}

std::string RealEstimator::active_measurement_name() {
  std::lock_guard g(mutex_);
  return active_measurement_name_locked();
}

// Only active_name_ is tested, so a running line calibration, though reported as startup_cal, does
// not stop a claim. A false return changes nothing; a caller that gets true must later call
// end_active_measurement.
bool RealEstimator::begin_active_measurement(const std::string& name) {
  std::lock_guard g(mutex_);
  if (!active_name_.empty()) return false;
  active_name_ = name;
  publish_press_blocks();
  return true;
}

// Clears the name without checking who holds it, so call it only after a successful begin.
void RealEstimator::end_active_measurement(bool stamp) {
  const double now = clock_->steady_s();
  std::lock_guard g(mutex_);
  if (stamp) last_active_end_ = now;
  active_name_.clear();
  publish_press_blocks();
}

double RealEstimator::last_active_end() {
  std::lock_guard g(mutex_);
  return last_active_end_;
}

void RealEstimator::publish_press_blocks() {
  PressBlockInputs in;
  in.active_name = active_measurement_name_locked();
  in.shared = passive_.press_line_shared;
  in.lan = passive_.press_lan_busy;
  in.te_path = passive_.press_te_available;
  in.rx_gate = rx_gate_token_;
  const std::string rx = press_block(0, in);
  const std::string tx = press_block(1, in);
  sample_.rx_burst_block = rx;
  sample_.rx_burst_avail = rx.empty();
  sample_.tx_burst_block = tx;
  sample_.tx_burst_avail = tx.empty();
  sample_.active_meas = in.active_name;
}

void RealEstimator::press_burst(int direction) {
  std::string reason;
  {
    std::lock_guard g(mutex_);
    const bool avail = direction == 0 ? sample_.rx_burst_avail : sample_.tx_burst_avail;
    if (avail) {
      // A flag, not a counter: two presses before the next take_press_request leave one request.
      press_request_[direction == 0 ? 0 : 1] = true;
      return;
    }
    reason = direction == 0 ? sample_.rx_burst_block : sample_.tx_burst_block;
  }
  if (reason.empty()) reason = "unavailable";
  log(std::string(direction == 0 ? "rx" : "tx") + " burst press ignored: button unavailable (" + reason + ")");
  PressRecord r = new_press_record(direction, "button");
  log_press(r, "refused", reason);
}

bool RealEstimator::take_press_request(int direction) {
  std::lock_guard g(mutex_);
  return std::exchange(press_request_[direction == 0 ? 0 : 1], false);
}

void RealEstimator::set_active_burst(bool rx, bool tx, bool stamp) {
  throughput_windows_.clear_history();
  if (!rx && !tx && stamp) {
    const double now = clock_->steady_s();
    std::lock_guard g(mutex_);
    last_active_end_ = now;
  }
  {
    std::lock_guard g(mutex_);
    rx_active_burst_ = rx;
    tx_active_burst_ = tx;
  }
  // exchange returns the old value, so the end time is written only on the change from true to
  // false, and repeated calls keep the first one.
  if (!rx && !tx && live_rates_.own_burst.exchange(false)) live_rates_.own_burst_end_s = clock_->steady_s();
  publish_sample(false, false);
}

PressRecord RealEstimator::new_press_record(int direction, const std::string& by) {
  PressRecord r;
  r.start_s = clock_->steady_s();
  r.t_ms = clock_->unix_ms();
  r.dir = direction == 0 ? "rx" : "tx";
  // An empty origin counts as a button press, which makes log_press publish the result into the
  // live sample.
  r.by = by.empty() ? "button" : by;
  {
    std::lock_guard g(mutex_);
    if (!seat_nic_key_.empty() || !seat_line_key_.empty()) r.seat = seat_key(seat_nic_key_, seat_line_key_);
  }
  const CommittedLine committed = committed_line(direction);
  if (committed.set) r.line.kbit = kbit_of(committed.value);
  r.line.tier = commit_.tier(direction);
  return r;
}

void RealEstimator::log_press(PressRecord& r, const std::string& outcome, const std::string& detail) {
  r.out = outcome;
  r.why = detail;
  // Steady time keeps wall clock changes out of the duration: 10.0 s to 12.3456 s gives 2346 ms,
  // and a negative span gives 0.
  r.dur_ms = static_cast<std::int64_t>(std::llround(std::max(0.0, clock_->steady_s() - r.start_s) * 1000.0));
  const int direction = r.dir == "tx" ? 1 : 0;
  const CommittedLine committed = committed_line(direction);
  r.has_after = true;
  r.after.kbit = committed.set ? kbit_of(committed.value) : 0.0;
  r.after.tier = commit_.tier(direction);
  press_log_.append(r);
  if (const std::string note = press_log_.take_load_note(); !note.empty()) log(note);
  // Only a burst that ran commits, and bursts run on the estimator thread.
  if (r.out == "committed") note_burst_value(direction);
  // A press of a button ends with its result in the live sample, for the page to say.
  if (r.by == "button") {
    std::lock_guard g(mutex_);
    PressResult& p = sample_.press;
    p.dir = r.dir;
    p.out = r.out;
    p.why = r.why;
    p.act = r.out == "committed" ? r.act : std::string();
    p.kbit = r.value_kbit;
    p.line_kbit = r.after.kbit;
    p.line_ballpark = direction == 0 ? sample_.max_rx_ballpark : sample_.max_tx_ballpark;
    // The end of the press in unix time, built from the wall clock start and the steady duration.
    p.t_ms = r.t_ms + r.dur_ms;
  }
}

}  // namespace lineest
