// The passive side's adapters: the counter totals and their history ring, the
// LAN policy and census of each epoch with their trace lines, the foreign
// traffic check and the press gate's line-busy flags, the LAN noise floor, the
// poll calibration and the counter basis. The logic lives in lineest/passive/;
// these methods gather its inputs (settings under the main mutex, kernel
// tables, the store) and keep its results.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "lineest/decisions/bucket_verdicts.h"
#include "lineest/decisions/commit.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/flow_tick_members.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/netenv/nic_offloads.h"
#include "lineest/os/clock.h"
#include "lineest/os/nic_features.h"
#include "lineest/passive/counter_basis.h"
#include "lineest/passive/flow_line.h"
#include "lineest/passive/lan_floor.h"
#include "lineest/passive/poll_calibration.h"
#include "lineest/store/learned_state.h"

namespace lineest {
namespace {

constexpr double kForeignSample_s = 0.5;
constexpr double kBusyCensusEvery_s = 5;
constexpr double kBusyRecheckEvery_s = 60;
constexpr double kPollCostWindow_ms = 60;
constexpr std::size_t kPollCostSamples = 4096;
constexpr const char* kPersistFp = "persist_fp";

}  // namespace

bool lan_veto_active(std::string_view etw_tier, bool lan_veto_setting, std::string_view flow_source) {
  if (etw_tier == "on" && flow_source == "etw_per_flow") return true;
  return lan_veto_setting;
}

// ---- counter totals and history ----

void RealEstimator::feed_counter_history(const IfCounters& sample, std::int64_t qpc_us) {
  live_rates_.own_bytes.add(clock_->unix_ms(), sample.in_octets, sample.out_octets, sample.ok);
  PassiveMembers& p = passive_;
  if (!sample.ok) {
    feed_usage_counters(nullptr, qpc_us);
    p.counter_fold.add(sample, qpc_us);
    p.counter_history.clear();
    live_rate_window_.clear();
    p.lane_baseline_stale = true;
    throughput_windows_.clear_history();
    capture_start_qpc_ = 0;
    evidence_ref_used_us_ = 0;
    return;
  }
  const CounterFold fold = p.counter_fold.add(sample, qpc_us);
  if (fold.rebased) {
    log("counter history: interface counters went backwards; new base, nothing added");
    feed_usage_counter_reset(qpc_us);
  }
  feed_usage_counters(&p.counter_fold.totals(), qpc_us);
  rx_octets_total_ = p.counter_fold.totals().rx_octets;
  tx_octets_total_ = p.counter_fold.totals().tx_octets;
  p.counter_history.push(qpc_us, rx_octets_total_, tx_octets_total_);
  transfer_runs_.read(qpc_us, rx_octets_total_, tx_octets_total_);
  live_rate_window_.add(qpc_us, rx_octets_total_, tx_octets_total_);
  // A capture's start is handed to the windows once, so the gap of the capture
  // itself counts only up to its start.
  std::int64_t ref_us = -1;
  if (capture_start_qpc_ != 0 && capture_start_qpc_ != evidence_ref_used_us_) {
    ref_us = capture_start_qpc_;
    evidence_ref_used_us_ = capture_start_qpc_;
  }
  throughput_windows_.add_sample(qpc_us, rx_octets_total_, tx_octets_total_, ref_us);
}

bool RealEstimator::span_lan_share_allows(int kind, int direction, double t0_s, double t1_s) {
  SpanLanInput in;
  {
    std::lock_guard g(mutex_);
    in.per_flow = flow_source_ == "etw_per_flow";
  }
  in.samples = &passive_.capture_history;
  in.ring = &passive_.counter_history;
  in.ticks_per_s = 1e6;
  in.floor_kbit = {passive_.lan_floor_kbit[0], passive_.lan_floor_kbit[1]};
  return ::lineest::span_lan_share_allows(kind, direction, t0_s, t1_s, in);
}

// ---- LAN policy ----

LanPolicy RealEstimator::lan_policy_snapshot(int ifindex) {
  std::string ignore, veto;
  bool neighbour = false;
  {
    std::lock_guard g(mutex_);
    ignore = setup_.lan_ignore_list;
    veto = setup_.lan_veto_list;
    neighbour = setup_.lan_veto_neighbour;
  }
  LanPolicy policy;
  policy.ignore_rules = parse_lan_rule_list(ignore, nullptr, canonical_address_text);
  policy.veto_rules = parse_lan_rule_list(veto, nullptr, canonical_address_text);
  policy.neighbour_check = neighbour;
  PassiveMembers& p = passive_;
  if (ifindex >= 1 && ifindex != p.lan_policy_ifindex) {
    p.lan_policy_ifindex = ifindex;
    p.lan_adapter_addresses = adapter_addresses(static_cast<std::uint32_t>(ifindex));
  }
  if (p.lan_policy_ifindex >= 1) policy.adapter_addrs = p.lan_adapter_addresses;
  return policy;
}

int RealEstimator::count_lan_flows(int ifindex) {
  const LanPolicy policy = lan_policy_snapshot(ifindex);
  LanShareCensus census;
  // A census of its own with a fresh route-answer cache: between epochs the
  // hub's cache is not refreshed, and this count must not use up its budget.
  count_connections(census, static_cast<std::uint32_t>(getpid()), &policy);
  return census_complete(census) ? census.lan : -1;
}

void RealEstimator::note_capture_lan_flows(int ifindex) { passive_.capture_lan_flows = count_lan_flows(ifindex); }

LanShareCensus RealEstimator::capture_close_census() {
  const LanPolicy policy = lan_policy_snapshot(ifindex_);
  LanShareCensus census;
  EpochEvaluationState& st = epoch_state();
  st.route_answers.refresh();
  connection_census(census, static_cast<std::uint32_t>(getpid()), &policy, &st.route_answers);
  return census;
}

bool RealEstimator::lan_veto_active() {
  bool setting = false;
  std::string tier, source;
  {
    std::lock_guard g(mutex_);
    setting = setup_.lan_veto;
    tier = etw_tier_;
    source = flow_source_;
  }
  return ::lineest::lan_veto_active(tier, setting, source);
}

std::string RealEstimator::lan_veto_text() {
  return ::lineest::lan_veto_text(passive_.lan_share, passive_.lan_census.lan, passive_.lan_source);
}

void RealEstimator::trace_lan_policy_change() {
  std::string ignore, veto;
  bool neighbour = false;
  {
    std::lock_guard g(mutex_);
    ignore = setup_.lan_ignore_list;
    veto = setup_.lan_veto_list;
    neighbour = setup_.lan_veto_neighbour;
  }
  PassiveMembers& p = passive_;
  if (ignore == p.logged_ignore_list && veto == p.logged_veto_list) return;
  p.logged_ignore_list = ignore;
  p.logged_veto_list = veto;
  const LanPolicy policy = lan_policy_snapshot(p.lan_policy_ifindex);
  const LanPolicyLines lines = lan_policy_lines(ignore, veto, neighbour, policy.adapter_addrs.size());
  log(lines.policy);
  if (!lines.list.empty()) log(lines.list);
}

void RealEstimator::trace_lan_veto_change() {
  // The per-flow tier's "etw flow:" line held back by this epoch's tick gets the LAN veto text.
  FlowTickMembers& m = flow_tick();
  m.defer_line = false;
  if (m.line_pending) {
    m.line_pending = false;
    if (m.pending_key != m.last_key) {
      log(m.pending_line + " lanv=" + lan_veto_text());
      m.last_key = m.pending_key;
    }
  }
  // The byte windows closed since the last line, for a developer who asked for them.
  if (trace_lan_windows_ && m.lane.windows_closed() != last_traced_window_) {
    last_traced_window_ = m.lane.windows_closed();
    const int age_ms = lane_ms(m.lane.last_window().second, capture_clock_now(), kCaptureTicksPerSecond);
    log(lan_window_line(m.lane, age_ms, lan_veto_text()));
  }
}

void RealEstimator::trace_lan_flows(bool veto_active) {
  if (auto line = passive_.lan_flows_line.next(passive_.lan_census, veto_active, census_complete(passive_.lan_census)))
    log(*line);
}

void RealEstimator::trace_route_class() {
  if (auto line = passive_.route_class_line.next(passive_.lan_census)) log(*line);
}

// ---- foreign traffic and the press gate ----

bool RealEstimator::check_foreign_traffic(int ifindex, std::string* reason) {
  ForeignCheckInput in;
  in.trigger_Bps = capture_trigger_for(false);
  const bool veto = lan_veto_active();
  const int flows = veto ? count_lan_flows(ifindex) : 0;
  in.lan_flows = flows;
  const IfCounters a = read_counters(ifindex);
  const double t_a = clock_->steady_s();
  if (wait_for(kForeignSample_s)) {
    if (reason) reason->clear();
    return false;
  }
  const IfCounters b = read_counters(ifindex);
  in.rate_Bps = sampled_foreign_rate(a, b, clock_->steady_s() - t_a);
  in.confirmations = passive_.lan_idle_confirmations;
  const ForeignCheck out = foreign_traffic_verdict(in);
  if (out.by_rate) passive_.last_foreign_traffic_s = std::max(passive_.last_foreign_traffic_s, clock_->steady_s());
  // A census that failed says nothing about LAN flows: the count stays as it was.
  if (flows >= 0 || out.by_rate) passive_.lan_idle_confirmations = out.confirmations;
  if (reason) *reason = out.reason;
  return out.busy;
}

void RealEstimator::refresh_line_busy_state(int ifindex, double now_s, bool below_trigger) {
  PassiveMembers& p = passive_;
  const bool shared = shared_line_ && shared_line_->line_shared();
  const bool te = passive_dp_ttl_ > 0 && ifindex != 0;
  if (p.busy_census_s == 0 || now_s - p.busy_census_s >= kBusyCensusEvery_s) {
    p.busy_census_s = now_s;
    p.busy_lan_flows = lan_veto_active() ? count_lan_flows(ifindex) : 0;
  }
  bool lan_busy = !(p.busy_lan_flows <= 0 || p.lan_idle_confirmations == kLanIdleConfirmations);
  if (lan_busy && below_trigger && !shared && now_s - p.busy_recheck_s >= kBusyRecheckEvery_s) {
    p.busy_recheck_s = now_s;
    check_foreign_traffic(ifindex);
    if (p.lan_idle_confirmations >= kLanIdleConfirmations) lan_busy = false;
  }
  std::lock_guard g(mutex_);
  p.press_line_shared = shared;
  p.press_lan_busy = lan_busy;
  p.press_te_available = te;
}

std::array<bool, 3> RealEstimator::press_line_flags() {
  std::lock_guard g(mutex_);
  return {passive_.press_line_shared, passive_.press_lan_busy, passive_.press_te_available};
}

// ---- LAN noise floor ----

bool RealEstimator::refresh_link_speeds() {
  double rx = 0, tx = 0;
  const bool ok = interface_link(ifindex_, &rx, nullptr, nullptr, &tx);
  passive_.link_speed_Bps[0] = ok && rx > 0 ? rx : 0;
  passive_.link_speed_Bps[1] = ok && tx > 0 ? tx : 0;
  return ok;
}

void RealEstimator::update_lan_noise_floor(double seconds) {
  LanFloorInput in;
  {
    std::lock_guard g(mutex_);
    in.setting_kbit[0] = setup_.lan_ignore_below_rx_kbit;
    in.setting_kbit[1] = setup_.lan_ignore_below_tx_kbit;
  }
  for (int d = 0; d < 2; ++d) {
    const CommittedLine line = committed_line(d);
    in.line_Bps[d] = line.set ? line.value : 0.0;
    in.line_tier[d] = line.set ? commit_.tier(d) : 0;
    in.link_Bps[d] = passive_.link_speed_Bps[d];
  }
  in.seconds = seconds;
  const LanFloor f = lan_noise_floor(in);
  PassiveMembers& p = passive_;
  for (int d = 0; d < 2; ++d) {
    p.lan_floor_kbit[d] = f.kbit[d];
    (d == 0 ? p.lan_share.first : p.lan_share.second).floor_bytes = f.bytes[d];
    if (!p.lan_floor_warned[d] && f.warn[d]) {
      p.lan_floor_warned[d] = true;
      log(lan_floor_warning(d, in.setting_kbit[d], in.line_Bps[d]));
    }
  }
  if (f.key != p.lan_floor_key) {
    p.lan_floor_key = f.key;
    log(lan_floor_line(f, in.setting_kbit[0] != 0 || in.setting_kbit[1] != 0));
  }
}

// ---- the epoch's LAN step ----

void RealEstimator::install_passive_hooks() {
  epoch_state_->hooks.lan_step = [this](const CapturedEpoch& epoch, std::int64_t rx, std::int64_t tx) {
    passive_epoch_lan_step(epoch, rx, tx);
  };
  epoch_state_->hooks.lan_veto_active = [this] { return lan_veto_active(); };
  epoch_state_->hooks.lan_traces = [this](bool veto) {
    trace_lan_flows(veto);
    trace_route_class();
  };
  epoch_state_->hooks.newest_capture_interval = [this]() -> std::optional<CaptureInterval> {
    // Only the per-flow tier's byte windows say what others put on the medium.
    if (flow_tick().epoch_source != "etw_per_flow" || passive_.capture_history.empty()) return std::nullopt;
    const LanCaptureSample& s = passive_.capture_history.back();
    CaptureInterval c;
    c.start_us = s.start;
    c.end_us = s.end;
    c.rx_bytes = s.lan_rx;
    c.tx_bytes = s.lan_tx;
    c.rx_noise_floor_kbit = passive_.lan_floor_kbit[0];
    c.tx_noise_floor_kbit = passive_.lan_floor_kbit[1];
    return c;
  };
  // The raise gate's hooks, where none was installed before (tests script their own).
  RaiseGateHooks& raise = guard_state().hooks.raise;
  // A failed census is no evidence: it never vetoes.
  if (!raise.lan_flows) raise.lan_flows = [this] { return std::max(0, passive_.lan_census.lan); };
  if (!raise.lan_shares) raise.lan_shares = [this] { return passive_.lan_share; };
  if (!raise.counter_occupancy) {
    raise.counter_occupancy = [this](int kind, int direction, double t0, double t1) {
      return span_lan_share_allows(kind, direction, t0, t1);
    };
  }
}

void RealEstimator::passive_epoch_lan_step(const CapturedEpoch& epoch, std::int64_t rx_bytes, std::int64_t tx_bytes) {
  PassiveMembers& p = passive_;
  trace_lan_policy_change();
  const LanPolicy policy = lan_policy_snapshot(ifindex_);
  if (p.held_census) {
    // An epoch decided once its transfer ended: the census of its capture's close.
    p.lan_census = std::move(*p.held_census);
    p.held_census.reset();
  } else {
    connection_census(p.lan_census, static_cast<std::uint32_t>(getpid()), &policy, &epoch_state().route_answers);
  }
  // A LAN transfer that ended during the capture has left the connection table
  // by now; the count taken as the capture began still holds for this epoch.
  if (census_complete(p.lan_census) && p.capture_lan_flows > p.lan_census.lan) p.lan_census.lan = p.capture_lan_flows;
  p.capture_lan_flows = 0;
  // The per-flow tick; its "etw flow:" line waits for the LAN veto text below.
  flow_tick().defer_line = true;
  const EpochTiming* timing = epoch_state().current_timing;
  run_etw_flow_tick(timing != nullptr ? timing->end_qpc : 0);
  // The epoch's LAN shares: the census's LAN bytes, on the per-flow tier the
  // ledger's census completed by what the flows cannot explain. The counter
  // tier has no per-flow LAN bytes, so a watched direction vetoes on LAN flows alone.
  publish_capture_snapshot(policy, rx_bytes, tx_bytes);
  push_capture_history(timing != nullptr ? time_or_now(*timing, *clock_) : clock_->unix_s());
  const PollSeries& s = epoch.poll.rx.size() >= epoch.poll.tx.size() ? epoch.poll.rx : epoch.poll.tx;
  const double seconds = s.size() >= 2 ? static_cast<double>(s.t_us.back() - s.t_us.front()) / 1e6 : config_.burst;
  refresh_link_speeds();
  update_lan_noise_floor(seconds);
  // The rx decision's and the shared-line monitor's LAN flow count (a failed census is no evidence: 0).
  rx_members().lan_flows = std::max(0, p.lan_census.lan);
  if (shared_line_) shared_line_->set_lan_flows(std::max(0, p.lan_census.lan));
  trace_lan_veto_change();
}

// ---- organic feed ----

void RealEstimator::observe_organic(double rx_Bps, double tx_Bps, std::int64_t /*t_us*/) {
  const auto seat = store_.seat.find(seat_key(store_.cur_nic, store_.cur_line));
  const double rx_ref = seat != store_.seat.end() ? seat->second.rx_committed.bps : 0.0;
  const double tx_ref = seat != store_.seat.end() ? seat->second.tx_committed.bps : 0.0;
  passive_.organic_obs.observe(clock_->unix_s(), rx_Bps, tx_Bps, rx_ref, tx_ref);
  // The usage recorder's activity record comes from the same pass (feed_usage_activity).
}

// ---- poll calibration ----

void RealEstimator::trace_poll_pace(const PacedPoll& poll) {
  if (!(poll.period_us > 0)) return;
  const std::string text = poll_pace_text(poll.timer, poll.period_us, poll.median_gap_us);
  if (text == passive_.poll_pace_line) return;
  passive_.poll_pace_line = text;
  log(text);
}

void RealEstimator::calibrate_poll(const PacedPoll& poll, int direction, bool from_probe_read) {
  if (store_.cur_nic.empty()) return;
  NicRecord& nic = store_.nic_record(store_.cur_nic);
  const PollCalStep step =
      calibrate_poll_step(poll, direction, from_probe_read, nic.poll_cal, clock_->unix_s(), config_.base_poll_hz);
  if (step.adopted) {
    nic.poll_cal = step.cal;
    persist(kPersistFp, 0, 0, 0, 0);
  }
  if (!step.line.empty()) log(step.line);
}

double RealEstimator::stored_poll_rate() {
  PollCal cal;
  if (!store_.cur_nic.empty()) cal = store_.nic_record(store_.cur_nic).poll_cal;
  return active_poll_hz(fresh_poll_cadence(cal, clock_->unix_s()), cal.call_cost_us, config_.base_poll_hz);
}

void RealEstimator::measure_poll_cost(int ifindex) {
  if (config_.no_probes || ifindex <= 0 || store_.cur_nic.empty()) return;
  std::vector<double> samples;
  samples.reserve(kPollCostSamples);
  const std::int64_t end = qpc_now_us() + static_cast<std::int64_t>(kPollCostWindow_ms * 1000);
  while (qpc_now_us() < end && samples.size() < kPollCostSamples) {
    const auto t0 = std::chrono::steady_clock::now();
    const IfCounters c = read_counters(ifindex);
    const auto t1 = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    if (c.ok && us >= 0) samples.push_back(us);
  }
  NicRecord& nic = store_.nic_record(store_.cur_nic);
  nic.poll_cal.call_cost_us = min_positive(nic.poll_cal.call_cost_us, median_of_costs(std::move(samples)));
  persist(kPersistFp, 0, 0, 0, 0);
  char buf[120];
  std::snprintf(buf, sizeof buf, "poll cal: counter read ~%.1f us -> active poll %.0f Hz", nic.poll_cal.call_cost_us,
                stored_poll_rate());
  log(buf);
}

// ---- NIC offloads (start-up) ----

void RealEstimator::persist_nic_offloads(const NicOffloads& fresh) {
  if (!NicOffloads::present(fresh)) return;
  udp_offload_known_ = offload_status_known(fresh.uro.st) && offload_status_known(fresh.uso.st);
  if (store_.cur_nic.empty()) return;
  NicOffloads& stored = store_.nic_record(store_.cur_nic).coalescing.offloads;
  std::string line;
  const std::function<std::string(const NicOffloads&)> line_of = nic_offload_line;
  if (!store_learned(stored, merge_nic_offloads(stored, fresh), line_of, &line)) return;
  if (!line.empty()) log(line);
  persist(kPersistFp, 0, 0, 0, kLearnedStateTag);
}

void RealEstimator::update_rx_peak(double rate_Bps, const std::string& method, SeatFacts& record, double t) {
  const RxPeak before = record.rx_peak;
  record.rx_peak = append_recent_rate(before, rate_Bps, t, method);
  if (!rx_peak_changed(before, record.rx_peak)) return;
  epoch_state().rx_peak_ref_Bps = rx_peak_reference(store_.line_record(store_.cur_line));
  persist(kPersistFp, 0, 0, 0, kLearnedStateTag);
}

// ---- counter basis ----

bool RealEstimator::check_counter_basis(int direction, const PollSeries& series) {
  double ub = counter_wire_bound(interface_mtu(ifindex_));
  if (direction == 1 && !store_.cur_nic.empty()) {
    const std::optional<std::uint32_t> gso = os::read_gso_max_size(ifindex_);
    ub = send_counter_unit_bound(ub, store_.nic_record(store_.cur_nic).coalescing.offloads, gso.value_or(0));
  }
  const BppCheck check = bytes_per_packet_check(series.octets, series.pkts, ub);
  if (!check.exceeds) return false;
  mark_post_merge_counter(direction, check.average, check.largest, static_cast<long long>(check.packets), ub);
  return true;
}

void RealEstimator::mark_post_merge_counter(int direction, double avg_bpp, double max_step_bpp, long long pkts,
                                            double ub) {
  if (store_.cur_nic.empty()) return;
  BasisCert& cert = store_.nic_record(store_.cur_nic).coalescing.basis_cert;
  if (!record_post_merge(cert, direction, avg_bpp, ub, clock_->unix_s())) return;
  log(post_merge_line(direction, avg_bpp, ub, max_step_bpp, pkts));
  persist(kPersistFp, 0, 0, 0, 0);
}

}  // namespace lineest
