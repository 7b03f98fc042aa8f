// Automatic bursts: each direction measures again after its period without a
// measured commit, a press or a busy second; one burst at most per call, never
// while another measurement runs, the line is busy or the connection is metered.
// Bursts that run and give no value back off, and a few in a row stop the
// direction on that network until a value comes (auto_burst_after_attempt);
// the counts are kept per network (AutoBurstNoValueBook), so a start-up run
// again keeps them. A start-up run again restarts the periods: the loop comes
// back to a line the pass has just measured, and nothing is due at once.
#include <algorithm>
#include <cstdio>

#include "lineest/analysis/rate_compare.h"
#include "lineest/base/units.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/sched/auto_burst_sched.h"

namespace lineest {
namespace {

constexpr double kHold_s = 60.0;         // after any active measurement, and after a failed attempt
constexpr double kPeriodFloor_s = 60.0;
constexpr std::size_t kFiringLineMax = 256;

}  // namespace

void RealEstimator::reset_auto_burst_timers() {
  for (int d = 0; d < 2; ++d) {
    // A line commit from before the reset must not come back as this line's.
    auto_timers_.commit_seen[d] = commit_.last_measured_commit_s(d);
    auto_timers_.last_commit[d] = 0;
    auto_timers_.last_press[d] = 0;
    auto_timers_.retry_after[d] = 0;
    auto_timers_.wait_traced[d].clear();
  }
  // The periods count from the loop's next tick, as after the program's start.
  // The no-value counts stay with their networks.
  auto_timers_.session_start = 0;
}

void RealEstimator::enter_auto_burst_network(const std::string& network) {
  auto_timers_.no_value.enter(network);
  // The line the pass restored from the store was measured before: its commit
  // is no value of this session's and lifts no stop.
  for (int d = 0; d < 2; ++d) auto_timers_.commit_seen[d] = commit_.last_measured_commit_s(d);
}

void RealEstimator::note_burst_value(int direction) {
  const int d = direction == 0 ? 0 : 1;
  AutoBurstTimers& t = auto_timers_;
  ++t.values[d];
  const int no_value = t.no_value.count(d);
  if (no_value <= 0) return;
  double minutes = 0;
  {
    std::lock_guard g(mutex_);
    minutes = d == 0 ? setup_.auto_rx_burst_min : setup_.auto_tx_burst_min;
  }
  const std::string text = auto_burst_backoff_cleared_text(d, auto_burst_period_s(minutes, kPeriodFloor_s), no_value);
  t.no_value.set(d, 0);
  if (!text.empty()) log(text);
}

void RealEstimator::note_measured_commit(int direction) {
  auto_timers_.last_commit[direction == 0 ? 0 : 1] = clock_->steady_s();
}

// Every measured commit of the line decisions counts, whichever path made it
// (bursts, organic evidence, demotions): the committer stamps them all.
void RealEstimator::take_measured_commits() {
  for (int d = 0; d < 2; ++d) {
    const double stamp = commit_.last_measured_commit_s(d);
    if (!(stamp > auto_timers_.commit_seen[d])) continue;
    auto_timers_.commit_seen[d] = stamp;
    auto_timers_.last_commit[d] = std::max(auto_timers_.last_commit[d], stamp);
    note_burst_value(d);
  }
}

bool RealEstimator::run_auto_burst(const std::string& target, int ifindex, bool hwm, double age_limit_s,
                                   LineRecord& line, double rate, double previous_tick_s, double now_s, bool quiet,
                                   double last_fire_s) {
  AutoBurstTimers& t = auto_timers_;
  if (!(t.session_start > 0)) t.session_start = now_s;
  double trigger_mbit = 0, rx_min = 0, tx_min = 0;
  {
    std::lock_guard g(mutex_);
    trigger_mbit = setup_.trigger_mbit;
    rx_min = setup_.auto_rx_burst_min;
    tx_min = setup_.auto_tx_burst_min;
  }
  // Busy: above the lower of the two directions' capture triggers.
  const double trigger_Bps =
      trigger_mbit > 0 ? std::min(capture_trigger_for(false), capture_trigger_for(true)) : 0.0;
  const double last_end = last_active_end();
  if (last_end >= previous_tick_s) return false;
  if (trigger_Bps > 0 && rate > trigger_Bps && now_s > t.last_busy) t.last_busy = now_s;
  if (!quiet) return false;
  take_measured_commits();
  const double hold_until = std::max(last_end, last_fire_s) + kHold_s;

  AutoBurstInputs in;
  in.now = now_s;
  in.last_busy = t.last_busy;
  in.session_start = t.session_start;
  // The cost check keeps its re-read time on the wall clock, as its other callers do.
  in.metered = large_blocked_by_cost(clock_->unix_s());
  PressBlockInputs blocks;
  {
    std::lock_guard g(mutex_);
    in.active_name = active_measurement_name_locked();
    blocks.shared = passive_.press_line_shared;
    blocks.lan = passive_.press_lan_busy;
    blocks.te_path = passive_.press_te_available;
    blocks.rx_gate = rx_gate_token_;
  }
  const double minutes[2] = {rx_min, tx_min};
  for (int d = 0; d < 2; ++d) {
    AutoBurstDirection& x = in.dir[d];
    x.period_s = auto_burst_period_s(minutes[d], kPeriodFloor_s);
    x.last_commit = t.last_commit[d];
    x.last_press = t.last_press[d];
    x.retry_after = std::max(hold_until, t.retry_after[d]);
    x.block = press_block(d, blocks);
    x.no_value = t.no_value.count(d);
  }
  const AutoBurstDecision decision = auto_burst_decide(in);
  for (int d = 0; d < 2; ++d) {
    const AutoBurstState& st = decision.dir[d];
    // A hold (another burst just ran, or a retry) or a yield to the other
    // direction interrupts a wait without ending it: the reason it waits on is
    // not traced again when the hold ends, however often the other direction fires.
    if (st.due && (st.wait == "yield" || st.wait == "hold")) continue;
    const std::string text = st.due ? st.wait : std::string();
    if (text != t.wait_traced[d]) {
      t.wait_traced[d] = text;
      if (!text.empty()) log(std::string("auto ") + (d == 0 ? "rx" : "tx") + " burst due, waiting: " + text);
    }
  }
  if (decision.fire == 0) return false;
  const int d = decision.fire - 1;
  const char* dir = d == 0 ? "rx" : "tx";
  const AutoBurstState& st = decision.dir[d];
  char buf[kFiringLineMax];
  std::snprintf(buf, sizeof buf,
                "auto %s burst: firing - %.0f min without a MEASURED %s commit, a %s press or a second above %s "
                "(deadline set by %s, %.0f s overdue)",
                dir, auto_burst_backoff_period_s(in.dir[d].period_s, in.dir[d].no_value) / 60.0, dir, dir,
                format_mbit(trigger_Bps).c_str(),
                deadline_source_name(static_cast<int>(st.source)), now_s - st.deadline);
  log(buf);
  t.wait_traced[d].clear();
  const bool was_raised = priority_raised_;
  if (!was_raised) set_process_priority(true);
  const bool took = begin_active_measurement(d == 0 ? "rx_timer" : "tx_timer");
  const unsigned values_before = t.values[d];
  bool ran = false;
  try {
    const BurstOptions options{true, last_fire_s, "timer"};
    ran = d == 0 ? run_rx_burst(target, ifindex, hwm, age_limit_s, line, options)
                 : run_tx_burst(target, ifindex, hwm, age_limit_s, line, options);
  } catch (...) {
    if (took) end_active_measurement(false);
    if (priority_raised_ != was_raised) set_process_priority(was_raised);
    throw;
  }
  if (took) end_active_measurement(ran);
  if (priority_raised_ != was_raised) set_process_priority(was_raised);
  if (ran) {
    t.last_press[d] = now_s;
    // A burst that ran and read nothing: the next waits longer, and a few in a
    // row stop the direction until a value comes.
    const AutoBurstAfter after =
        auto_burst_after_attempt(d, in.dir[d].period_s, t.no_value.count(d), t.values[d] != values_before);
    t.no_value.set(d, after.no_value);
    if (!after.text.empty()) log(after.text);
  } else {
    t.retry_after[d] = now_s + kHold_s;
  }
  return ran;
}

bool RealEstimator::tick_auto_burst_timer(const std::string& target, int ifindex, bool hwm, double age_limit_s,
                                          LineRecord& line, double rate, double previous_tick_s, double now_s,
                                          bool busy, double& last_fire_s) {
  if (rate < 0) return false;
  bool rerun_pending = false;  // a finished deep calibration: the start-up runs again first
  {
    std::lock_guard g(mutex_);
    rerun_pending = restart_requested_;
  }
  const bool quiet = !busy && !rerun_pending;
  if (!run_auto_burst(target, ifindex, hwm, age_limit_s, line, rate, previous_tick_s, now_s, quiet, last_fire_s)) {
    return false;
  }
  last_fire_s = clock_->steady_s();
  return true;
}

}  // namespace lineest
