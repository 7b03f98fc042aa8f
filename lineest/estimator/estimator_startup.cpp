// The estimator's adapter to the start-up pass (lineest/sched/startup_pass.h):
// the entry section of the estimator thread, the counter-poll-only mode, and
// each step of a pass over the estimator's members, store and trace. The order
// of the steps, the progress and the deferral arithmetic live in sched/.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "lineest/analysis/rate_compare.h"
#include "lineest/base/units.h"
#include "lineest/decisions/commit_store.h"
#include "lineest/decisions/rx_decision.h"
#include "lineest/estimator/flow_tick_members.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/netenv/nic_offloads.h"
#include "lineest/netenv/offload_evidence.h"
#include "lineest/os/interfaces.h"
#include "lineest/os/nm_metered.h"
#include "lineest/probes/probe_primitives.h"
#include "lineest/probes/band_search.h"

namespace lineest {
namespace {

constexpr const char* kNoProbesLine = "--no-probes: active probing disabled (interface counter-poll only)";
constexpr double kBallparkConfidence = 0.9;  // a fast-regime sweep value: a ballpark the line may keep
constexpr int kBallparkTier = 2;
constexpr double kSeedConfidence = 0.5;      // a historic floor: trusted, not re-measured
constexpr int kSeedTier = 0;
constexpr int kNoStepDownIndex = -1;
constexpr int kLanIdleConfirmationsNeeded = 3;
constexpr double kMinWindow_s = 0.05;        // a shorter window gives no download rate
constexpr double kImplausibleRate_Bps = 1.25e10;  // 100 Gbit/s: a counter glitch, not traffic
constexpr int kNmTimeout_ms = 1000;          // the network manager answers locally or not at all
constexpr int kRx = 0;
constexpr int kTx = 1;
constexpr int kMeasuredTxTier = 3;
constexpr double kSweepBytes = 120000;  // the k-trains of a sweep (lab, 2026-12-15: about 115 KB up the line)

// The pass's steps over one estimator; the pass's path facts live in args.
class EstimatorStartupSteps final : public StartupSteps {
 public:
  EstimatorStartupSteps(RealEstimator& est, MainLoopArgs& args) : est_(est), args_(args) {}
  bool running() override { return est_.is_running(); }
  void publish_progress(const StartupProgress& p) override { est_.startup_publish_progress(p); }
  void begin_pass() override { est_.startup_begin_pass(&args_); }
  std::string path_flags() override {
    std::string host = est_.startup_path_flags(&args_);
    est_.startup_budget_step("hop survey");
    return host;
  }
  void saturation_gate(const std::string& host) override { est_.startup_saturation_gate(&args_, host); }
  void te_setup(const std::string& host) override {
    est_.startup_te_phase(&args_, host);
    est_.startup_budget_step("saturation gate");
  }
  void min_rtt(const std::string& host) override {
    args_.target = host;
    est_.measure_min_rtt(host, args_.dp_ttl, true);
    // The pass's RTTs were timed on a line the pass itself keeps quiet: they
    // are the seat's idle data-path baseline unless other traffic ran, so the
    // first upload's RTT sampler has a queue to read against.
    if (args_.ifindex != 0) est_.check_dp_rtt_baseline(!est_.check_foreign_traffic(args_.ifindex));
    est_.startup_budget_step("min RTT");
  }
  void nic_law(const std::string& host) override {
    est_.startup_resolve_nic_law(&args_, host);
    est_.startup_budget_step("NIC law");
  }
  void nic_calibration(const std::string& host) override {
    est_.startup_nic_calibration(&args_, host);
    est_.startup_budget_step("NIC calibration");
  }
  void tx_sweep(const std::string& host) override { est_.startup_tx_sweep(args_, host); }
  void end_calibration() override { est_.startup_end_calibration(); }
  void start_monitor(const std::string& host) override { est_.startup_start_monitor(&args_, host); }
  bool main_loop(const std::string& /*host*/) override { return est_.main_loop(args_); }
  void stop_monitor() override { est_.startup_stop_monitor(); }
  void reset_for_rerun() override { est_.startup_reset_for_rerun(); }

 private:
  RealEstimator& est_;
  MainLoopArgs& args_;
};

// The adapter view's gateway MAC: the line key when it is a MAC address (six
// colon-separated hex pairs); a line without ARP is keyed by its gateway
// address, and then no MAC is shown.
std::string gateway_mac_of(const LineIdentity& id) {
  const std::string& k = id.line;
  constexpr std::size_t kMacTextLen = 17;
  if (k.size() != kMacTextLen) return {};
  for (std::size_t i = 0; i < k.size(); ++i) {
    const bool colon_place = i % 3 == 2;
    if (colon_place ? k[i] != ':' : !std::isxdigit(static_cast<unsigned char>(k[i]))) return {};
  }
  return k;
}

}  // namespace

// ---- the thread ----

void RealEstimator::startup_probes() {
  // Entry section (once per thread).
  const int ifindex = choose_interface();
  set_measured_interface(ifindex);
  reset_counter_regime(ifindex);
  reset_session_state(ifindex);
  startup_adapter_names(ifindex);
  start_shaper();
  pump_shaper_status();
  if (config_.no_probes) {
    publish_sample(false, false);
  } else {
    // The first publication follows once the pass opened the store, so it
    // already carries a known seat's remembered line.
    std::lock_guard g(mutex_);
    sample_.line_cal_running = true;
    sample_.line_cal_step = 0;
    sample_.line_cal_steps = kStartupSteps;
  }
  {
    const LineIdentity id = identify_attachment(config_.iface != 0 ? ifindex : 0);
    std::lock_guard g(mutex_);
    adapter_info_.gateway = id.gateway_ip;
    adapter_info_.gateway_mac = gateway_mac_of(id);
  }
  if (config_.no_probes) {
    log(kNoProbesLine);
    startup_counter_poll(ifindex);
    return;
  }
  MainLoopArgs args;
  EstimatorStartupSteps steps(*this, args);
  PassOptions options;
  options.saturation_gate = config_.sat_gate;
  run_startup_passes(steps, options);
}

void RealEstimator::startup_counter_poll(int ifindex) {
  CounterPollOps ops;
  ops.wait = [this](double s) { return wait_for(s); };
  ops.now_s = [this] { return clock_->steady_s(); };
  ops.read = [this, ifindex] {
    const IfCounters c = read_counters(ifindex);
    CounterPollRead r;
    r.ok = c.ok;
    r.rx_octets = c.in_octets;
    r.tx_octets = c.out_octets;
    r.rx_packets = c.in_pkts;
    r.tx_packets = c.out_pkts;
    return r;
  };
  ops.each_turn = [this] {
    reset_histories_if_requested();
    watch_resources();
  };
  ops.rates = [this](const CounterPollRead& d, double dt_s) {
    std::lock_guard g(mutex_);
    sample_.last_rx = d.rx_octets / dt_s * kKbitPerByte;
    sample_.last_tx = d.tx_octets / dt_s * kKbitPerByte;
  };
  ops.publish = [this] {
    pump_shaper_status();
    publish_sample(false, false);
  };
  run_counter_poll(ops);
}

void RealEstimator::startup_publish_progress(const StartupProgress& p) {
  {
    std::lock_guard g(mutex_);
    sample_.line_cal_running = p.running;
    sample_.line_cal_step = p.step;
    sample_.line_cal_steps = p.steps;
    publish_press_blocks();  // while the steps run, a press finds "startup_cal" active
  }
  publish_sample(false, false);
}

void RealEstimator::startup_adapter_names(int ifindex) {
  os::LinkInfo link;
  if (ifindex <= 0 || os::read_link(ifindex, link) != 0) return;
  std::lock_guard g(mutex_);
  adapter_info_.interface = link.name;
  adapter_info_.name = link.description;
}

// ---- one pass ----

void RealEstimator::startup_begin_pass(MainLoopArgs* args) {
  startup_deferral_ = StartupDeferral{};
  passive_.lan_idle_confirmations = 0;
  echo_hop_known_ = false;
  echo_hop_usable_ = false;
  te_ok_ = false;
  startup_generation_ = clear_generation_.load();
  stale_save_logged_ = false;
  reset_histories_if_requested();
  const int ifindex = choose_interface();
  set_measured_interface(ifindex);
  reset_guard_state();
  reset_counter_regime(ifindex);
  reset_rx_run_state();
  reset_session_state(ifindex);
  startup_adapter_names(ifindex);
  startup_etw_capture(ifindex);
  // The byte lanes start afresh; the ledger keeps its flows but forgets their measurements.
  reset_byte_lanes();
  if (flow_tick().ledger) flow_tick().ledger->reset_measurements();
  *args = MainLoopArgs{};
  args->ifindex = ifindex;
  args->target = config_.sat_probe_host;
  args->hwm_fresh_s = std::max(0.0, config_.hwm_fresh_days) * kSPerDay;
  args->identity = identify_attachment(config_.iface != 0 ? ifindex : 0);
  if (args->identity.ifindex == 0 && ifindex > 0) args->identity.ifindex = static_cast<std::uint32_t>(ifindex);
  note_network_presence(args->identity);
  {
    std::lock_guard g(mutex_);
    adapter_info_.gateway = args->identity.gateway_ip;
    adapter_info_.gateway_mac = gateway_mac_of(args->identity);
    adapter_info_.te_ttl = 0;
    adapter_info_.rate_bucket.clear();
  }
  // The store opens at the start of the pass, so a known seat shows its
  // remembered line before any probe has run.
  open_line_store(args->identity);
  enter_auto_burst_network(seat_key(store_.cur_nic, store_.cur_line));
  start_gateway_identification(args->identity, ifindex);
  if (const auto line = store_.line.find(store_.cur_line); line != store_.line.end()) publish_stored_line(line->second);
  startup_budget_begin(ifindex);
}

// ---- the pass's byte budget ----

void RealEstimator::startup_budget_begin(int ifindex) {
  startup_budget_ = StartupBudget{};
  startup_budget_on_ = true;
  startup_budget_mark(ifindex);
  startup_quiet_spent_ = {};
  const double now = clock_->unix_s();
  if (const auto seat = store_.seat.find(seat_key(store_.cur_nic, store_.cur_line)); seat != store_.seat.end()) {
    const SeatRecord& s = seat->second;
    startup_budget_.known_seat = s.tx_committed.bps > 0 || s.rx_committed.bps > 0;
    const bool measured = s.tx_committed.tier >= kMeasuredTxTier;
    startup_budget_.set_uplink(s.tx_committed.bps, measured ? "measured tx line" : "remembered tx line", measured);
  }
  // A tx ballpark of the last half hour makes the seat known too: a slow line
  // commits nothing at its first start, yet its restart has the k-train reading
  // to reuse and no need to send the trains again.
  if (const auto line = store_.line.find(store_.cur_line); line != store_.line.end()) {
    if (const auto stored = stored_ballpark(line->second.line_est, line->second.ballpark, now)) {
      startup_budget_.known_seat = true;
      startup_budget_.set_uplink(stored->rate_Bps, stored->from_readings ? "stored k-train reading" : "tx ballpark history",
                                 false);
    }
  }
}

void RealEstimator::startup_budget_charge(int ifindex, const std::string& step) {
  const IfCounters c = read_counters(ifindex);
  if (c.ok && startup_out_mark_ok_)
    startup_budget_.spend(static_cast<std::uint32_t>(c.out_octets - startup_out_mark_), step);
  startup_out_mark_ = c.out_octets;
  startup_out_mark_ok_ = c.ok;
}

void RealEstimator::startup_budget_mark(int ifindex) {
  const IfCounters c = read_counters(ifindex);
  startup_out_mark_ = c.out_octets;
  startup_out_mark_ok_ = c.ok;
}

void RealEstimator::startup_budget_step(const std::string& step) {
  if (startup_budget_on_) startup_budget_charge(ifindex_, step);
}

bool RealEstimator::startup_budget_allows(double cost_bytes) const {
  return !startup_budget_on_ || startup_budget_.allows(cost_bytes);
}

std::string RealEstimator::startup_path_flags(MainLoopArgs* args) {
  if (deps_.skip_hop_search) {
    // Tests: no survey; the injected first hop stands in for it.
    if (!deps_.echo_hop.empty()) {
      echo_hop_known_ = true;
      echo_hop_usable_ = true;
      echo_hop_addr_ = deps_.echo_hop;
    }
    return args->target;
  }
  int max_udp_hops = 0;
  {
    std::lock_guard g(mutex_);
    max_udp_hops = setup_.max_udp_hops;
  }
  args->target = log_path_flags(startup_ttl_list(max_udp_hops), args->identity, args->identity.gateway_ip);
  return args->target;
}

void RealEstimator::startup_saturation_gate(MainLoopArgs* args, const std::string& host) {
  if (deps_.skip_hop_search || host.empty()) return;
  std::vector<int> ttls;
  {
    std::lock_guard g(mutex_);
    ttls = startup_ttl_list(setup_.max_udp_hops);
  }
  args->target = host;
  run_sat_gate_series(args, ttls);
}

void RealEstimator::startup_te_phase(MainLoopArgs* args, const std::string& host) {
  args->target = host;
  if (deps_.skip_hop_search || host.empty()) {
    te_ok_ = false;
    log("tx ballpark: disabled (no usable TTL/te) - ACK-clock lower-bound only");
    return;
  }
  te_ok_ = startup_te_setup(args);
  if (const auto line = store_.line.find(store_.cur_line); line != store_.line.end()) publish_stored_line(line->second);
}

void RealEstimator::startup_resolve_nic_law(MainLoopArgs* args, const std::string& host) {
  // The NIC counter law, once per pass, with a fresh passive law history (the
  // main loop retries a deferred law step with the deferred sweep).
  reset_passive_law_state();
  resolve_nic_law(host, store_.line_record(store_.cur_line), store_.nic_record(store_.cur_nic),
                  args->identity.gateway_ip, args->ifindex);
}

void RealEstimator::startup_nic_calibration(MainLoopArgs* args, const std::string& /*host*/) {
  const int ifindex = args->ifindex;
  if (ifindex != 0) {
    measure_poll_cost(ifindex);
    persist_nic_offloads(query_nic_offload_wmi(ifindex, clock_->unix_s(), probe_udp_datagram_events));
  }
  if (store_.cur_nic.empty() && store_.cur_line.empty()) return;
  SeatRecord& seat = current_seat_record(store_);
  // Seat idle baseline: the lowest idle dp-RTT the gate saw on this seat.
  args->seat_floor_ms = te_ok_ ? seat.dp_base_min : 0.0;
  args->seat_floor_known = te_ok_ && args->seat_floor_ms > 0;
  if (args->gate_ok && te_ok_ && (!args->seat_floor_known || args->seat_floor_ms > args->gate_idle_ms)) {
    seat.dp_base_min = args->gate_idle_ms;
    persist("persist_fp", 0, 0, 0, 0);
    args->seat_floor_known = true;
    args->seat_floor_ms = args->gate_idle_ms;
  }
  // Medium: named when the interface says; an unnamed one keeps the seat's.
  const std::string label = ifindex > 0 ? interface_medium(ifindex) : std::string();
  if (!label.empty() && label != "unknown") {
    if (seat.medium != label) {
      seat.medium = label;
      persist("persist_fp", 0, 0, 0, 0);
    }
  } else if (seat.medium.empty()) {
    seat.medium = "unknown";
    persist("persist_fp", 0, 0, 0, 0);
  }
  store_.set_medium(seat.medium);
  bool hwm = false;
  {
    std::lock_guard g(mutex_);
    hwm = hwm_active(etw_tier_, setup_.hwm, flow_source_);
  }
  // The remembered line was restored when the store opened (start of the pass).
  if (!hwm) return;
  LineRecord& line = store_.line_record(store_.cur_line);
  const double now = clock_->unix_s();
  for (const int direction : {kRx, kTx}) {
    double value = 0, t = 0;
    if (!seat_line_value(line, direction, value, t) || !(value > 0)) continue;
    const double fresh = seat_line_value_fresh(line, direction, now, args->hwm_fresh_s);
    log(std::string(direction == kRx ? "rx" : "tx") + " historic floor: >= " + format_mbit(value) +
        (fresh > 0 ? "" : " (stale - shown, not used to seed)"));
    if (fresh > 0 && !committed_line(direction).set) {
      // The seed is the stored mark: it passes the gate with the mark's evidence.
      commit_.open_reading(direction, stored_evidence(direction, line_high_water(line, direction)));
      commit_line(direction, value, kSeedConfidence, CommitSource::passive, now, args->hwm_fresh_s, hwm, line,
                  kSeedTier, kNoStepDownIndex, false, "hwm.seed", false);
      commit_.forget_reading(direction);
      persist("hwm.seed", direction, value, kSeedTier, 0);
    }
  }
  std::lock_guard g(mutex_);
  commit_.copy_line_values_locked(sample_);
}

void RealEstimator::startup_end_calibration() {
  if (startup_budget_on_) {
    // A pass that waits for a quiet line ends while others' traffic runs: the
    // send counter since the last charge holds mostly that traffic (a
    // download's acknowledgements), which is not the pass's to pay for.
    if (startup_deferral_.startup_deferred || startup_deferral_.nic_law_deferred) {
      startup_budget_mark(ifindex_);
    } else {
      startup_budget_charge(ifindex_);
    }
    log(startup_budget_line(startup_budget_));
    startup_budget_on_ = false;
  }
  const double now = clock_->steady_s();
  std::lock_guard g(mutex_);
  last_active_end_ = now;  // the pass counts as an active measurement for the duty gate
}

void RealEstimator::startup_start_monitor(MainLoopArgs* args, const std::string& host) {
  args->target = host;
  if (deps_.adjust_path_facts) deps_.adjust_path_facts(*args);
  startup_args_ = *args;
  // One rule whatever the user saved: a monitor for every pass with a path.
  start_shared_line_monitor(args->target, args->dp_ttl);
  watch_resources();
  publish_sample(false, false);
}

void RealEstimator::startup_stop_monitor() {
  if (!shared_line_) return;
  shared_line_->stop();
  shared_line_.reset();
}

void RealEstimator::startup_reset_for_rerun() {
  reset_line_state();
  store_ = LineStore{};  // the next pass reads it from the file
  cost_once_.reset();
  startup_gate_ttl_ = 0;
}

// ---- deferral ----

void RealEstimator::defer_startup_calibration(const std::string& reason) {
  double cap_s = 0;
  {
    std::lock_guard g(mutex_);
    cap_s = setup_.backoff_max_secs;
  }
  if (defer_startup(startup_deferral_, clock_->steady_s(), config_.cooldown, cap_s)) {
    log("startup calibration deferred: " + reason);
  }
  // The steps since the line was last seen quiet ran beside the traffic that
  // defers the pass: their counts are mostly its bytes, not the pass's.
  if (startup_budget_on_) {
    startup_budget_.give_back_since(startup_quiet_spent_);
    startup_budget_mark(ifindex_);
  }
}

bool RealEstimator::startup_traffic_quiet(int ifindex) {
  std::string reason;
  if (check_foreign_traffic(ifindex, &reason)) {
    defer_startup_calibration(reason.empty() ? "foreign traffic active" : reason);
    return false;
  }
  if (!is_running()) return false;
  if (resume_startup(startup_deferral_)) {
    log("startup calibration resumed: traffic quiet");
    // While the line was busy the interface's send counter held mostly the
    // other traffic's bytes (a download's acknowledgements), not the pass's:
    // what it counted since the last charge is left out. What the pass spent
    // before stays spent.
    if (startup_budget_on_) {
      startup_budget_mark(ifindex);
      startup_quiet_spent_ = startup_budget_.spent();
    }
  }
  return true;
}


bool RealEstimator::retry_deferred_startup(const MainLoopArgs& args) {
  if (!startup_retry_due(startup_deferral_, clock_->steady_s())) return false;
  const bool named = begin_active_measurement("startup_cal");
  startup_deferral_.defer_armed = false;
  // The retry spends what is left of the pass's budget; the traffic that made
  // it wait is not the pass's.
  {
    const IfCounters c = read_counters(args.ifindex);
    startup_out_mark_ = c.out_octets;
    startup_out_mark_ok_ = c.ok;
    startup_budget_on_ = true;
  }
  // Both steps are taken as they stood: a quiet law step clears the sweep's flag too.
  const bool sweep = startup_deferral_.startup_deferred;
  if (startup_deferral_.nic_law_deferred) {
    resolve_nic_law(args.target, store_.line_record(store_.cur_line), store_.nic_record(store_.cur_nic),
                    args.identity.gateway_ip, args.ifindex);
  }
  if (sweep && is_running()) startup_tx_sweep(args, args.target);
  {
    std::lock_guard g(mutex_);
    commit_.copy_line_values_locked(sample_);
  }
  startup_budget_charge(args.ifindex, "retry");
  log(startup_budget_line(startup_budget_));
  startup_budget_on_ = false;
  publish_sample(false, false);
  if (named) end_active_measurement(!startup_deferral_.startup_deferred && !startup_deferral_.nic_law_deferred);
  return true;
}

// ---- the tx sweep and its ballparks ----

void RealEstimator::startup_tx_sweep(const MainLoopArgs& args, const std::string& host) {
  LineRecord& line = store_.line_record(store_.cur_line);
  const int ifindex = args.ifindex;
  if (!startup_traffic_quiet(ifindex)) return;
  const double now = clock_->unix_s();
  double tx_value = 0;
  bool landed = false;
  // A known seat reuses a tx ballpark of the last half hour (the history's, or
  // the k-train readings it does not take yet) and sends no sweep: what is
  // fresh is not measured again. With only a remembered tx line it sweeps when
  // the sweep fits its budget.
  std::optional<double> history = ballpark_from_history(line.line_est, line.ballpark, now);
  const std::optional<StoredBallpark> stored = stored_ballpark(line.line_est, line.ballpark, now);
  const TxSweepChoice choice =
      tx_sweep_choice(startup_budget_.known_seat, stored && stored->rate_Bps > 0,
                      current_seat_record(store_).tx_committed.bps > 0, startup_budget_allows(kSweepBytes));
  const bool sweep_fits = choice == TxSweepChoice::run;
  if (choice == TxSweepChoice::reuse_ballpark) {
    char what[160];
    if (stored->from_readings) {
      std::snprintf(what, sizeof what, "startup tx ballpark: reusing the stored k-train reading (%d, newest %.0f s old)",
                    stored->samples, stored->age_s);
      history = stored->rate_Bps;
    } else {
      std::snprintf(what, sizeof what,
                    "startup tx sweep: not run \xe2\x80\x94 known seat with a tx ballpark history of the last half "
                    "hour (%d samples, newest %.0f s old)",
                    stored->samples, stored->age_s);
    }
    log(what);
  } else if (choice == TxSweepChoice::keep_tx_line) {
    char kb[64];
    std::snprintf(kb, sizeof kb, "%.0f KB left", startup_budget_.left_bytes() / 1024.0);
    log(std::string("startup tx sweep: not run \xe2\x80\x94 known seat with a tx line (start-up budget: ") + kb + ")");
  }
  if (te_ok_ && !deps_.skip_hop_search && sweep_fits) {
    const IfCounters start = read_counters(ifindex);
    const double start_s = clock_->unix_s();
    set_active_burst(false, true, false);
    const StartupSweep sweep = startup_tx_ballpark_probe(args);
    set_active_burst(false, false, true);
    startup_budget_charge(ifindex, "tx sweep");
    if (!sweep.detail.empty()) log("startup tx sweep: " + sweep.detail);
    if (sweep.kind == "band_unreachable") {
      const double q = line.router_fifo.usable_q_bytes();
      char kb[32];
      std::snprintf(kb, sizeof kb, "%.0f KB", q / 1024.0);
      log(q > 0 ? std::string("startup tx ballpark: skipped \xe2\x80\x94 the stored router FIFO (Q ~") + kb +
                      ") caps the sweep's bursts below its delay band"
                : std::string("startup tx ballpark: skipped \xe2\x80\x94 the largest burst stays below the sweep's "
                              "delay band"));
    } else if (!sweep.kind.empty()) {
      log("startup tx ballpark: none \xe2\x80\x94 sweep " + sweep.kind);
    }
    // Traffic of others during the window spoils the markers' timing.
    if (lan_veto_active() && count_lan_flows(ifindex) > 0 &&
        passive_.lan_idle_confirmations < kLanIdleConfirmationsNeeded) {
      log("startup tx ballpark discarded: LAN traffic during the measurement window");
      defer_startup_calibration("LAN/foreign traffic active");
      return;
    }
    const double rx_trigger_Bps = capture_trigger_for(false);
    const IfCounters end = read_counters(ifindex);
    const double window_s = clock_->unix_s() - start_s;
    double rx_Bps = 0;
    if (start.ok && end.ok && window_s >= kMinWindow_s) {
      rx_Bps = static_cast<std::uint32_t>(end.in_octets - start.in_octets) / window_s;
      if (rx_Bps >= kImplausibleRate_Bps) rx_Bps = 0;
    }
    if (rx_trigger_Bps > 0 && rx_Bps > rx_trigger_Bps) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.0f Mbit/s", rx_Bps * 8 / 1e6);
      log(std::string("startup tx ballpark discarded: download during the measurement window, ") + rate +
          " \xe2\x80\x94 the markers' replies rode it");
      defer_startup_calibration("foreign download active");
      return;
    }
    const double ceiling = link_rate(kTx);
    if (sweep.ok && sweep.value_Bps > 0 && (!(ceiling > 0) || sweep.value_Bps < ceiling)) {
      publish_ballpark(false, sweep.value_Bps);
      {
        std::lock_guard g(mutex_);
        startup_ballpark_Bps_[kTx] = sweep.value_Bps;
      }
      land_startup_tx_ballpark(sweep.value_Bps, line);
      log("startup tx ballpark " + format_mbit(sweep.value_Bps));
      startup_budget_.set_uplink(sweep.value_Bps, "tx ballpark", false);
      (sweep.slow ? line.ballpark : line.line_est).emplace_back(sweep.value_Bps, now);
      persist("persist_fp", kTx, sweep.value_Bps, kBallparkTier, 0);
      if (line.regime == "fast") {
        commit_line(kTx, sweep.value_Bps, kBallparkConfidence, CommitSource::measured, now, args.hwm_fresh_s, false,
                    line, kBallparkTier, kNoStepDownIndex, false, "startup.ballpark.tx", false);
      }
      tx_value = sweep.value_Bps;
      landed = true;
    }
  }
  if (!landed && history && *history > 0) {
    publish_ballpark(false, *history);
    log("startup tx ballpark (history) " + format_mbit(*history));
    {
      std::lock_guard g(mutex_);
      startup_ballpark_Bps_[kTx] = *history;
    }
    tx_value = *history;
  }
  // The router FIFO's burst series reads its queue delay against this pass's
  // ballpark when no measured tx line is known, so it runs after the sweep.
  fifo_.ref_ballpark_Bps = tx_value;
  publish_line_values();
  if (const CommittedLine c = committed_line(kTx); c.set) tx_value = c.value;
  // The rx ballpark comes from the held rx ladder against the tx value.
  if (tx_value > 0) startup_rx_ballpark(tx_value, args.hwm_fresh_s, line);
  (void)acquire_router_fifo(host, line, ifindex);
  startup_budget_charge(ifindex, "router FIFO");
}

// ---- calibration progress ----

std::optional<std::pair<int, std::string>> RealEstimator::calibration_progress() {
  constexpr double kEvidenceWindow_s = 1800.0;  // onsets of the last half hour count
  constexpr int kMeasuredTier = 3;
  const int source = passive_batch_period(false).source;
  const double now = clock_->unix_s();
  int onsets = 0;
  for (const auto& [t, rate] : rx_members().rx.onsets_gated) {
    if (rate > 0 && now - t <= kEvidenceWindow_s) ++onsets;
  }
  bool measured = false;
  bool trusted_ladder = false;
  if (!store_.cur_nic.empty() || !store_.cur_line.empty()) {
    const auto seat = store_.seat.find(seat_key(store_.cur_nic, store_.cur_line));
    if (seat != store_.seat.end()) {
      measured = seat->second.rx_committed.tier == kMeasuredTier && seat->second.rx_committed.bps > 0;
    }
    if (const auto line = store_.line.find(store_.cur_line); line != store_.line.end()) {
      const BurstPass& b = line->second.burst_pass;
      trusted_ladder = b.lo_bps > 0 && ((b.verdict == "honest" && !(b.knee_b > 0)) || b.verdict == "reassembler");
    }
  }
  const CalibrationReadiness r = calibration_confidence(source, onsets, measured, trusted_ladder);
  return std::make_pair(r.percent, infrastructure_readiness_text(r));
}

// ---- connection cost ----

bool RealEstimator::large_blocked_by_cost(double now_s) {
  return lineest::large_blocked_by_cost(cost_check_, now_s, metered_large_allowed(), [] {
    return network_cost_from_nm_metered(os::nm_primary_metered(kNmTimeout_ms));
  });
}

NetworkCost RealEstimator::network_cost_once() {
  if (!cost_once_) {
    cost_once_ = deps_.is_metered ? (deps_.is_metered() ? NetworkCost::metered : NetworkCost::unrestricted)
                                  : network_cost_from_nm_metered(os::nm_primary_metered(kNmTimeout_ms));
  }
  return *cost_once_;
}

}  // namespace lineest
