// The estimator's side of the upload decision: it gathers the epoch's inputs
// and the estimator's services (commit gate, raise gate, line store, settings,
// trace) for the pure tx decision, the historic floor, the demotions and the tx
// queue slope, and stores what they decided. Estimator thread only; the main
// mutex is taken for short reads and writes of shared state, never across a
// save, a trace line or a call into another component.
#include <cstdio>
#include <mutex>

#include "lineest/analysis/ack_clock_span.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/decisions/commit_store.h"
#include "lineest/decisions/onset_context.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/decisions/tx_decision.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/epoch_foreign.h"
#include "lineest/estimator/ranker_model_trace.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/os/clock.h"
#include "lineest/passive/counter_basis.h"
#include "lineest/passive/tx_queue_slope.h"
#include "lineest/store/ballpark_history.h"

namespace lineest {
namespace {

constexpr int kTx = 1;
constexpr int kTier3 = 3;
constexpr int kRaiseKindHistoricFloor = 1;
constexpr const char* kPersistFp = "persist_fp";
// The queue slope's seed goes to the persist point as a measured (1) tx value of tier 2.
constexpr const char* kPersistSlope = "tx.queue-slope";
constexpr int kSlopeTier = 2;
constexpr double kKbitPerBytePerS = 8.0 / 1000.0;
// A measured top-up at or above 1.05 x the tx link speed cannot be the line.
constexpr double kLinkCeilingFactor = 1.05;
// A download sends its acknowledgements up the line: one 66-byte frame for
// every two 1514-byte segments, 2.2 % of its bytes. Others downloading beside
// an upload whose acknowledgements would take more than 1 % of it hold the
// upload below the line by that much, which the router's tx count (98-102 %
// of our bytes alone) cannot show.
constexpr double kAckShareOfDownload = 66.0 / (2 * 1514.0);
constexpr double kAckShareOfUpload = 0.01;
// A sustained ACK-clock rate within this of the tx pick is the pick's rate: the
// poll lattice of the candidates' 4-sample windows is a step of up to ~15 %.
constexpr double kSustainedTolerance = 0.15;

}  // namespace

struct TxMembers {
  TxDecisionState decision;
  TxSlopeHistory slope;
};

void TxMembersDeleter::operator()(TxMembers* members) const { delete members; }

TxMembers& RealEstimator::tx_members() {
  if (!tx_members_) tx_members_.reset(new TxMembers());
  return *tx_members_;
}

std::uint64_t RealEstimator::tx_topups_suppressed() { return tx_members().decision.topup_suppressed; }

void RealEstimator::fill_onset_context(OnsetFunnel& funnel, int direction, double now) {
  ::lineest::fill_onset_context(funnel, passive_batch_period(direction == kTx), onset_gap_us_, onset_dir_,
                                onset_unix_s_, now);
}

TxLineHooks RealEstimator::tx_line_hooks(LineRecord& line, bool lan_veto_on) {
  TxLineHooks h;
  h.note = [this](const std::string& t) { note(t); };
  h.log = [this](const std::string& t) { log(t); };
  h.locked = [this](const std::function<void(LockedTxLine&)>& fn) {
    commit_.edit_locked(kTx, [&](CommittedLine& c, int& tier, CandidateHistory& stepdown) {
      LockedTxLine l{c, tier, stepdown, &current_seat_record(store_)};
      fn(l);
    });
  };
  h.lower = [this](double target, const std::function<bool(double, LockedTxLine&)>& fn) {
    return commit_.lower_locked(kTx, target, [&](double gated, CommittedLine& c, int& tier, CandidateHistory& stepdown) {
      LockedTxLine l{c, tier, stepdown, &current_seat_record(store_)};
      return fn(gated, l);
    });
  };
  h.mark_measured_commit = [this] { mark_measured_commit(kTx); };
  h.persist = [this] { persist(kPersistFp, 0, 0, 0, 0); };
  h.generation_current = [this] { return clear_generation_.load() == startup_generation_; };
  h.raise_veto = [this, lan_veto_on](double c) {
    return raise_veto(kRaiseKindHistoricFloor, kTx, c, rx_members().lan_flows, lan_veto_on, -1, -1, true);
  };
  h.raise_mark = [this, &line](double value, double now) -> std::optional<double> {
    // The mark is a number the line store keeps: it passes the reading gate.
    const std::optional<HighWater> mark = commit_.admit_mark(kTx, value, now);
    if (!mark) return std::nullopt;
    bool rose = false;
    raise_line_high_water(line, store_, kTx, *mark, rose, clear_generation_.load() == startup_generation_);
    if (!rose) return std::nullopt;
    return line.tx_hwm.bps;
  };
  return h;
}

void RealEstimator::tx_historic_floor(const PollSeries& tx, bool hwm_enabled, LineRecord& line, double now,
                                      bool lan_veto_on) {
  TxFloorInput in;
  in.tx = &tx;
  in.hwm_enabled = hwm_enabled;
  in.mtu = interface_mtu(ifindex_);
  in.tcp_segments = burst_tcp_out_segs_;
  in.cbs = line.tx_cbs;
  in.mark = line.tx_hwm;
  in.now_s = now;
  ::lineest::tx_historic_floor(in, tx_line_hooks(line, lan_veto_on));
}

bool RealEstimator::decide_tx(const EpochDecisionInput& e) {
  TxMembers& m = tx_members();
  const CapturedEpoch& epoch = *e.epoch;
  const MainLoopArgs& args = *e.args;
  const EpochTiming& timing = *e.timing;
  LineRecord& line = store_.line_record(store_.cur_line);
  const double now = e.now_s;
  const double hwm_max_age = args.hwm_fresh_s;

  // A send counter of offload super-packets counts one set of headers a
  // super-packet; the line (and its shaper) carries one a segment: the upload
  // is read in wire bytes, as the rx side's frames are.
  const PollSeries* tx_series = &epoch.poll.tx;
  std::int64_t tx_bytes = e.tx_bytes;
  double wire_per_counted = 1.0;
  PollSeries wire;
  const double mtu = interface_mtu(ifindex_);
  if (!e.counter_post_merge && counts_super_packets(epoch.poll.tx, mtu)) {
    wire = wire_basis_send_series(epoch.poll.tx, mtu);
    const std::int64_t counted = series_octets(epoch.poll.tx);
    const std::int64_t restored = series_octets(wire);
    tx_bytes += restored - counted;
    if (counted > 0) wire_per_counted = static_cast<double>(restored) / static_cast<double>(counted);
    tx_series = &wire;
    char buf[96];
    std::snprintf(buf, sizeof buf, "tx counter: offload super-packets -> wire bytes %+.1f %%",
                  counted > 0 ? 100.0 * static_cast<double>(restored - counted) / static_cast<double>(counted) : 0.0);
    note(buf);
  }

  // Every value this epoch gives passes the reading gate with its evidence;
  // the reading closes (and its latest goes out) when the decision is done.
  ReadingScope scope(*this, kTx, e);

  // The historic floor runs first for every upload epoch. It is a bound the
  // line must carry, so it keeps the counted bytes (at most the wire's).
  tx_historic_floor(epoch.poll.tx, e.hwm, line, now, e.lan_veto);

  TxDecisionInput in;
  in.rx = &epoch.poll.rx;
  in.tx = tx_series;
  in.tx_bytes = tx_bytes;
  in.now_s = now;
  // A held epoch is decided live, once its transfer ended (or the hold's cap
  // passed); a replayed record and a per-flow epoch the byte lane held keep
  // their capture's clock and never top up.
  const bool held_transfer = held_evaluation_.transfer;
  in.replayed = timing.flag && !held_transfer;
  in.t_mono_s = timing.close_steady_s;
  in.organic_ended = held_transfer && !held_evaluation_.still_running;
  in.own_flood = timing.top_up != 0;
  in.tx_backlog = timing.verdict;
  in.backlog_excess_ms = timing.backlog_excess_ms;
  in.backlog_tail_ms = timing.backlog_tail_ms;
  // The RTT sampler read the same send counter: its bytes are counted bytes too.
  in.queue_drain_Bps = timing.backlog_drain_Bps * wire_per_counted;
  in.queue_drain_span_ms = timing.backlog_drain_span_ms;
  in.queue_drain_slowest_Bps = timing.backlog_drain_slowest_Bps * wire_per_counted;
  in.queue_emptied = timing.backlog_emptied;
  in.per_flow = timing.flag && !held_transfer;
  in.min_rtt_ms = e.min_rtt_ms;
  in.trigger_Bps = e.trigger_Bps;
  if (burst_tcp_out_segs_ > 0 && burst_tcp_resent_segs_ >= 0) {
    in.resent_segments = burst_tcp_resent_segs_;
    in.resent_share = burst_tcp_resent_segs_ / burst_tcp_out_segs_;
  }
  in.rx_mask = e.rx_mask;
  in.rtt_tx_pairs = e.rtt_tx_pairs;
  in.ifindex = args.ifindex;
  in.gate_idle_ms = args.gate_idle_ms;
  in.gate_idle_mad_ms = args.gate_idle_mad_ms;
  in.gate_armed = args.gate_ok;
  in.sat_gate = config_.sat_gate;
  in.corroborate_commit = config_.corroborate_commit;
  in.idle_floor_known = args.seat_floor_known;
  in.idle_floor_ms = args.seat_floor_ms;
  in.hwm_enabled = e.hwm;
  in.hwm_max_age_s = hwm_max_age;
  in.hwm_fresh_Bps = seat_line_value_fresh(line, kTx, now, hwm_max_age);
  in.last_active = e.last_active;
  in.tx_conf = config_.tx_conf;
  in.sat_rtt_sigmas = config_.sat_rtt_sigmas;
  in.sat_rtt_min_infl_ms = config_.sat_rtt_min_infl_ms;
  in.c_rx = committed_line(0);
  in.ballpark_Bps = ballpark_from_history(line, now).value_or(0.0);
  in.ballpark_ceiling_Bps = ballpark_ceiling(line, now).value_or(0.0);
  in.speed_class = line.regime;
  in.lan_veto = e.lan_veto;
  in.lan_flows = rx_members().lan_flows;
  const WanForeignCheck wan_check =
      e.timing && e.epoch ? epoch_wan_meter_check(wan_meter_.get(), *tx_series, e.timing->start_ms,
                                                  capture_start_of(e.epoch->poll, e.timing->start_qpc,
                                                                   fine_preroll_n_),
                                                  kTx)
                          : WanForeignCheck{};
  if (wan_check.judged) log(wan_check_text(wan_check, kTx));
  // The router's download count beside ours: others downloading send their
  // acknowledgements up the line the upload filled.
  bool others_downloading = false;
  if (wan_check.judged && wan_check.ratio > 0 && !wan_check.foreign) {
    const WanForeignCheck rx_check =
        epoch_wan_meter_check(wan_meter_.get(), epoch.poll.rx, e.timing->start_ms,
                              capture_start_of(e.epoch->poll, e.timing->start_qpc, fine_preroll_n_), 0);
    const double others_rx_Bps =
        rx_check.judged && rx_check.ratio > 1 ? rx_check.counted_Bps * (1.0 - 1.0 / rx_check.ratio) : 0.0;
    const double own_tx_Bps = wan_check.counted_Bps / wan_check.ratio;
    if (others_rx_Bps * kAckShareOfDownload > kAckShareOfUpload * own_tx_Bps) {
      others_downloading = true;
      char buf[192];
      std::snprintf(buf, sizeof buf,
                    "gateway WAN meter: others downloaded ~%.1f Mbit/s beside the upload over %.1f s â "
                    "their acknowledgements shared the uplink",
                    others_rx_Bps * 8e-6, rx_check.span_s);
      log(buf);
    }
  }
  in.foreign_traffic = foreign_traffic_in_epoch(e.lan_veto) || wan_check.foreign || others_downloading;
  in.router_counted_own_only = wan_check.judged && !in.foreign_traffic;
  in.router_counted_Bps = wan_check.judged ? wan_check.counted_Bps : 0.0;
  scope.shared(in.foreign_traffic, in.router_counted_Bps);
  in.cbs = line.tx_cbs;
  in.link_tx_Bps = link_rate(kTx);
  in.pre_idle_us = onset_gap_us_;
  in.demotion.now_s = now;
  in.demotion.hwm_enabled = e.hwm;
  in.demotion.mark = line.tx_hwm;
  in.demotion.trigger_Bps = e.trigger_Bps;
  in.demotion.wan_tx = &line.wan_tx;
  in.demotion.nic_key = store_.cur_nic;

  const auto note_cb = [this](const std::string& t) { note(t); };
  TxDecisionHooks h;
  h.note = note_cb;
  h.log = [this](const std::string& t) { log(t); };
  h.ranker_pick = [this](const PollSeries& rx, const PollSeries& tx, double min_rtt, double reference,
                         TxRankerStats* stats) {
    trace_ranker_model_once(true, [this](std::string_view t) { log(t); });
    return tx_ranker_pick(rx, tx, min_rtt, reference, stats);
  };
  h.sustained_rate = [](const PollSeries& rx, const PollSeries& tx, double pick) {
    TxRankerStats scratch;
    scratch.sane = 1;
    return ack_clock_sustained_rate(tx_ack_series(rx, tx, &scratch), pick, kSustainedTolerance);
  };
  h.ack_segments = [mtu](const PollSeries& rx, const PollSeries& tx) {
    TxRankerStats scratch;
    scratch.sane = 1;
    return ack_segments_per_ack(tx_ack_series(rx, tx, &scratch), mtu);
  };
  h.sent_sustained_rate = [](const PollSeries& tx) { return sent_sustained_rate(tx); };
  // The counter-basis check of the epoch hub: a merging tx counter leaves the ranker out.
  h.counter_basis_flags = [post_merge = e.counter_post_merge](const PollSeries&) { return post_merge; };
  h.ack_clock_mode = [this](const std::function<void(std::string&)>& fn) {
    std::lock_guard g(mutex_);
    fn(epoch_state().tx_ack_clock_mode);
    adapter_info_.pkt_counters = epoch_state().tx_ack_clock_mode;
  };
  h.publish_candidate = [this](double v) { publish_candidate(false, v); };
  // An upload's carried rate is its queue's drain while the queue stood: certain.
  h.transfer_read = [&scope](double sent, double carried, bool paced) { scope.read(sent, carried, paced, true); };
  h.state_bound = [this](double v) { return commit_.state_bound(kTx, v); };
  h.commit = [&](double v, double conf, CommitSource src, int corroborated, double at) {
    return commit_line(kTx, v, conf, src, at, hwm_max_age, e.hwm, line, kTier3, corroborated, false, "", false);
  };
  h.commit_cluster = [&](double v, double conf, CommitSource src, double at) {
    return commit_line(kTx, v, conf, src, at, hwm_max_age, e.hwm, line, kTier3, 1, false, kClusterTag, false);
  };
  h.commit_measured = [&](const std::string& tag, double v, double at) {
    return commit_measured_tx(tag, v, at, hwm_max_age, e.hwm, line);
  };
  h.commit_lower_bound = [&](double v, double at) {
    return commit_lower_bound(kTx, v, at, hwm_max_age, e.hwm, line);
  };
  h.verdict_text = [this](CommitVerdict v) { return commit_verdict_text(kTx, v); };
  h.raise_hold_reason = [this](int kind, double v) { return raise_hold_reason(kind, kTx, v); };
  h.set_held_candidate = [this](double v) { commit_.set_held_candidate(kTx, v); };
  h.set_held_cluster = [this](double v) { commit_.set_held_candidate(kTx, v, true); };
  h.fused_pick = [&](double v, double weight, bool verified, double weight_floor, double acked, double at) {
    return commit_fused_pick(kTx, v, weight, at, hwm_max_age, e.hwm, line, note_cb, verified, weight_floor, acked,
                             rx_members().lan_flows, e.lan_veto);
  };
  h.epoch_time_s = [this, &timing] { return time_or_now(timing, *clock_); };
  h.onset.note = note_cb;
  h.onset.idle_gate_period_us = [this] { return onset_idle_gate_period(true); };
  h.onset.fill_context = [this, now](OnsetFunnel& f) { fill_onset_context(f, kTx, now); };
  // The top-up's engines, duty gate, consent and flags (estimator_topup.cpp).
  bind_tx_topup(h.topup, args, line);
  h.topup.link_speed_ceiling = [this] { return link_rate(kTx) * kLinkCeilingFactor; };
  h.line = tx_line_hooks(line, e.lan_veto);
  h.follow_reading = [this](double v) {
    const ReadingVerdict g = commit_.admit(kTx, Outlet::follow, v);
    return g.pass ? g.value_Bps : 0.0;
  };
  h.follow_down = [&](double target, const LineFollowVerdict& f) {
    return follow_line_down(kTx, target, f, now, line);
  };
  h.contest = [this](double reading) { contest_line(kTx, reading); };
  h.forget_picks = [this] { forget_fused_picks(kTx); };
  const bool decided = ::lineest::decide_tx(in, m.decision, h);
  seed_tx_queue_slope(timing.slope_seed_Bps, line);
  return decided;
}

// The queue slope's seed is what the line carried at least while the uplink
// queue stood: it passes the gate as a lower bound with the upload's own
// evidence (none from a disturbed upload, none above what it sent).
void RealEstimator::seed_tx_queue_slope(double rate_Bps, LineRecord& line) {
  if (rate_Bps <= 0) return;
  const ReadingVerdict g = commit_.admit(kTx, Outlet::lower_bound, rate_Bps, kSlopeTier);
  if (!g.pass) return;
  const double now = clock_->unix_s();
  line.line_est.emplace_back(g.value_Bps, now);
  persist(kPersistSlope, 1, g.value_Bps, kSlopeTier, 0);
  TxMembers& m = tx_members();
  std::lock_guard lock(mutex_);
  sample_.tx_slope = g.value_Bps * kKbitPerBytePerS;
  sample_.tx_slope_ts = clock_->unix_ms();
  sample_.tx_slope_lo = m.slope.low_Bps() * kKbitPerBytePerS;
  sample_.tx_slope_n = static_cast<int>(m.slope.rates_Bps.size());
}

void RealEstimator::line_moved(int direction, double from_Bps, double to_Bps, double now) {
  const int d = direction == 1 ? 1 : 0;
  if (d == kTx) {
    ballpark_history_follows(store_.line_record(store_.cur_line), to_Bps, now);
    commit_.forget_measure_history(kTx);
    TxDecisionState& tx = tx_members().decision;
    drop_before(tx.onsets_gated, now);
    drop_before(tx.onsets_diag, now);
  } else {
    RxDecisionState& rx = rx_members().rx;
    drop_before(rx.onsets_gated, now);
    drop_before(rx.onsets_diag, now);
    drop_before(rx.stepdown_history, now);
  }
  forget_fused_picks(d);
  log(std::string(d == kTx ? "tx" : "rx") + " line moved from " + format_mbit(from_Bps) + " to " +
      format_mbit(to_Bps) + ": what was read on the line before no longer speaks for it (" +
      (d == kTx ? "tx ballpark history, " : "") + "fused picks, onset clusters)");
}

void RealEstimator::estimate_tx_queue_slope(const std::vector<RttSamplerPoint>& points,
                                            const std::vector<std::vector<BacklogSample>>& later, bool probe_ran,
                                            bool is_tx,
                                            const std::string& skip_reason, int lan_flows, bool lan_veto,
                                            EpochTiming& timing) {
  TxSlopeInput in;
  in.samples.reserve(points.size());
  for (const RttSamplerPoint& p : points) in.samples.push_back({p.ms_since_first, p.rtt_ms, p.tx_octets_since_first});
  in.later = later;
  in.probe_ran = probe_ran;
  in.is_tx = is_tx;
  in.skip_reason = skip_reason;
  in.lan_flows = lan_flows;
  in.lan_veto = lan_veto;
  in.witness_segments = burst_tcp_out_segs_;
  const SeatRecord& seat = current_seat_record(store_);
  in.dp_base_med_ms = seat.dp_base_med;
  in.dp_base_mad_ms = seat.dp_base_mad;
  in.delivery_backed = claim_is_delivery_backed;
  TxMembers& m = tx_members();
  const TxSlopeOutcome out = ::lineest::estimate_tx_queue_slope(in, m.slope, [this](const std::string& t) { log(t); });
  timing.verdict = out.verdict;
  timing.backlog_excess_ms = out.excess_lo_ms;
  timing.backlog_tail_ms = out.tail_ms;
  timing.backlog_drain_Bps = out.drain_Bps;
  timing.backlog_drain_span_ms = out.drain_span_ms;
  timing.backlog_drain_slowest_Bps = out.slowest_drain_Bps;
  timing.backlog_emptied = out.emptied;
  if (out.seeded) timing.slope_seed_Bps = out.rate_Bps;
}

}  // namespace lineest
