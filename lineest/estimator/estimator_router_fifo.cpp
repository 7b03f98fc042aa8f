// The estimator's adapter to the router uplink FIFO acquisition: gathers the
// seat's facts, runs the burst tail (or hands a wireless seat to the radio knee),
// checks the measurement window and stores the reading. The decisions live in
// lineest/sched/router_fifo.h, the measurement in lineest/burstq/.
#include <cstdio>
#include <mutex>

#include "lineest/analysis/interface_counters.h"
#include "lineest/burstq/bq_real_net.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/sched/router_fifo.h"

namespace lineest {
namespace {

constexpr double kBpsPerMbit = 1e6 / 8;

}  // namespace

RxWindowSnapshot RealEstimator::rx_window_snapshot(int ifindex) {
  RxWindowSnapshot s;
  const IfCounters c = read_counters(ifindex);
  if (!c.ok) return s;
  s.rx_octets = c.in_octets;
  s.t_s = clock_->unix_s();
  s.ok = true;
  return s;
}

bool RealEstimator::foreign_download_in_window(int ifindex, const RxWindowSnapshot& snapshot, double& rate) {
  rate = 0;
  if (snapshot.ok) {
    const IfCounters c = read_counters(ifindex);
    rate = window_rx_rate(snapshot, c.ok, c.in_octets, clock_->unix_s());
  }
  const double trigger = capture_trigger_for(false);
  return trigger > 0 && rate > trigger;
}

void RealEstimator::defer_for_fifo(const std::string& reason) {
  // The click's own attempt is not the start-up's: nothing waits for it.
  if (fifo_.prestep_active) return;
  if (!fifo_.knee_resume_check) {
    // The start-up's reading: the pass's retry re-runs the sweep and the reading.
    defer_startup_calibration(reason);
    return;
  }
  // The resume's knee reading: the retry time is armed for it, but the tx
  // sweep is not made to wait; the knee stays pending for the next resume.
  const bool deferred = startup_deferral_.startup_deferred;
  defer_startup_calibration(reason);
  startup_deferral_.startup_deferred = deferred;
  std::lock_guard g(mutex_);
  fifo_.knee_pending = true;
}

bool RealEstimator::fifo_window_discarded(int ifindex, const RxWindowSnapshot& snapshot, const std::string& suffix) {
  constexpr int kLanIdleConfirmations = 3;
  if (lan_veto_active() && count_lan_flows(ifindex) > 0 && passive_.lan_idle_confirmations < kLanIdleConfirmations) {
    log("router uplink FIFO: discarded (LAN traffic during the measurement window)" + suffix);
    defer_for_fifo("LAN/foreign traffic active");
    return true;
  }
  double rate = 0;
  if (foreign_download_in_window(ifindex, snapshot, rate)) {
    char r[48];
    std::snprintf(r, sizeof r, "%.0f Mbit/s", rate / kBpsPerMbit);
    log(std::string("router uplink FIFO: discarded (download during the measurement window, ") + r +
        " \xe2\x80\x94 the markers' replies rode it)" + suffix);
    defer_for_fifo("foreign download active");
    return true;
  }
  return false;
}

bool RealEstimator::acquire_router_fifo(const std::string& host, LineRecord& line, int ifindex) {
  if (!fifo_.te_ok || ifindex < 1 || config_.no_probes) return true;
  const std::string medium = current_seat_record(store_).medium;
  const bool wireless = medium == "wireless";
  const FifoValidity v = router_fifo_validity(line.router_fifo, wireless, clock_->unix_s());
  if (v.reuse) {
    log(router_fifo_reused_line(line.router_fifo, v));
    return true;
  }
  if (fifo_.refused_this_pass) return true;
  if (wireless) return run_radio_knee(host, line, ifindex, medium);

  FifoTailInputs in;
  in.host = host;
  in.hop_ttl = fifo_.te_ttl;
  in.if_index = ifindex;
  {
    std::lock_guard g(mutex_);
    in.flood_host = setup_.flood_host;
  }
  in.tx_committed = &current_seat_record(store_).tx_committed;
  in.tx_ballpark_Bps = fifo_.ref_ballpark_Bps;
  in.rx_tau_ms = nic_rx_tau_ms(store_.nic_record(store_.cur_nic));
  in.stored = &line.router_fifo;
  BurstTailRequest request = router_fifo_tail_request(in);
  // Without a rate the queue delay cannot become bytes: no series. Within a
  // start-up pass the series also keeps to what is left of the pass's budget.
  const auto [ref_Bps, ref_src] = router_fifo_reference(in);
  const bool budgeted = startup_budget_on_ && !fifo_.prestep_active;
  if (budgeted) startup_budget_charge(ifindex);
  const double now_s = clock_->unix_s();
  const bool second = budgeted && ref_src == "measured" &&
                      fifo_second_due(startup_budget_.known_seat, true, line.rf_second_t, now_s);
  const double left = !budgeted ? -1.0 : second ? startup_budget_.fresh_left_bytes() : startup_budget_.left_bytes();
  if (second && !line.router_fifo.is_set()) request.packets = first_burst_packets_within(left);
  const FifoStart start = router_fifo_start(ref_Bps, left, request.packets, request.byte_cap);
  if (!start.start) {
    log(start.why + "; " + router_fifo_keep_text(line.router_fifo));
    return true;
  }
  request.byte_cap = start.byte_cap;
  // The tail floods the sink like every flood: only with the terms accepted and
  // a sink the route check accepts (the guard traces a refusal).
  if (!flood_permitted(request.flood_host)) {
    fifo_.refused_this_pass = true;
    return true;
  }
  if (second) {
    startup_budget_.grant_fresh_second();
    char buf[224];
    std::snprintf(buf, sizeof buf,
                  "router uplink FIFO: this known seat has no reading \xe2\x80\x94 it takes one once, within one "
                  "second of its measured %.1f Mbit/s uplink (%.0f KB left of it)",
                  ref_Bps / kBpsPerMbit, left / 1024.0);
    log(buf);
  }

  const RxWindowSnapshot snapshot = rx_window_snapshot(ifindex);
  throughput_windows_.clear_history();
  {
    std::lock_guard g(mutex_);
    tx_active_burst_ = true;
    rx_active_burst_ = false;
  }
  publish_sample(false, false);
  BurstTailResult r;
  {
    std::lock_guard probe(probe_mutex_);
    r = run_burst_tail(request);
  }
  throughput_windows_.clear_history();
  {
    std::lock_guard g(mutex_);
    tx_active_burst_ = false;
    rx_active_burst_ = false;
  }
  publish_sample(false, false);
  if (!is_running()) return false;
  if (fifo_window_discarded(ifindex, snapshot, "")) return false;
  // The second is spent once the window counted (a reading or a refusal); a
  // cancelled run spent nothing the seat asked for.
  if (second && r.outcome != "cancelled") {
    line.rf_second_t = now_s;
    persist("persist_fp", 1, 0, 0, kLearnedStateTag);
  }

  const FifoTailOutcome o = router_fifo_tail_outcome(r, line.router_fifo, medium, clock_->unix_s(), ref_src);
  if (!o.has_candidate) {
    if (o.blocks_pass) fifo_.refused_this_pass = true;
    log(o.text);
    return true;
  }
  const std::string keep = router_fifo_keep_text(line.router_fifo);
  line.router_fifo.merge(o.candidate);
  if (line.router_fifo.t != o.candidate.t) {
    log("router uplink FIFO: not stored (" + router_fifo_summary(o.candidate) + ", " + o.text + "); " + keep);
    return true;
  }
  log(router_fifo_text(line.router_fifo) + " \xe2\x80\x94 " + o.text);
  double ballpark = 0;
  {
    std::lock_guard g(mutex_);
    ballpark = fifo_.startup_tx_ballpark;
  }
  if (ballpark > 0) (void)reconvert_router_fifo(line, ballpark, "ballpark");
  persist("persist_fp", 1, 0, 0, 0);
  return true;
}

bool RealEstimator::reconvert_router_fifo(LineRecord& line, double rate_Bps, const std::string& source) {
  const FifoReconversion r =
      reconvert_fifo_reading(line.router_fifo, current_seat_record(store_).medium, rate_Bps, source);
  if (!r.text.empty()) log(r.text);
  return r.changed;
}

void RealEstimator::land_startup_tx_ballpark(double rate_Bps, LineRecord& line) {
  if (!(rate_Bps > 0)) return;
  {
    std::lock_guard g(mutex_);
    fifo_.startup_tx_ballpark = rate_Bps;
    wake_paced_knee_locked("the startup tx ballpark landed");
  }
  if (reconvert_router_fifo(line, rate_Bps, "ballpark")) persist("persist_fp", 0, 0, 0, kLearnedStateTag);
}

}  // namespace lineest
