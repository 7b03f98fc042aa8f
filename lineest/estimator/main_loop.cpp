// The estimator thread's steady state. Each pass (about 0.1 s) takes pending
// requests, samples the interface octet counters into rx and tx rates, keeps
// the live Sample current, pings the first hop at a cadence that follows the
// traffic, relays the monitors' status lines, and once a second publishes and
// checks that the attachment is unchanged. Organic traffic above the trigger
// in two consecutive steps hands over to the burst capture (burst_capture.cpp).
//   rate = octet delta / step time;  burst = busier direction > trigger twice
// The main mutex is held only for short copies, never across a wait or a probe.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "lineest/base/units.h"
#include "lineest/core/tcp_counters.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/os/clock.h"
#include "lineest/os/sock_diag.h"

namespace lineest {
namespace {

constexpr double kPass_s = 0.1;                   // one standard sampling step
constexpr double kFloorMin_Bps = 125000;          // 1 Mbit/s: below this nothing is "traffic"
constexpr double kFloorTriggerShare = 0.1;        // the floor is a tenth of the trigger
constexpr double kFloorSlowShare = 0.5;           // on a slow line: half the trigger, at most 1 Mbit/s
constexpr double kTriggerRefresh_s = 1.0;         // the capture trigger follows the line once a second
constexpr std::int64_t kWanSpan_ms = 4000;        // the monitor's own-rate window
constexpr std::int64_t kWanSpanFresh_ms = 5000;   // a span ending longer ago than this is stale
constexpr double kPingBusyInterval_s = 1.0;       // RTT under load moves fast
constexpr double kPingIdleInterval_s = 10.0;      // idle RTT moves slowly; keep probes rare
constexpr int kIdlePingTtl = 64;
constexpr int kIdlePingTimeout_ms = 800;
constexpr int kIdlePingPayload_bytes = 32;
constexpr double kUdpPingTimeout_s = 1.0;
constexpr int kProbePortSpan = 64;                // probes rotate over 64 ports above the base
constexpr int kUdpProbeBasePort = 33434;
// Between the main loop's looks at the path: a route lost for a few tenths
// still shows, and the loop's fast polls are not slowed by a route dump each.
constexpr std::int64_t kPathLookSpacing_us = 100'000;
// Between looks at the TCP table (a dump of both families costs 2-3 ms): a
// stall counts only once it outlasts 1 s, and a sender's second time-out
// holds its back-off for at least 0.8 s, so four looks a second see both.
constexpr std::int64_t kSocketLookSpacing_us = 250'000;
constexpr double kPublishPeriod_s = 1.0;
constexpr int kRaisedNice = -5;                   // above-normal: the burst step reads on time
constexpr int kNormalNice = 0;
constexpr std::size_t kLineBufferBytes = 128;
constexpr const char* kHistoryClearedReason = "history cleared: re-running startup (fresh fingerprint + line measure)";

// The TCP connections that opened, both families, each with its tcp_info, as
// the path watch reads them; empty when neither family could be read.
std::optional<std::vector<os::TcpSocketRow>> tcp_socket_table() {
  std::vector<os::TcpSocketRow> rows;
  bool read = false;
  for (const int family : {AF_INET, AF_INET6}) {
    auto r = os::dump_tcp_sockets(family, os::kTcpOpenedMask, nullptr, os::TcpDumpInfo::progress);
    if (!r.ok()) continue;
    read = true;
    rows.insert(rows.end(), std::make_move_iterator(r.value.begin()), std::make_move_iterator(r.value.end()));
  }
  if (!read) return std::nullopt;
  return rows;
}

std::string trim_leading(const std::string& s, const char* chars) {
  const auto first = s.find_first_not_of(chars);
  return first == std::string::npos ? s : s.substr(first);
}

}  // namespace

void RealEstimator::estimator_thread_body() { startup_probes(); }

bool RealEstimator::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  // Wakes only when the estimator stops; any other notification waits on.
  clock_->wait_for(lock, cv_, std::max(0.0, seconds), [this] { return !running_; });
  return !running_;
}

void RealEstimator::reset_histories_if_requested() {
  if (!reset_histories_.exchange(false)) return;
  // The line decisions' and scheduling's histories.
  calib_pct_logged_ = -1;
  RxMembers& rx = rx_members();
  rx.rx.clear_histories();
  rx.fused.clear();
  reset_auto_burst_timers();
  auto_timers_.no_value.clear();  // the user cleared this network's history: its bursts start afresh
  clear_fine_ring();
}

void RealEstimator::reset_line_state() {
  feed_usage_seat_change();
  // The committed lines, tiers and requests, and (as the history reset does)
  // the candidate and measurement histories: none of them belongs to the next line.
  commit_.reset_for_clear();
  held_rate_.reset();
  RxMembers& rx = rx_members();
  rx.rx = RxDecisionState{};
  rx.fused.clear();
  reset_auto_burst_timers();
  rx_button_logged_.reset();
  nic_law_.rx_ladder.clear();
  nic_law_.rx_ladder_via_gateway = false;
  nic_law_.rx_ladder_max_b = 0;
  nic_law_.nic_fp_cached = false;
  nic_law_.rx_ladder_wanted = false;
  clear_fine_ring();
  forget_fine_base();
  passive_.organic_obs = OrganicObs{};
  std::lock_guard lock(mutex_);
  sample_.tx_slope = 0;
  sample_.tx_slope_ts = 0;
  sample_.tx_slope_lo = 0;
  sample_.tx_slope_n = 0;
  sample_.max_rx = 0;
  sample_.max_rx_ts = 0;
  sample_.max_tx = 0;
  sample_.max_tx_ts = 0;
  sample_.max_rx_ballpark = false;
  sample_.max_tx_ballpark = false;
  sample_.min_rtt = 0;
  sample_.min_rtt_ts = 0;
  calib_pct_logged_ = -1;
  min_ping_ms_ = 0;
  echo_hop_known_ = false;
  echo_hop_usable_ = false;
}

void RealEstimator::reset_session_state(int /*ifindex*/) {
  // What the epochs of the last session taught about this attachment's
  // counters: the warm-flight rate, the regime assessment's change token (the
  // next epoch assesses again) and the passive law's history.
  RxMembers& m = rx_members();
  m.warm = WarmFlightState{};
  m.warm_flight.reset();
  EpochEvaluationState& st = epoch_state();
  st.regime_token = 0;
  st.regime_token_set = false;
  reset_passive_law_state();
}

void RealEstimator::set_measured_interface(int ifindex) {
  if (ifindex <= 0 || ifindex == ifindex_) return;
  wifi_monitor_.stop();
  ifindex_ = ifindex;
  heartbeat_ifindex_.store(ifindex);
  reset_guard_state();
  wifi_monitor_.start(ifindex);  // false (not watched) for a wired link or without nl80211
}

void RealEstimator::set_process_priority(bool raise) {
  if (raise == priority_raised_) return;
  // Best effort: raising needs CAP_SYS_NICE; a refusal leaves the priority as it is.
  setpriority(PRIO_PROCESS, 0, raise ? kRaisedNice : kNormalNice);
  priority_raised_ = raise;
}

// The loop itself: a fixed order of named steps per pass. Each step reads and
// writes the loop's state; a step that ends the loop says how.
bool RealEstimator::main_loop(const MainLoopArgs& args) {
  MainLoopState st = loop_begin(args);
  std::unique_lock lock(mutex_);
  for (;;) {
    // 1. Running?
    const bool run = running_;
    lock.unlock();
    if (!run) {
      drop_pending_epoch("estimator stopped");
      return false;
    }
    start_wan_meter();
    loop_take_history_reset(st);
    // 4. The current line's record.
    const LineRecord& line = store_.line_record(store_.cur_line);
    MainLoopPass pass = loop_take_settings(args, st);
    ++loop_passes_;
    loop_release_held_epoch(st, pass);
    watch_resources();
    loop_press_dispatch(args, pass);
    if (loop_deep_calibration(args, st)) {
      lock.lock();
      continue;
    }
    loop_read_tcp_statistics();
    if (!loop_sampling_step(args, st, pass)) {
      drop_pending_epoch("estimator stopped");
      return false;
    }
    watch_path_when_due();
    loop_live_rates(st, pass);
    loop_auto_burst(args, pass);
    loop_ping_cadence(args, st, pass);
    loop_relay_monitors();
    if (loop_once_a_second(args, st, pass, line) == LoopEnd::restart) return true;
    if (loop_restart_request() == LoopEnd::restart) return true;
    if (loop_burst_capture(args, st, pass) == LoopEnd::stop) {
      drop_pending_epoch("estimator stopped");
      return false;
    }
    // The start-up steps a busy line deferred, once their retry time came.
    if (retry_deferred_startup(args)) st.last_active = clock_->steady_s();
    // A radio knee reading that waited for a pace or for quiet traffic.
    if (resume_startup_calibration(args.target, store_.line_record(store_.cur_line), args.ifindex)) {
      st.last_active = clock_->steady_s();
    }
    // The echo ladder of a seat whose NIC law came from the store.
    if (startup_rx_ladder_sweep(args.target, args.ifindex)) {
      st.last_active = clock_->steady_s();
      publish_sample(false, false);
    }
    // 23.
    lock.lock();
  }
}

RealEstimator::MainLoopState RealEstimator::loop_begin(const MainLoopArgs& args) {
  MainLoopState st;
  st.attachment.emplace(AttachmentFacts{true, {}});
  passive_dp_ttl_ = args.dp_ttl;
  passive_.counter_fold.set_link_speed(link_speed_Bps(args.ifindex));
  {
    const IfCounters c = read_counters(args.ifindex);
    feed_counter_history(c, clock_->monotonic_us());
    sampler_.rebase(c, clock_->steady_s());
    backoff_watch_ = BackoffWatch{};
    backoff_watch_.read(c, clock_->steady_s());
  }
  st.last_pub = clock_->steady_s();
  last_min_rtt_s_ = st.last_pub;
  st.last_above_floor = st.last_pub;
  st.link_Bps = deps_.link_max_Bps ? deps_.link_max_Bps(args.ifindex) : link_speed_Bps(args.ifindex);
  st.wireless = is_wireless(args.ifindex);
  // The path watch compares with the attachment this start-up measures.
  watched_identity_ = args.identity;
  path_watch_.reset();
  transfer_runs_.reset();
  watch_path();
  return st;
}

// 2-3. History reset; a finished active measurement invalidates the throughput windows.
void RealEstimator::loop_take_history_reset(MainLoopState& st) {
  reset_histories_if_requested();
  if (st.last_active != st.seen_last_active) {
    throughput_windows_.clear_history();
    st.seen_last_active = st.last_active;
  }
}

// 5-8. Settings (new ones switch the shared-line monitor off at 0 s or on
// again), the pass's trigger and high-water mark, and the back-off.
RealEstimator::MainLoopPass RealEstimator::loop_take_settings(const MainLoopArgs& args, MainLoopState& st) {
  MainLoopPass pass;
  bool changed = false;
  bool monitor_on = false;
  {
    std::lock_guard g(mutex_);
    pass.setup = setup_;
    changed = setup_changed_;
    setup_changed_ = false;
    if (changed && setup_.share_idle_secs <= 0) share_monitor_on_ = false;
    monitor_on = share_monitor_on_;
  }
  const Setup& setup = pass.setup;
  // Only a change of share_idle_secs from 0 to a positive value starts the
  // monitor: the start-up pass already acted on the value it read, and an
  // unrelated setting saved on a seat without a path must not retry it.
  if (changed && setup.share_idle_secs <= 0 && shared_line_) {
    shared_line_->stop();
    shared_line_.reset();
  } else if (changed && setup.share_idle_secs > 0 && !monitor_on && !shared_line_) {
    start_shared_line_monitor(args.target, args.dp_ttl);
  }
  const double setting_Bps = setup.trigger_mbit * kBytesPerMbit;
  const double now_s = clock_->steady_s();
  if (changed || now_s - st.trigger_refresh_s >= kTriggerRefresh_s) {
    st.trigger = refresh_capture_trigger(setting_Bps);
    st.trigger_refresh_s = now_s;
  }
  pass.trigger = st.trigger;
  pass.trigger_Bps = pass.trigger.rx_Bps;
  {
    std::lock_guard g(mutex_);
    pass.hwm = hwm_active(etw_tier_, setup.hwm, flow_source_);
  }
  if (setup.backoff_max_secs <= 0) {
    st.backoff_level = 0;
    st.backoff_until = 0;
  }
  pass.backoff_in_force = st.backoff_until > clock_->steady_s();
  return pass;
}

// 9. A held epoch is released once its byte lane caught up or it waited too long.
void RealEstimator::loop_release_held_epoch(MainLoopState& st, const MainLoopPass& pass) {
  if (!pending_epoch_held()) return;
  const auto [outcome, released] = poll_step(clock_->monotonic_us(), &st.last_active);
  if (released) passive_capture_backoff(outcome, pass.setup.backoff_max_secs, &st.backoff_level, &st.backoff_until);
}

// 14. A requested deep calibration, else a due background calibration; true when
// one ran (the pass ends there).
bool RealEstimator::loop_deep_calibration(const MainLoopArgs& args, MainLoopState& st) {
  bool deep_cal = false;
  {
    std::lock_guard g(mutex_);
    deep_cal = deep_cal_requested_;
  }
  if (deep_cal) {
    if (!run_deep_calibration(args)) return false;
  } else if (!run_background_calibration(args.target)) {
    return false;
  }
  st.last_active = clock_->steady_s();
  return true;
}

// 15. TCP statistics: retransmissions add up across passes.
void RealEstimator::loop_read_tcp_statistics() {
  std::uint32_t out4 = 0, out6 = 0, re4 = 0, re6 = 0;
  if (read_tcp_segment_counters(&out4, &out6, &re4, &re6)) {
    if (tcp_stats_ok_) {
      tcp_retrans_total_ += static_cast<std::uint32_t>((re4 + re6) - (tcp_retrans_v4_ + tcp_retrans_v6_));
    }
    tcp_out_segs_v4_ = out4;
    tcp_out_segs_v6_ = out6;
    tcp_retrans_v4_ = re4;
    tcp_retrans_v6_ = re6;
    tcp_stats_ok_ = true;
  } else {
    tcp_stats_ok_ = false;
  }
}

// 17. The standard sampling step: one pass's wait, then the counters into rates.
// False when the estimator stopped during the wait.
bool RealEstimator::loop_sampling_step(const MainLoopArgs& args, const MainLoopState& st, MainLoopPass& pass) {
  {
    const double lower = std::min(pass.trigger.rx_Bps, pass.trigger.tx_Bps);
    pass.floor_Bps = std::max(std::min(kFloorMin_Bps, kFloorSlowShare * lower), kFloorTriggerShare * lower);
  }
  backoff_watch_.set_levels(pass.trigger.rx_Bps, pass.trigger.tx_Bps, pass.floor_Bps);
  transfer_runs_.set_triggers(pass.trigger.rx_Bps, pass.trigger.tx_Bps);
  passive_.fine_onset_on = pass.setup.fine_onset;
  if (pass.setup.fine_onset) return loop_fine_step(args, pass);
  if (priority_raised_) set_process_priority(false);
  if (passive_.fine_ring.live) clear_fine_ring();
  if (wait_for(kPass_s)) return false;
  const IfCounters counters = read_counters(args.ifindex);
  feed_counter_history(counters, clock_->monotonic_us());
  pass.now = clock_->steady_s();
  backoff_watch_.read(counters, pass.now);
  pass.step = sampler_.step(counters, pass.now, pass.trigger.rx_Bps, pass.trigger.tx_Bps, st.link_Bps);
  pass.trigger_Bps = pass.trigger.of(pass.step.tx_dir);
  if (pass.step.onset) {
    onset_gap_us_ = pass.step.onset_gap_us;
    onset_dir_ = pass.step.tx_dir ? 2 : 1;
    onset_unix_s_ = clock_->unix_s();
  }
  return true;
}

// 18-19. Live rates, the quiet re-arm of the back-off, and the rates the
// shared-line monitor reads.
void RealEstimator::loop_live_rates(MainLoopState& st, const MainLoopPass& pass) {
  const OrganicStep& step = pass.step;
  {
    std::lock_guard g(mutex_);
    sample_.last_rx = step.rx_Bps * kKbitPerByte;
    sample_.last_tx = step.tx_Bps * kKbitPerByte;
  }
  observe_organic(step.rx_Bps, step.tx_Bps, clock_->monotonic_us());
  held_rate_.step(step.rx_Bps, step.tx_Bps, pass.now);
  feed_usage_activity(step.rx_Bps, step.tx_Bps, clock_->monotonic_us());
  if (step.busier_Bps >= pass.floor_Bps) {
    st.last_above_floor = pass.now;
  } else if (pass.now - st.last_above_floor >= pass.setup.backoff_quiet_secs &&
             (st.backoff_level > 0 || st.backoff_until > 0)) {
    st.backoff_level = 0;
    st.backoff_until = 0;
    log("traffic quiet: passive capture re-armed");
  }
  above_trigger_ = step.above;
  live_rates_.rx_Bps = step.rx_Bps;
  live_rates_.tx_Bps = step.tx_Bps;
  live_rates_.trigger_Bps = std::min(pass.trigger.rx_Bps, pass.trigger.tx_Bps);
  live_rates_.quiet_floor_Bps = pass.floor_Bps;
  {
    const CommittedLine rx_line = committed_line(0);
    const CommittedLine tx_line = committed_line(1);
    live_rates_.line_rx_Bps = rx_line.set ? rx_line.value : 0.0;
    live_rates_.line_tx_Bps = tx_line.set ? tx_line.value : 0.0;
  }
  live_rates_.wireless = st.wireless;
  if (wan_meter_) {
    const auto wan = wan_meter_->rates_Bps();
    live_rates_.wan_valid = wan.has_value();
    live_rates_.wan_rx_Bps = wan ? wan->first : 0.0;
    live_rates_.wan_tx_Bps = wan ? wan->second : 0.0;
    publish_wan_byte_span();
  }
}

// A capture's polls into the interface's byte totals: the main loop does not
// read the counters while a capture runs.
void RealEstimator::feed_capture_bytes(const PacedPoll& poll, const IfCounters& base) {
  const std::int64_t offset_us = capture_start_ms_ * 1000 - capture_start_qpc_;
  std::vector<OwnByteStep> steps;
  steps.reserve(poll.rx.size() + poll.tx.size());
  std::size_t i = 0, j = 0;
  while (i < poll.rx.size() || j < poll.tx.size()) {
    const bool take_rx = j >= poll.tx.size() || (i < poll.rx.size() && poll.rx.t_us[i] <= poll.tx.t_us[j]);
    const std::int64_t t = take_rx ? poll.rx.t_us[i] : poll.tx.t_us[j];
    OwnByteStep s{(t + offset_us) / 1000, 0, 0};
    if (take_rx) {
      s.rx = poll.rx.octets[i++];
    } else {
      s.tx = poll.tx.octets[j++];
    }
    steps.push_back(s);
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> from;
  if (base.ok) from = std::make_pair(base.in_octets, base.out_octets);
  live_rates_.own_bytes.add_steps(steps, from);
}

// Own and WAN bytes between two of the meter's reads within the last few seconds.
void RealEstimator::publish_wan_byte_span() {
  WanByteSpan span;
  span.seconds = -1;  // nothing to compare until a span of both exists
  const auto reads = wan_meter_->read_span(kWanSpan_ms);
  if (reads && clock_->unix_ms() - reads->t1_ms <= kWanSpanFresh_ms)
    fill_own_and_wan_bytes(span, *reads, live_rates_.own_bytes, wan_meter_->poll_interval_s());
  std::lock_guard g(live_rates_.wan_span_mutex);
  live_rates_.wan_span = span;
}

// 19. The idle ping, every second while busy (and ping_active_secs after),
// else every ten; its newest answer goes into the live sample.
void RealEstimator::loop_ping_cadence(const MainLoopArgs& args, MainLoopState& st, const MainLoopPass& pass) {
  const bool busy = pass.step.above;
  double interval_s = kPingIdleInterval_s;
  if (busy) {
    st.last_busy = pass.now;
    interval_s = kPingBusyInterval_s;
  } else if (st.last_busy > 0 && pass.now - st.last_busy < pass.setup.ping_active_secs) {
    interval_s = kPingBusyInterval_s;
  }
  const auto newest = ping_log_.newest();
  if (!newest || clock_->unix_ms() - newest->unix_ms > static_cast<std::int64_t>(interval_s * 1000)) {
    idle_ping(args, busy);
  }
  if (const auto latest = ping_log_.newest(); latest && latest->rtt_ms > 0) {
    feed_usage_rtt(latest->unix_ms, latest->rtt_ms, busy);
    std::lock_guard g(mutex_);
    sample_.last_ping = latest->rtt_ms;
    sample_.last_ping_ts = latest->unix_ms;
    if (min_ping_ms_ <= 0 || min_ping_ms_ > latest->rtt_ms) {
      min_ping_ms_ = latest->rtt_ms;
      sample_.min_rtt = latest->rtt_ms;
      sample_.min_rtt_ts = latest->unix_ms;
    }
  }
}

// 19. The monitors' news: the shared-line verdict lines, the idle baseline,
// and the gateway WAN meter's lines.
void RealEstimator::loop_relay_monitors() {
  if (shared_line_) {
    const std::string status = shared_line_->status_text();
    if (!status.empty() && status != shared_status_last_) {
      shared_status_last_ = status;
      if (status.find("line shared") != std::string::npos || status.find("no longer shared") != std::string::npos) {
        log(trim_leading(status, "0123456789: "));
      }
    }
    if (const auto base = shared_line_->idle_baseline_ms(); base && *base > 0) {
      std::lock_guard g(mutex_);
      adapter_info_.icmp_idle_ms = *base;
    }
  }
  if (wan_meter_) {
    for (const auto& line : wan_meter_->take_log_lines()) {
      const std::string trimmed = trim_leading(line, " \t");
      log(trimmed.find_first_not_of(' ') == std::string::npos ? line : trimmed);
    }
  }
  relay_gateway_id();
}

// 20. Once a second: publication, the day header and the attachment check
// (a changed NIC or gateway restarts the start-up).
RealEstimator::LoopEnd RealEstimator::loop_once_a_second(const MainLoopArgs& args, MainLoopState& st,
                                                         const MainLoopPass& pass, const LineRecord& line) {
  const double now = pass.now;
  if (now - st.last_pub < kPublishPeriod_s) return LoopEnd::go_on;
  publish_stored_line(line);
  pump_shaper_status();
  publish_calibration_progress();
  log_saturation_guard(false);
  // Quiet over the last second: each direction at or below its own trigger.
  bool check_quiet = false;
  if (rate_check_t_ > 0 && now > rate_check_t_ && rx_octets_total_ >= rate_check_rx_total_ &&
      tx_octets_total_ >= rate_check_tx_total_) {
    const double span_s = now - rate_check_t_;
    const double rx_rate = static_cast<double>(rx_octets_total_ - rate_check_rx_total_) / span_s;
    const double tx_rate = static_cast<double>(tx_octets_total_ - rate_check_tx_total_) / span_s;
    check_quiet = rx_rate <= pass.trigger.rx_Bps && tx_rate <= pass.trigger.tx_Bps;
  }
  rate_check_rx_total_ = rx_octets_total_;
  rate_check_tx_total_ = tx_octets_total_;
  rate_check_t_ = now;
  drain_etw_events();
  link_props_json();
  refresh_line_busy_state(args.ifindex, now, check_quiet);
  update_rx_burst_button();  // republishes both press verdicts
  // Attachment check (read before the publication: no default route is no network).
  const int ifindex = args.ifindex;
  const LineIdentity fresh = identify_attachment(config_.iface != 0 ? ifindex : 0);
  note_network_presence(fresh);
  publish_sample(false, false);
  st.last_pub = now;
  if (trace_.day_header_due()) log_day_header();
  const LineIdentity& id = args.identity;
  // The link going away, and coming back, each say so once (the default route
  // has its lines above).
  const auto [carries, link_name] = link_state(ifindex);
  for (const std::string& change : st.attachment->update({carries, link_name})) log(change);
  if (fresh.ifindex > 0 && !fresh.gateway_ip.empty() &&
      (fresh.nic != id.nic || fresh.gateway_ip != id.gateway_ip ||
       (config_.iface == 0 && fresh.ifindex != id.ifindex))) {
    log("interface/line changed (nic " + id.nic + " -> " + fresh.nic + ", gateway " + id.gateway_ip + " -> " +
        fresh.gateway_ip + "); re-running startup for the new NIC/line");
    drop_pending_epoch("seat/line change");
    return LoopEnd::restart;
  }
  return LoopEnd::go_on;
}

// With no default route there is nothing to measure: the sample says so (the
// rates then read 0 for that reason) and the trace says when it went and came back.
void RealEstimator::note_network_presence(const LineIdentity& id) {
  const bool none = id.gateway_ip.empty();
  bool was = false;
  {
    std::lock_guard g(mutex_);
    was = sample_.no_network;
    sample_.no_network = none;
  }
  if (none != was) log(none ? "no network: no default route" : "network back: default route via " + id.gateway_ip);
}

void RealEstimator::watch_path_when_due() {
  const std::int64_t t_us = clock_->monotonic_us();
  if (path_looked_us_ < 0 || t_us - path_looked_us_ >= kPathLookSpacing_us || t_us < path_looked_us_) watch_path();
}

void RealEstimator::watch_path() {
  const std::int64_t t_us = clock_->monotonic_us();
  const std::int64_t last_look_us = path_looked_us_;
  path_looked_us_ = t_us;
  if (ifindex_ > 0) {
    const bool carries = link_state(ifindex_).first;
    const int asked = config_.iface != 0 ? ifindex_ : 0;
    // The routing table as it is: identify_attachment could wait a second for ARP.
    const LineIdentity now = !carries        ? watched_identity_
                             : deps_.identify ? deps_.identify(asked)
                                              : identify_route(static_cast<std::uint32_t>(asked));
    // A cut that began and ended between two looks (a loop held up by a busy
    // machine) shows only in the kernel's announcements since the last look:
    // it lasted, as far as anyone can tell, from that look to this one.
    if (!deps_.identify && !route_events_opened_) {
      route_events_opened_ = true;
      route_events_ = os::RouteEvents::open();
    }
    const PathCut cut = attachment_cut(watched_identity_, now, carries, config_.iface != 0);
    if (route_events_) {
      const os::RouteEventsSeen seen = route_events_->drain(ifindex_);
      const PathCut announced = seen.link_down    ? PathCut::link_down
                                : seen.route_gone ? PathCut::route_gone
                                                  : PathCut::none;
      if (announced != PathCut::none && last_look_us >= 0 && last_look_us < t_us &&
          path_watch_.cut_now() == PathCut::none) {
        path_watch_.see_attachment(last_look_us, announced);
        if (cut == PathCut::none) {
          char buf[160];
          std::snprintf(buf, sizeof buf, "path watch: the kernel announced %s between two looks %.2f s apart",
                        announced == PathCut::link_down ? "the link's loss" : "the default route's loss",
                        static_cast<double>(t_us - last_look_us) * 1e-6);
          log(buf);
        }
      }
    }
    path_watch_.see_attachment(t_us, cut);
  }
  // The transfer's own connections, only while a transfer ran of late: an
  // idle line has none to stall, and the dump is too dear for every look.
  const bool spaced = sockets_looked_us_ < 0 || t_us - sockets_looked_us_ >= kSocketLookSpacing_us ||
                      t_us < sockets_looked_us_;
  if (!spaced || !(transfer_ran_within(t_us, PathWatch::kCarryMemory_us) || sent_tally_.is_open())) return;
  sockets_looked_us_ = t_us;
  const std::optional<std::vector<os::TcpSocketRow>> rows =
      deps_.tcp_sockets ? deps_.tcp_sockets() : tcp_socket_table();
  if (!rows) return;
  path_watch_.see_sockets(t_us, *rows);
  sent_tally_.see_sockets(t_us, *rows);
}

bool RealEstimator::transfer_ran_within(std::int64_t t_us, std::int64_t span_us) const {
  for (const int dir : {0, 1}) {
    const std::optional<std::int64_t> above_us = transfer_runs_.last_above_us(dir);
    if (above_us && t_us - *above_us <= span_us) return true;
  }
  return false;
}

// 21. A restart request (history cleared) re-runs the start-up.
RealEstimator::LoopEnd RealEstimator::loop_restart_request() {
  bool restart = false;
  std::string reason;
  {
    std::lock_guard g(mutex_);
    restart = restart_requested_;
    restart_requested_ = false;
    reason = std::move(restart_reason_);
    restart_reason_.clear();
  }
  if (!restart) return LoopEnd::go_on;
  log(reason.empty() ? kHistoryClearedReason : reason);
  drop_pending_epoch("history cleared");
  return LoopEnd::restart;
}

// 22. An organic burst is captured unless the back-off is in force for its
// direction, or it is the transfer a held epoch waits for (either keeps its onset).
// A new transfer after a quiet spell ends the back-off: the pause was set for
// the traffic before the quiet, and this one would otherwise go uncaptured.
RealEstimator::LoopEnd RealEstimator::loop_burst_capture(const MainLoopArgs& args, MainLoopState& st,
                                                         const MainLoopPass& pass) {
  bool in_force = pass.backoff_in_force && st.backoff_until > 0;
  if (in_force && backoff_watch_.new_transfer()) {
    st.backoff_until = 0;
    backoff_until_dir_ = {0, 0};
    in_force = false;
    char buf[kLineBufferBytes];
    std::snprintf(buf, sizeof buf, "new transfer after quiet (%.1fs above the trigger): passive capture re-armed",
                  backoff_watch_.run_s());
    log(buf);
  }
  if (!pass.step.burst) return LoopEnd::go_on;
  sampler_.clear_count();
  if (in_force && backoff_holds(pass.step.tx_dir)) {
    sampler_.keep_onset();
    return LoopEnd::go_on;
  }
  // A transfer whose captured epoch waits for its end is not captured again:
  // it is read once it ended (or the hold cap passed), whole or not. A
  // transfer the other way beside it is captured instead.
  bool tx = pass.step.tx_dir;
  const auto rate_of = [&](bool dir_tx) { return dir_tx ? pass.step.tx_Bps : pass.step.rx_Bps; };
  if (held_transfer_running(tx, rate_of(tx))) {
    const bool other = !tx;
    const bool other_runs = pass.trigger.of(other) > 0 && rate_of(other) >= pass.trigger.of(other);
    if (!other_runs || held_transfer_running(other, rate_of(other)) || (in_force && backoff_holds(other))) {
      sampler_.keep_onset();
      return LoopEnd::go_on;
    }
    tx = other;
  }
  for (;;) {
    bool handed_over = false;
    if (!capture_burst(args, tx, pass.hwm, &st.last_active, pass.setup.backoff_max_secs, &st.backoff_level,
                       &st.backoff_until, &handed_over)) {
      return LoopEnd::stop;
    }
    if (!handed_over) return LoopEnd::go_on;
    // The other direction took over within the capture: it is captured now,
    // unless its own pause holds it (then its onset is kept, as above).
    tx = !tx;
    if (backoff_holds(tx) || held_transfer_running(tx, 0.0)) {
      sampler_.keep_onset();
      return LoopEnd::go_on;
    }
    char buf[kLineBufferBytes];
    std::snprintf(buf, sizeof buf, "capture handed over to the %s %.2f s after the poll ended",
                  tx ? "upload" : "download",
                  static_cast<double>(clock_->monotonic_us() - capture_end_qpc_) / kUsPerS);
    log(buf);
  }
}

void RealEstimator::idle_ping(const MainLoopArgs& args, bool busy) {
  std::optional<double> rtt_ms;
  if (args.dp_ttl > 0) {
    std::unique_lock probe(probe_mutex_, std::try_to_lock);
    if (!probe.owns_lock()) return;  // a per-burst probe thread is measuring
    const int port = kUdpProbeBasePort + (probe_sequence_++ % kProbePortSpan);
    rtt_ms = udp_probe(args.target, args.dp_ttl, port, kUdpPingTimeout_s);
  } else if (echo_hop_usable_) {
    rtt_ms = echo(echo_hop_addr_, kIdlePingTtl, kIdlePingTimeout_ms, kIdlePingPayload_bytes);
  }
  if (rtt_ms) ping_log_.add(clock_->unix_ms(), *rtt_ms, busy);
}

}  // namespace lineest
