// The per-flow tick: once per evaluated epoch it keeps the capture session in
// step with the tier (start when the tier comes on, one attempt per period the
// tier stays on; stop when it goes), and while a session runs pulls what the
// capture gathered into the connection ledger and the byte lane, closes the
// byte window against the interface counters and reports the capture's health
// in one "etw flow:" line. Without the tier nothing here runs and the counter
// path is untouched.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <typeinfo>
#include <vector>

#include "lineest/decisions/contention_witness.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/decisions/wan_floor.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/flow_tick_members.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/netenv/offload_evidence.h"
#include "lineest/netenv/offload_state.h"
#include "lineest/probes/probe_primitives.h"
#include "lineest/os/sock_diag.h"
#include "lineest/passive/flow_line.h"

namespace lineest {
namespace {

constexpr std::uint32_t kFlowEventDrainLimit = 200000;  // one drain stays bounded after a long pause
constexpr std::int64_t kNsPerUs = 1000;                  // the capture clock counts nanoseconds
constexpr int kFlowSourcePerFlow = 1;
constexpr double kPerMille = 1000;
constexpr const char* kPersistFp = "persist_fp";
constexpr double kCaptureHistory_s = 360;        // the span check looks back about six minutes
constexpr std::size_t kCaptureHistoryMax = 1442;  // one sample per closed window, bounded

// The ledger and the byte lane as the WAN floor reads them.
class LedgerWanSource final : public WanFloorSource {
 public:
  explicit LedgerWanSource(FlowTickMembers& m) : m_(m) {}
  bool ledger_present() override { return m_.ledger != nullptr; }
  std::optional<std::uint64_t> wan_gateway_bytes(int d) override {
    if (!m_.ledger) return std::nullopt;
    return d == 0 ? m_.ledger->wan_gateway_rx() : m_.ledger->wan_gateway_tx();
  }
  std::optional<std::uint64_t> wan_other_bytes(int d) override {
    if (!m_.ledger) return std::nullopt;
    return d == 0 ? m_.ledger->wan_other_rx() : m_.ledger->wan_other_tx();
  }
  int byte_windows() override { return m_.lane.windows_closed(); }
  int window_span_ms() override { return std::max(0, m_.lane.window_ms()); }
  int carried_span_ms() override { return m_.lane.previous_lag_ms(); }
  int lane_payload_percent(int d) override { return m_.lane.payload_percent(m_.ledger.get(), d); }
  LaneTotals etw_lane_totals(int d) override {
    const ByteLaneTotals t = m_.lane.totals(m_.ledger.get(), d);
    LaneTotals out;
    out.ok = t.valid;
    out.flow_bytes = t.flow_bytes;
    out.octets = static_cast<double>(t.iface_octets);
    out.packets = static_cast<double>(t.iface_packets);
    out.payload = static_cast<double>(t.payload_estimate);
    return out;
  }

 private:
  FlowTickMembers& m_;
};

std::string tuple_key(const std::string& remote, std::uint16_t remote_port, std::uint16_t local_port) {
  return remote + "|" + std::to_string(remote_port) + "|" + std::to_string(local_port);
}

// Owners of connections the capture saw without one: the start-up listing
// carries the socket's inode; a connection seen opening is looked up in the
// kernel's socket table by its ends. Connections that cannot be placed keep no owner.
void resolve_owners(std::vector<EtwFlowEvent>& events) {
  std::vector<std::uint64_t> inodes;
  bool need_table = false;
  for (const EtwFlowEvent& e : events) {
    if (e.pid || (e.kind != EtwFlowKind::rundown && e.kind != EtwFlowKind::connect)) continue;
    if (e.inode != 0) inodes.push_back(e.inode);
    else need_table = true;
  }
  std::map<std::string, std::uint64_t> by_tuple;
  if (need_table) {
    for (const int family : {AF_INET, AF_INET6}) {
      const auto rows = os::dump_tcp_sockets(family, ~0u);
      if (!rows.ok()) continue;
      for (const os::TcpSocketRow& r : rows.value) {
        if (r.inode != 0) by_tuple[tuple_key(r.remote.to_string(), r.remote_port, r.local_port)] = r.inode;
      }
    }
    // Only the sockets of the connections asked about are looked for.
    for (const EtwFlowEvent& e : events) {
      if (e.pid || e.inode != 0 || (e.kind != EtwFlowKind::rundown && e.kind != EtwFlowKind::connect)) continue;
      const auto it = by_tuple.find(tuple_key(e.remote.addr, e.remote.port, e.local.port));
      if (it != by_tuple.end()) inodes.push_back(it->second);
    }
  }
  if (inodes.empty()) return;
  const std::map<std::uint64_t, std::uint32_t> owners = os::socket_owners(inodes);
  for (EtwFlowEvent& e : events) {
    if (e.pid || (e.kind != EtwFlowKind::rundown && e.kind != EtwFlowKind::connect)) continue;
    std::uint64_t inode = e.inode;
    if (inode == 0) {
      const auto it = by_tuple.find(tuple_key(e.remote.addr, e.remote.port, e.local.port));
      if (it != by_tuple.end()) inode = it->second;
    }
    const auto owner = owners.find(inode);
    if (owner != owners.end()) e.pid = owner->second;
  }
}

}  // namespace

void FlowTickMembersDeleter::operator()(FlowTickMembers* members) const { delete members; }

FlowTickMembers& RealEstimator::flow_tick() {
  if (!flow_tick_) {
    flow_tick_.reset(new FlowTickMembers());
    FlowTickMembers& m = *flow_tick_;
    // The WAN floor reads the ledger and the lane; the raise gate the epoch's
    // flow source (where tests installed their own, those stay).
    DecisionGuardState& g = guard_state();
    if (g.wan_source && typeid(*g.wan_source) == typeid(WanFloorSource))
      g.wan_source = std::make_unique<LedgerWanSource>(m);
    RaiseGateHooks& raise = g.hooks.raise;
    if (!raise.flow_source)
      raise.flow_source = [&m] { return m.epoch_source == "etw_per_flow" ? kFlowSourcePerFlow : 0; };
  }
  return *flow_tick_;
}

std::int64_t RealEstimator::lane_time_us() {
  if (!flow_tick_ || !flow_tick_->running) return 0;
  const EtwCaptureStatus s = EtwFlowCapture::status(etw_capture_);
  return s.last_event_time > 0 ? s.last_event_time / kNsPerUs : 0;
}

void RealEstimator::run_etw_flow_tick(std::int64_t epoch_end_us) {
  FlowTickMembers& m = flow_tick();
  {
    std::lock_guard g(mutex_);
    m.epoch_tier = etw_tier_;
    m.epoch_source = flow_source_;
  }
  etw_flow_tick(epoch_end_us);
}

void RealEstimator::drain_etw_events() {
  if (!flow_tick_ || !flow_tick_->running || !flow_tick_->ledger) return;
  FlowTickMembers& m = *flow_tick_;
  std::vector<EtwFlowEvent> events;
  EtwFlowCapture::drain_flow_events(etw_capture_, [&](const EtwFlowEvent& e) { events.push_back(e); },
                                    kFlowEventDrainLimit);
  resolve_owners(events);
  for (const EtwFlowEvent& e : events) {
    m.ledger->on_flow_event(e);
    record_flow_event(e, m.ledger.get());
  }
  EtwFlowCapture::drain_udp_samples(etw_capture_, [&](const EtwUdpSample& s) {
    m.ledger->on_udp_sample(s);
    record_udp_sample(s, m.ledger.get());
  });
  m.ledger->advance_clock();
}

bool RealEstimator::flow_tier_seeded() const { return flow_tick_ && flow_tick_->status.is_seeded(); }

void RealEstimator::degrade_to_counters() {
  FlowTickMembers& m = flow_tick();
  if (m.status.is_seeded()) return;
  std::string old;
  {
    std::lock_guard g(mutex_);
    old = flow_source_;
    flow_source_ = "counters";
  }
  m.epoch_source = "counters";
  if (old == "counters") return;
  log(std::string("etw flow: degraded to counters (") + etw_capture_state_name(m.status.state) +
      ", cpu=" + std::to_string(static_cast<std::int64_t>(m.status.consumer_cpu * kPerMille)) +
      " per mille of one core) — LAN veto on the counter path, unchanged");
  notify_caps_changed();
}

void RealEstimator::lane_step(std::int64_t t) {
  FlowTickMembers& m = flow_tick();
  degrade_to_counters();
  // Byte entries into the ledger, the drain's sums into the lane.
  std::uint64_t entries = 0;
  const ByteDrainTotals sums = EtwFlowCapture::drain_byte_entries(etw_capture_, [&](const EtwByteEntry& e) {
    if (m.ledger) m.ledger->on_byte_entry(e.tcb, e, false);
    ++entries;
  });
  m.lane.add_drain({sums.rcv_nxt, sums.snd_max, sums.snd_una, sums.seq_no}, entries);
  LaneStepInputs in;
  in.t = t;
  in.last_event_time = m.status.last_event_time;
  in.ticks_hz = EtwFlowCapture::qpc_frequency(etw_capture_);
  const CounterTotals totals = passive_.counter_fold.totals();
  in.counter_totals = {totals.rx_octets, totals.tx_octets, totals.rx_pkts, totals.tx_pkts};
  // A failed counter poll (the history marks it) leaves the window without an interface baseline.
  if (passive_.lane_baseline_stale) {
    m.lane.mark_baseline_stale();
    passive_.lane_baseline_stale = false;
  }
  in.last_counters_valid = true;
  in.events_lost = m.status.events_lost;
  in.drops = m.status.flow_event_drops + m.status.udp_sample_drops;
  in.keyword_switches = static_cast<std::uint64_t>(std::max(0, m.status.keyword_switches));
  in.table_refusals = m.status.table_refusals;
  // The stored offload rows speak for the adapter only once this run's query
  // has read both UDP offloads; until then their codes stay undetermined.
  if (udp_offload_known_) {
    const NicOffloads& offloads = store_.nic_record(store_.cur_nic).coalescing.offloads;
    if (!offloads.uro.st.empty()) in.rx_code = offload_state_code(offloads.uro);
    if (!offloads.uso.st.empty()) in.tx_code = offload_state_code(offloads.uso);
  }
  const bool closed = m.lane.step(in, m.ledger.get());
  if (closed && m.ledger) {
    const auto samples = static_cast<std::uint64_t>(std::max(0, m.ledger->srtt_samples));
    note_etw_srtt(samples << 32 | m.ledger->srtt_min, m.ledger->srtt_flows);
  }
  const bool per_flow = m.status.is_seeded() && closed;
  std::string old;
  {
    std::lock_guard g(mutex_);
    old = flow_source_;
    flow_source_ = per_flow ? "etw_per_flow" : "counters";
  }
  m.epoch_source = per_flow ? "etw_per_flow" : "counters";
  if (old != m.epoch_source) notify_caps_changed();
}

void RealEstimator::notify_caps_changed() {
  // The callbacks are set before the estimator thread starts.
  if (callbacks_.on_caps_changed) callbacks_.on_caps_changed();
}

void RealEstimator::reset_byte_lanes() {
  FlowTickMembers& m = flow_tick();
  if (m.running) EtwFlowCapture::reset_icmp_witness(etw_capture_);
  m.lane.reset(m.ledger.get(), m.status.table_refusals);
  m.window_limiter = {};
  m.witness.reset();
  m.coverage_windows_seen = 0;
  m.history_windows_seen = 0;
  m.srtt_noted = false;
  passive_.etw_srtt_report = 0;
  passive_.etw_srtt_flows = 0;
  close_offload_window();
  // The next window starts without an interface baseline and the capture
  // windows start afresh. The counter totals themselves run on: they are the
  // usage recorder's mended totals, and a restart from zero would read as traffic.
  passive_.lane_baseline_stale = true;
  throughput_windows_.clear_history();
  capture_start_qpc_ = 0;
  // What the capture history fed: the raise vetoes it counted, the occupancy it
  // gave and the windows the WAN-floor check has seen.
  passive_.capture_history.clear();
  {
    DecisionGuardState& g = guard_state();
    g.lan_span_vetoes = {0, 0};
    g.lan_phi_vetoes = {0, 0};
    g.wan_floor_assessed_windows = 0;
    EpochEvaluationState& st = epoch_state();
    st.medium_duplex = 0;
    st.medium_util = MediumUtilisation{};
    st.medium_util_seen = false;
  }
  drop_pending_epoch("byte-lane reset");
}

void RealEstimator::etw_flow_tick(std::int64_t epoch_end_us) {
  FlowTickMembers& m = flow_tick();
  const bool tier_on = m.epoch_tier == "on";
  // A session the start-up stopped or moved to another interface ends the ledger of the old one.
  if (m.running && etw_capture_if_ != m.ledger_if) {
    m.running = false;
    m.ledger.reset();
    m.last_key.clear();
    reset_byte_lanes();
  }
  // Keeping the session: the start-up may have started it already; otherwise one attempt.
  if (tier_on && !m.running && !m.failed && m.enabled) {
    std::string ifname;
    {
      std::lock_guard g(mutex_);
      ifname = adapter_info_.interface;
    }
    if (etw_capture_if_.empty() && !ifname.empty()) {
      EtwFlowCapture::set_interface(etw_capture_, ifname);
      if (EtwFlowCapture::start(etw_capture_)) etw_capture_if_ = ifname;
    }
    m.running = !etw_capture_if_.empty();
    if (!m.running) {
      m.failed = true;
      const EtwCaptureStatus s = EtwFlowCapture::status(etw_capture_);
      log("etw flow: failed err=" + std::to_string(static_cast<std::uint32_t>(s.error)) + "@" +
          (s.failed_step ? *s.failed_step : std::string("?")) + " — not retried this session (counter path unchanged)");
    } else if (!m.ledger) {
      m.ledger_if = etw_capture_if_;
      m.ledger = make_connection_ledger(static_cast<std::uint32_t>(getpid()), &epoch_state().route_answers,
                                        EtwFlowCapture::qpc_frequency(etw_capture_));
    }
  }
  if (!tier_on && (m.running || m.failed)) {
    close_offload_window();
    EtwFlowCapture::stop(etw_capture_);
    if (!etw_capture_if_.empty()) log("etw capture: stopped on " + etw_capture_if_);
    etw_capture_if_.clear();
    m.running = false;
    m.failed = false;
    m.ledger.reset();
    m.ledger_if.clear();
    m.last_key.clear();
    reset_byte_lanes();
    m.status = EtwCaptureStatus{};
    degrade_to_counters();
  }
  if (!m.running) {
    m.status = EtwCaptureStatus{};
    return;
  }

  // One tick of a running session.
  drain_etw_events();
  m.status = EtwFlowCapture::status(etw_capture_);
  const std::int64_t t = epoch_end_us > 0 ? epoch_end_us * kNsPerUs : capture_clock_now();
  lane_step(t);
  {
    const WindowLimits& w = m.lane.limits();
    const LimiterVerdict rx = rx_limiter_verdict(w.rcv_wnd_samples > 0, w.zero_windows > 0);
    m.window_limiter = {w.fresh && w.window_flows > 0, rx.limiter, rx.basis};
  }
  manage_capture_level(clock_->steady_s());
  {
    // The counter period: the warm-flight grid's when one was resolved, else the stored poll rate's.
    const BatchGrid& grid = rx_members().warm.seat_grid;
    const double poll_hz = stored_poll_rate();
    const double period_us = rx_members().warm.grid_established && grid.ok && grid.period_us > 0 ? grid.period_us
                             : poll_hz > 0                                                        ? 1e6 / poll_hz
                                                                                                  : 0.0;
    const std::string line = contention_step(m.witness, m.status, clock_->steady_s(), echo_requests_sent.load(),
                                             period_us, link_rate(1), interface_mtu(ifindex_));
    if (!line.empty()) log(line);
  }
  refresh_offload_state();
  EtwFlowCapture::drain_icmp_ring(etw_capture_);
  if (m.event1626 == -1) m.event1626 = probe_event_1626();
  if (m.lane.windows_closed() != m.coverage_windows_seen) {
    m.coverage_windows_seen = m.lane.windows_closed();
    for (int d = 0; d < 2; ++d) m.lane.note_coverage(d, m.lane.byte_coverage(m.ledger.get(), d));
    m.lane.classify_contamination(m.ledger.get());
  }

  // The line and its change key.
  FlowLineInputs in;
  in.status = &m.status;
  in.ledger = m.ledger.get();
  in.lane = &m.lane;
  in.ledger_census = &m.ledger_census;
  in.poll_census = &passive_.lan_census;
  in.retransmits = tcp_retrans_total_;
  in.tx_topups_suppressed = static_cast<std::int64_t>(tx_topups_suppressed());
  in.tx_remeasures = tx_remeasures_;
  {
    const DecisionGuardState& g = guard_state();
    for (int d = 0; d < 2; ++d) {
      in.span_vetoes[d] = static_cast<std::int64_t>(g.lan_span_vetoes[d]);
      in.occupancy_vetoes[d] = static_cast<std::int64_t>(g.lan_phi_vetoes[d]);
    }
    const EpochEvaluationState& st = epoch_state();
    in.occupancy = occupancy_text(st.medium_duplex, st.medium_util);
    in.duplex = duplex_name(st.medium_duplex);
    in.occupancy_estimated = st.medium_util_seen;
  }
  const DeferCounters& defer = epoch_state().defer;
  in.defer = {defer.stashed, defer.released_caught_up, defer.released_timed_out, defer.superseded, defer.dropped};
  in.srtt_noted = m.srtt_noted;
  in.event1626 = m.event1626;
  {
    const WindowLimits& w = m.lane.limits();
    const LimiterVerdict rx = rx_limiter_verdict(w.rcv_wnd_samples > 0, w.zero_windows > 0);
    const LimiterVerdict tx = tx_limiter_verdict(w.sender_limited, w.receiver_limited, w.congestion_limited);
    in.limiters = {limiter_name(rx.limiter), window_limit_name(rx.basis), limiter_name(tx.limiter),
                   window_limit_name(tx.basis)};
  }
  in.route_gateways = static_cast<int>(epoch_state().route_answers.gateways.size());
  in.route_failures = epoch_state().route_answers.unknowns;
  in.flow_source = m.epoch_source;
  const std::string line = etw_flow_line(in);
  const std::string key = epoch_diag_row(in);
  if (m.defer_line) {
    m.pending_line = line;
    m.pending_key = key;
    m.line_pending = true;
  } else if (key != m.last_key) {
    log(line);
    m.last_key = key;
  }
}

void RealEstimator::push_capture_history(double time_s) {
  FlowTickMembers& m = flow_tick();
  if (m.epoch_source != "etw_per_flow") return;
  if (m.lane.windows_closed() == m.history_windows_seen) return;
  m.history_windows_seen = m.lane.windows_closed();
  const auto [start, end] = m.lane.last_window();
  if (start <= 0 || end <= 0) return;
  LanCaptureSample sample;
  // The counter history counts monotonic microseconds; the lane the capture's nanoseconds.
  sample.start = start / kNsPerUs;
  sample.end = end / kNsPerUs;
  sample.end_s = time_s;
  if (passive_.lan_share.first.valid) sample.lan_rx = passive_.lan_share.first.lan_bytes;
  if (passive_.lan_share.second.valid) sample.lan_tx = passive_.lan_share.second.lan_bytes;
  auto& h = passive_.capture_history;
  h.push_back(sample);
  while (!h.empty() && (time_s - h.front().end_s > kCaptureHistory_s || h.size() > kCaptureHistoryMax)) h.pop_front();
}

void RealEstimator::refresh_offload_state() {
  FlowTickMembers& m = flow_tick();
  if (!m.ethtool_tried) {
    m.ethtool_tried = true;
    m.ethtool = os::EthtoolMonitor::open();
  }
  if (m.ethtool) {
    for (const int index : m.ethtool->take_feature_changes()) {
      if (index != ifindex_ && index != 0) continue;
      ++m.change_notes;
      m.features_due = true;
    }
  }
  if (m.features_due && ifindex_ > 0) {
    m.features_due = false;
    ++m.feature_reads;
    const auto read = os::read_nic_features(ifindex_);
    m.features = read.ok() ? std::optional<os::NicFeatureMap>(read.value) : std::nullopt;
  }
  OffloadSources in;
  in.features = m.features;
  in.monitor_open = m.ethtool != nullptr;
  in.feature_reads = m.feature_reads;
  in.change_notes = m.change_notes;
  in.ifindex = ifindex_;
  persist_etw_offload_state(offload_state_from_sources(in, clock_->unix_s()));
}

void RealEstimator::persist_etw_offload_state(const OffloadState& fresh) {
  if (store_.cur_nic.empty() || !OffloadState::present(fresh)) return;
  OffloadState& stored = store_.nic_record(store_.cur_nic).coalescing.offload_state;
  const std::string before = etw_offload_state_line(stored);
  stored = merge_etw_offload_state(stored, fresh);
  const std::string after = etw_offload_state_line(stored);
  if (after == before) return;
  log(after);
  persist(kPersistFp, 0, 0, 0, kLearnedStateTag);
}

void RealEstimator::publish_capture_snapshot(const LanPolicy& policy, std::int64_t rx_bytes, std::int64_t tx_bytes) {
  FlowTickMembers& m = flow_tick();
  PassiveMembers& p = passive_;
  const bool per_flow = m.epoch_source == "etw_per_flow" && m.ledger;
  if (per_flow) {
    m.ledger->lan_share_census(m.ledger_census, &policy);
    p.lan_census = m.ledger_census;
  }
  p.lan_share = {};
  const std::optional<std::uint64_t> totals[2] = {
      rx_bytes > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(rx_bytes)) : std::nullopt,
      tx_bytes > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(tx_bytes)) : std::nullopt};
  LanShare* shares[2] = {&p.lan_share.first, &p.lan_share.second};
  char* sources[2] = {&p.lan_source.first, &p.lan_source.second};
  for (int d = 0; d < 2; ++d) {
    LanShare& s = *shares[d];
    std::optional<std::uint64_t> lan = census_lan_bytes(p.lan_census, d);
    if (totals[d]) {
      s.total_bytes = *totals[d];
      s.total_valid = true;
    }
    char source = 'c';
    if (per_flow) source = complete_lan_bytes(lan, m.lane.verdict(m.ledger.get(), d), totals[d]);
    if (lan) {
      s.lan_bytes = *lan;
      s.valid = true;
    }
    *sources[d] = source;
  }
}

}  // namespace lineest
