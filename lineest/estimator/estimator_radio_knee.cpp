// The estimator's adapter to the radio knee on a wireless seat: the deferral
// bookkeeping (metered line, 250 MB per seat, 15 minutes between attempts, a
// pace), the run itself (lineest/burstq/knee_engine.h) and the stored reading.
#include <cstdio>
#include <mutex>

#include "lineest/burstq/bq_real_net.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/sched/radio_knee_gate.h"
#include "lineest/sched/router_fifo.h"

namespace lineest {
namespace {

// Decides whether a radio knee run may start now, runs it, and stores either the reading or the
// bytes it cost. run_radio_knee passes a chain of gates, each of which can return early after
// updating the deferral state in fifo_. resume_startup_calibration picks up a run left in
// knee_pending once its waiting time is over and traffic is quiet, and wake_paced_knee_locked sets
// that flag for a run that was waiting for a pace. Spent bytes are kept both in fifo_ and in the
// line and seat records, so the three must change together.
constexpr double kKneeRunCapBytes = 50000000;
// The least a knee run inside the start-up pass may be given: a few bursts of
// a slow uplink's queue.
constexpr double kKneeStartupMinBytes = 100000;
// Converts bytes per second to Mbit/s: 1,250,000 B/s gives 10.
constexpr double kMbitPerBps = 8 / 1e6;
constexpr const char* kDash = " \xe2\x80\x94 ";

// All arguments arrive as double, so the format may use only floating-point conversions such as
// %.0f. Text beyond 255 characters is cut off, and unused arguments are ignored.
std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

}  // namespace

// spent is the new running total, not an increment; it overwrites the old value in all three
// places. The persist at the end also saves whatever the caller changed in the records beforehand.
void RealEstimator::record_knee_spent(LineRecord& line, double spent, double t) {
  fifo_.knee_spent_b = spent;
  fifo_.knee_spent_t = t;
  line.rf_knee_spent = {t, spent};
  current_seat_record(store_).rf_knee_spent = {t, spent};
  persist("persist_fp", 1, 0, 0, 0);
}

// Does not persist; the caller has to do that once its other record changes are made.
void RealEstimator::clear_knee_spent(LineRecord& line) {
  fifo_.knee_spent_b = fifo_.knee_spent_t = 0;
  line.rf_knee_spent = {};
  current_seat_record(store_).rf_knee_spent = {};
}

void RealEstimator::defer_knee_15min(const std::string& reason) {
  fifo_.knee_refused_until = clock_->steady_s() + kKneeSpacingS;
  std::lock_guard g(mutex_);
  fifo_.knee_pending = true;
  fifo_.knee_pace_note = reason;
}

// Returns true when the attempt is settled for now, whether by a reading, a refusal or a deferral.
// False means the estimator is stopping or the measuring window was discarded.
bool RealEstimator::run_radio_knee(const std::string& host, LineRecord& line, int ifindex, const std::string& medium) {
  const double now = clock_->unix_s();
  // 1. A new seat brings its own spend.
  const std::string seat = seat_key(store_.cur_nic, store_.cur_line);
  // The in-memory counters belong to one seat. On a change they are reloaded from the line record,
  // with a negative stored spend taken as 0, and the waiting time and log-once flags start afresh.
  if (seat != fifo_.knee_refused_seat) {
    fifo_.knee_refused_seat = seat;
    fifo_.knee_spent_b = std::max(line.rf_knee_spent.b, 0.0);
    fifo_.knee_spent_t = line.rf_knee_spent.t;
    fifo_.knee_not_ready_attempts = 0;
    fifo_.knee_refused_until = 0;
    fifo_.knee_budget_logged = fifo_.knee_metered_logged = false;
  }
  // 2. Metered: a knee run is a large transfer; only the click or the user's
  // permission sends it over a metered connection.
  if (!fifo_.prestep_active && network_cost_once() == NetworkCost::metered && !metered_large_allowed()) {
    if (!fifo_.knee_metered_logged) {
      fifo_.knee_metered_logged = true;
      log(std::string("router uplink FIFO: deferred (metered connection)") + kDash +
          "radio knee, not run on a metered connection unless Setup allows large measurements there or Deep "
          "Calibration is clicked");
    }
    std::lock_guard g(mutex_);
    // Clearing the pending flag keeps resume_startup_calibration from trying again by itself; the
    // budget gate below does the same.
    fifo_.knee_pending = false;
    return true;
  }
  // 3. Budget.
  if (knee_budget_exhausted(fifo_.knee_spent_b)) {
    if (!fifo_.knee_budget_logged) {
      fifo_.knee_budget_logged = true;
      log(fmt("router uplink FIFO: deferred (budget: %.1f of %.0f MB spent without a reading)", fifo_.knee_spent_b / 1e6,
              kKneeBudgetBytes / 1e6) +
          kDash + "radio knee, no further attempt on this seat until Deep Calibration is clicked or the gateway changes");
    }
    fifo_.knee_refused_until = 0;
    std::lock_guard g(mutex_);
    fifo_.knee_pending = false;
    return true;
  }
  // 4. Spacing.
  const KneeSpacing spacing = knee_spacing(line.rf_knee_refused, line.rf_knee_spent, now);
  if (spacing.defer) {
    // The deadline runs on the steady clock, while the spacing is worked out from unix times in
    // the records. One already set is kept, so repeated calls do not push it back.
    if (!(fifo_.knee_refused_until > 0)) fifo_.knee_refused_until = clock_->steady_s() + spacing.wait_s;
    {
      std::lock_guard g(mutex_);
      fifo_.knee_pending = true;
      if (fifo_.knee_pace_note.empty()) fifo_.knee_pace_note = fmt("%.0f min after ", 15) + spacing.reason;
    }
    if (!fifo_.knee_spacing_logged) {
      fifo_.knee_spacing_logged = true;
      log("router uplink FIFO: deferred (spacing after " + spacing.reason + fmt(", %.0f min ago)", spacing.since_s / 60) +
          kDash +
          fmt("radio knee, next attempt in %.0f min; %.1f of %.0f MB spent without a reading", spacing.wait_s / 60,
              fifo_.knee_spent_b / 1e6, kKneeBudgetBytes / 1e6));
    }
    return true;
  }
  // 5. Pace.
  double ballpark = 0;
  {
    std::lock_guard g(mutex_);
    ballpark = fifo_.startup_tx_ballpark;
  }
  const KneePace pace = knee_pace(current_seat_record(store_).tx_committed, config_.hwm_fresh_days, ballpark, now);
  if (!(pace.c_Bps > 0)) {
    bool was = false;
    {
      std::lock_guard g(mutex_);
      was = fifo_.knee_awaits_pace;
      fifo_.knee_awaits_pace = true;
    }
    // Already waiting for a pace, so the message is logged once per wait; wake_paced_knee_locked
    // clears the flag when the wait ends.
    if (was) return true;
    log("router uplink FIFO: deferred (no_c_use: no measured tx line or startup ballpark to pace the knee" +
        (pace.stale_age_s >= 0 ? fmt("; the measured tx line is %.0f d old, past --hwm-fresh-days", pace.stale_age_s / 86400)
                               : std::string()) +
        ")" + kDash + "radio, runs once when a MEASURED tx line is committed or the startup tx ballpark lands");
    return true;
  }
  {
    std::lock_guard g(mutex_);
    fifo_.knee_awaits_pace = false;
    fifo_.knee_pending = false;
    fifo_.knee_pace_note.clear();
  }
  fifo_.knee_refused_until = 0;
  fifo_.knee_spacing_logged = false;
  const std::string keep = router_fifo_keep_text(line.router_fifo);

  BqkRequest req;
  req.host = host;
  req.hop_ttl = fifo_.te_ttl;
  req.if_index = ifindex;
  {
    std::lock_guard g(mutex_);
    req.flood_host = setup_.flood_host;
  }
  req.c_use = pace.c_Bps;
  req.c_use_src = pace.source == "ballpark" ? "startup tx ballpark" : "measured tx line";
  req.rx_tau_ms = nic_rx_tau_ms(store_.nic_record(store_.cur_nic));
  req.q_prior_b = line.router_fifo.is_set() ? line.router_fifo.q_bytes : 0;
  // The smaller limit wins: with 30 MB of budget remaining the run may send 30 MB, with 200 MB
  // remaining it stops at 50 MB.
  req.cap_b = std::min(knee_budget_remaining(fifo_.knee_spent_b), kKneeRunCapBytes);
  // Inside the start-up pass the knee keeps to what the pass's byte budget has
  // left, as the wired series does: the pass promises a second of the uplink.
  if (startup_budget_on_ && !fifo_.prestep_active) {
    // The charge has to come before left_bytes is read, since the minimum and the cap below both
    // depend on that figure. With 60,000 bytes left the run is skipped; with 2,000,000 left they
    // become the cap if it was higher.
    startup_budget_charge(ifindex);
    const double left = startup_budget_.left_bytes();
    if (!(left >= kKneeStartupMinBytes)) {
      log(fmt("router uplink FIFO: not started (start-up budget: %.0f KB left, the radio knee needs at least %.0f KB)",
              std::max(left, 0.0) / 1000, kKneeStartupMinBytes / 1000) +
          kDash + "radio knee, not run in this start-up pass");
      return true;
    }
    req.cap_b = std::min(req.cap_b, left);
  }
  // The knee floods the sink like every flood: only with the terms accepted and
  // a sink the route check accepts (the guard traces a refusal).
  if (!flood_permitted(req.flood_host)) {
    fifo_.refused_this_pass = true;
    return true;
  }

  // Taken before the flood so that fifo_window_discarded can compare against it afterwards.
  const RxWindowSnapshot snapshot = rx_window_snapshot(ifindex);
  throughput_windows_.clear_history();
  {
    std::lock_guard g(mutex_);
    // Marks the transmit burst as the estimator's own in the published sample. The flags are reset
    // and the history cleared again right after the run, ahead of every later return.
    tx_active_burst_ = true;
    rx_active_burst_ = false;
  }
  publish_sample(false, false);
  BqkResult r;
  {
    // probe_mutex_ is held for the whole run, but mutex_ is not, so threads that need only the
    // sample state are not blocked meanwhile.
    std::lock_guard probe(probe_mutex_);
    // The namespace qualifier selects the free function; without it the name would resolve to this
    // member.
    r = lineest::run_radio_knee(req);
  }
  throughput_windows_.clear_history();
  {
    std::lock_guard g(mutex_);
    tx_active_burst_ = false;
    rx_active_burst_ = false;
  }
  publish_sample(false, false);
  if (!r.realtime_priority && r.refusal.empty() && !fifo_.fifo_priority_logged) {
    fifo_.fifo_priority_logged = true;
    log("router uplink FIFO: radio knee at normal priority (real-time scheduling not permitted)");
  }
  if (!is_running()) return false;

  // Total without a reading so far: 12 MB from earlier runs plus 8 MB now makes 20 MB.
  const double spent = r.bytes_spent + fifo_.knee_spent_b;
  if (fifo_window_discarded(ifindex, snapshot,
                            fmt("; radio knee: %.1f of %.0f MB spent without a reading", spent / 1e6, kKneeBudgetBytes / 1e6))) {
    // The result is dropped, but its bytes were sent and still count against the budget.
    record_knee_spent(line, spent, now);
    return false;
  }
  char head[256];
  std::snprintf(head, sizeof head, "%d clean / %d attempts, B_hop %d, stop %s, %.1f s, %.1f MB", r.clean_n,
                r.flow_passes, r.b_hop, r.stop.empty() ? "-" : r.stop.c_str(), r.elapsed_s, r.bytes_spent / 1e6);
  std::string summary = head;
  const std::string more = bqk_summary_text(r);
  if (!more.empty()) summary += "; " + more;

  if (r.ok && r.refusal.empty()) {
    // Kept from before the reset so that the not-stored path below persists only when there was a
    // spend to clear. A reading resets the budget even if merge does not take it.
    const double old = fifo_.knee_spent_b;
    clear_knee_spent(line);
    fifo_.knee_not_ready_attempts = 0;
    fifo_.knee_refused_until = 0;
    RouterFifo c;
    c.medium = medium;
    c.t = clock_->unix_s();
    c.q_bytes = r.q_bytes;
    c.q_delay_ms = r.d_tail_ms;
    c.method = r.method.empty() ? "burst_knee" : r.method;
    c.band.lo = r.q_min_bytes;
    c.band.hi = r.q_max_bytes;
    c.c_bps = r.c_use > 0 ? r.c_use : pace.c_Bps;
    c.c_src = pace.source;
    const std::string text = fmt("radio knee: D_tail %.1f ms (prefix %.1f), C=%.0f Mbit/s (", r.d_tail_ms, r.prefix_ms,
                                 c.c_bps * kMbitPerBps) +
                             req.c_use_src + "), " + summary;
    line.router_fifo.merge(c);
    // merge has no result to check here, so the timestamp tells: the stored value carries c.t only
    // if this reading was taken.
    if (line.router_fifo.t != c.t) {
      if (old > 0) persist("persist_fp", 1, 0, 0, 0);
      log("router uplink FIFO: not stored (" + router_fifo_summary(c) + ", " + text + "); " + keep);
    } else {
      line.rf_knee_refused = {};
      current_seat_record(store_).rf_knee_refused = {};
      persist("persist_fp", 1, 0, 0, 0);
      log(router_fifo_text(line.router_fifo) + kDash + text);
    }
    return true;
  }
  // The most specific text available: the refusal, else the reason, else a fixed phrase. A
  // cancelled run then changes no deferral state.
  const std::string word = !r.refusal.empty() ? r.refusal : (!r.why.empty() ? r.why : "no reading");
  if (word == "cancelled" || r.stop == "cancelled") {
    log(std::string("router uplink FIFO: cancelled") + kDash + "radio knee, " + summary + "; " + keep);
  } else if (r.refusal.empty() && r.stop == "not_ready") {
    // An unready radio is not stored as a refusal in the records. Only the spend is saved, and the
    // run stays pending behind an in-memory deadline.
    record_knee_spent(line, spent, now);
    const int n = ++fifo_.knee_not_ready_attempts;
    fifo_.knee_refused_until = clock_->steady_s() + kKneeSpacingS;
    {
      std::lock_guard g(mutex_);
      fifo_.knee_pending = true;
      fifo_.knee_pace_note = "the radio was not ready, attempt " + std::to_string(n);
    }
    log("router uplink FIFO: deferred (radio_not_ready: " + word + ")" + kDash + "radio knee, " + summary + "; " + keep +
        knee_budget_text(spent));
  } else {
    fifo_.knee_not_ready_attempts = 0;
    // Set in both records before record_knee_spent, whose persist writes the refusal and the spend
    // together.
    line.rf_knee_refused = {now, word};
    current_seat_record(store_).rf_knee_refused = {now, word};
    record_knee_spent(line, spent, now);
    defer_knee_15min("after a refusal (" + word + ")");
    log("router uplink FIFO: refused (" + word + ")" + kDash + "radio knee, " + summary + "; " + keep +
        knee_budget_text(spent));
  }
  return true;
}

}  // namespace lineest

namespace lineest {

// The caller must hold mutex_. Does nothing unless a run is waiting for a pace, so it can be
// called on each new pace.
void RealEstimator::wake_paced_knee_locked(const char* note) {
  if (!fifo_.knee_awaits_pace) return;
  fifo_.knee_awaits_pace = false;
  fifo_.knee_pending = true;
  fifo_.knee_pace_note = note;
}

// Returns false when there is nothing to resume yet, and true when this call either deferred the
// run again or carried it out.
bool RealEstimator::resume_startup_calibration(const std::string& host, LineRecord& line, int ifindex) {
  bool pending = false;
  {
    std::lock_guard g(mutex_);
    pending = fifo_.knee_pending;
  }
  const double now = clock_->steady_s();
  if (!pending || startup_deferral_.startup_deferred || startup_deferral_.retry_at > now) return false;
  // The deadline binds only the seat it was set for; after a seat change the run may go ahead at
  // once.
  if (fifo_.knee_refused_until > now && seat_key(store_.cur_nic, store_.cur_line) == fifo_.knee_refused_seat) {
    return false;
  }
  startup_deferral_.defer_armed = false;
  fifo_.knee_resume_check = true;
  std::string reason;
  if (check_foreign_traffic(ifindex, &reason)) {
    if (!fifo_.prestep_active) {
      // defer_startup_calibration is used here only for its deferral handling. The flag is
      // restored because a value of true would make the check above return early on later calls,
      // and the pending knee would not resume.
      const bool deferred = startup_deferral_.startup_deferred;
      defer_startup_calibration(reason.empty() ? "foreign traffic active" : reason);
      startup_deferral_.startup_deferred = deferred;
      std::lock_guard g(mutex_);
      fifo_.knee_pending = true;
    }
    fifo_.knee_resume_check = false;
    return true;
  }
  std::string note;
  {
    std::lock_guard g(mutex_);
    // Cleared before the run starts, so that a deferral during the run can set it again without
    // being overwritten here.
    fifo_.knee_pending = false;
    note = fifo_.knee_pace_note.empty() ? "a pace is available" : fifo_.knee_pace_note;
  }
  if (startup_deferral_.defer_logged) {
    startup_deferral_.defer_logged = false;
    startup_deferral_.defer_count = 0;
    log("startup calibration resumed: traffic quiet");
  }
  log("router uplink FIFO: running the deferred radio knee reading (" + note + ")");
  const bool named = begin_active_measurement("startup_cal");
  // Clears the resume mark on every way out of the scope. The measurement is ended only if this
  // call claimed the name; if another holder has it, the reading still runs and that holder's
  // claim stays untouched.
  struct EndOnExit {
    RealEstimator* self;
    bool named;
    ~EndOnExit() {
      self->fifo_.knee_resume_check = false;
      if (named) self->end_active_measurement(true);
    }
  } end{this, named};
  acquire_router_fifo(host, line, ifindex);
  return true;
}

}  // namespace lineest
