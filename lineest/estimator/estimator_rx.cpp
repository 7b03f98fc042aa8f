// The estimator's side of the rx decision and of the steps it stands on: each
// method gathers the inputs from the estimator's state (settings, line store,
// committed lines, link facts, the epoch), calls the pure step and stores or
// traces its result. Estimator thread only; the main mutex is taken for short
// reads and writes of shared state, never across a save, a trace line or a
// call into another component.
#include <cstdio>
#include <mutex>

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/decisions/commit_store.h"
#include "lineest/decisions/evidence_gate.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/epoch_foreign.h"
#include "lineest/estimator/flow_tick_members.h"
#include "lineest/estimator/ranker_model_trace.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/os/clock.h"
#include "lineest/probes/paced_capture.h"
#include "lineest/store/learned_state.h"

namespace lineest {
namespace {

// Direction index of the download side; the upload is 1. The methods here that take a direction
// map 1 to tx and every other value to rx.
constexpr int kRx = 0;
constexpr int kTier3 = 3;
constexpr std::int64_t kPeakWindowUs = 1'000'000;
constexpr int kHealMin = 3;
constexpr double kHealDrop = 0.25;
constexpr double kHealTol = 0.15;
constexpr int kDemoteMin = 6;
constexpr double kDemoteSpanS = 1800.0;
constexpr double kDemoteGapS = 3600.0;
constexpr double kDemoteConfidence = 0.85;
constexpr std::int64_t kProbeLookbackMs = 30'000;
constexpr double kSliceSeconds = 1.5;
constexpr int kIfTypeEthernet = 6;
constexpr int kIfTypeIeee80211 = 71;
constexpr const char* kPersistFp = "persist_fp";

// A class outside these three, the empty one included, makes decide_rx mark the adapter's counter
// law as not valid.
bool known_law(const std::string& klass) {
  return klass == "byte_quantized" || klass == "timer_batched" || klass == "per_packet";
}

// Keeps the samples at or after since_ms, as pairs of time and RTT. Unix milliseconds stay far
// below 2^53, so the conversion to double loses nothing.
std::vector<std::pair<double, double>> probe_pairs(const std::deque<PingSample>& samples, std::int64_t since_ms) {
  std::vector<std::pair<double, double>> out;
  for (const PingSample& s : samples)
    if (s.unix_ms >= since_ms) out.emplace_back(static_cast<double>(s.unix_ms), s.rtt_ms);
  return out;
}

}  // namespace

// The delete stands here because rx_members.h gives this file the complete type.
void RxMembersDeleter::operator()(RxMembers* members) const { delete members; }

// The state is created on first use and then kept, so references taken by the methods below stay
// valid across their calls. Creation takes no lock and relies on the estimator thread being the
// only caller.
RxMembers& RealEstimator::rx_members() {
  if (!rx_members_) rx_members_.reset(new RxMembers());
  return *rx_members_;
}

// The initialiser is positional, so its order has to follow the fields of EpochLoopFacts. The
// meter flag and the path RTT are taken through their methods, so facts captured during a replay
// carry the replayed RTT rather than the live floor.
EpochLoopFacts RealEstimator::loop_facts() const {
  return EpochLoopFacts{onset_gap_us_,    onset_dir_,     onset_unix_s_,         fine_preroll_n_,
                        meter_watching(), path_rtt_ms(), burst_tcp_out_segs_, burst_tcp_resent_segs_};
}

// Counterpart of loop_facts for a replayed epoch. Most facts go back into the members they came
// from. The meter flag and path RTT go into separate replayed fields, so the live values are not
// overwritten.
void RealEstimator::set_loop_facts(const EpochLoopFacts& f) {
  onset_gap_us_ = f.pre_idle_gap_us;
  onset_dir_ = f.pre_idle_dir;
  onset_unix_s_ = f.pre_idle_unix_s;
  fine_preroll_n_ = f.preroll;
  replayed_meter_watched_ = f.meter_watched;
  replayed_path_rtt_ms_ = f.path_rtt_ms;
  burst_tcp_out_segs_ = f.sent_segments;
  burst_tcp_resent_segs_ = f.resent_segments;
}

// A replayed RTT wins while it is above 0. Setting loop facts with a path RTT of 0 therefore
// returns to the live passive floor.
double RealEstimator::path_rtt_ms() const {
  return replayed_path_rtt_ms_ > 0 ? replayed_path_rtt_ms_ : passive_.min_rtt_floor_ms;
}

// When the interface cannot be read, both link rates become 0, which raise_veto takes as unknown
// and skips its PHY proximity test. The wireless flag and the interface type keep their last
// values.
void RealEstimator::refresh_link_facts() {
  DecisionGuardState& g = guard_state();
  double rx = 0, tx = 0;
  bool wifi = false;
  int type = 0;
  if (interface_link(ifindex_, &rx, &wifi, &type, &tx)) {
    g.rx_link_Bps = rx;
    g.tx_link_Bps = tx;
    // Either sign is enough: the wireless flag from the query or interface type 71, the IEEE
    // 802.11 type.
    g.link_wireless = wifi || type == kIfTypeIeee80211;
    g.link_if_type = type;
  } else {
    g.rx_link_Bps = g.tx_link_Bps = 0;
  }
}

// Clears what the micro/macro fit, the guard counters and the burst bucket gathered. The self-heal
// history and the fused picks are not touched here; they are dropped by a change of clear
// generation, a demotion or forget_fused_picks.
void RealEstimator::reset_rx_run_state() {
  RxMembers& m = rx_members();
  reset_micro_macro(m.micro);
  m.sat.reset_counters();
  m.bucket = RxBucketState{};
}

// ---- link-model steps of the epoch ----

void RealEstimator::measure_buffer_depth(const CapturedEpoch& epoch, double now) {
  RxMembers& m = rx_members();
  DecisionGuardState& g = guard_state();
  const SeatRecord& seat = current_seat_record(store_);
  PassiveDepthInput in;
  in.seat_key = seat_key(store_.cur_nic, store_.cur_line);
  in.stored = &seat.buffer_depth;
  in.rx = &epoch.poll.rx;
  // The pre-roll count is also the index of the first poll that belongs to the epoch itself.
  // Clamping at 0 matters because a negative count cast to size_t would become a huge index.
  in.first_own = static_cast<std::size_t>(std::max<std::int64_t>(0, fine_preroll_n_));
  in.poll_period_us = epoch.poll.median_gap_us;
  in.link_rx_Bps = g.rx_link_Bps;
  in.now = now;
  // The closure captures this copy, so the interface that passed the check below is the one read
  // later, even if ifindex_ changes before the call.
  const int ifindex = ifindex_;
  if (!config_.no_probes && ifindex > 0 && !handover_waiting_)
    in.unpaced_read = [this, ifindex]() -> std::optional<PacedPoll> {
      // The run may have been stopped since the closure was built, and a paced read takes 1.5
      // seconds, so the state is checked again just before it starts.
      if (!is_running()) return std::nullopt;
      return deps_.paced_poll ? deps_.paced_poll(ifindex, kSliceSeconds, 0) : paced_counter_poll(ifindex, kSliceSeconds, 0);
    };
  const auto sink = [this](const std::string& t) { note(t); };
  // The step works on the guard state's copy of the depth. Without a new result the seat record is
  // neither merged nor saved.
  if (!measure_passive_depth(m.depth, g.buffer_depth, in, sink)) return;
  {
    // Other threads read the seat record under the main mutex.
    std::lock_guard lock(mutex_);
    merge(current_seat_record(store_).buffer_depth, g.buffer_depth);
  }
  // The save comes after the lock's scope has ended, so threads waiting for the seat record are
  // not held up by it.
  persist(kPersistFp, 0, 0, 0, 0);
}

// Collects the input for warm_flight_step, whose state lives in rx_members. Without probing
// permission, with no interface or during a handover, unpaced_read stays empty and the step has to
// do with the captured polls. An empty optional as result means there is no rate.
std::optional<ModerationRate> RealEstimator::warm_flight(const CapturedEpoch& epoch, bool rx_side) {
  RxMembers& m = rx_members();
  DecisionGuardState& g = guard_state();
  WarmFlightInput in;
  in.rx_side = rx_side;
  in.regime_rx = epoch_state().regime_rx;
  in.rx = &epoch.poll.rx;
  in.first_own = static_cast<std::size_t>(std::max<std::int64_t>(0, fine_preroll_n_));
  in.poll_period_us = epoch.poll.median_gap_us;
  in.wifi = g.link_wireless;
  if (g.link_wireless) {
    bool radio = false;
    const PollSeries& s = epoch.poll.rx;
    // An empty series has no front or back element to take a time span from; radio then stays
    // false.
    if (!s.t_us.empty())
      radio = g.wifi_events_cache.overlaps(s.t_us.front(), s.t_us.back(), clock_->monotonic_us(),
                                           WifiOverlapMargins{3'000'000, 8'000'000, 200'000});
    // One sign is enough to taint a wireless window: a current Wi-Fi veto, a drain seen by the
    // depth step, or a radio event overlapping the polls within the margins. On a wired link none
    // of them is consulted.
    in.wifi_tainted = wifi_veto_any(g.wifi_veto) || m.depth.drain_seen || radio;
  }
  in.onset_windows_seen = g.onset_windows_seen;
  const int ifindex = ifindex_;
  if (!config_.no_probes && ifindex > 0 && !handover_waiting_)
    in.unpaced_read = [this, ifindex]() -> std::optional<PacedPoll> {
      if (!is_running()) return std::nullopt;
      return deps_.paced_poll ? deps_.paced_poll(ifindex, kSliceSeconds, 0) : paced_counter_poll(ifindex, kSliceSeconds, 0);
    };
  return warm_flight_step(m.warm, in, [this](const std::string& t) { note(t); });
}

// The adapter's quantum, the idle period, the peak and the committed line are filled in only for
// an rx-dominant epoch. The step is called in other epochs too, with the input left at its
// defaults.
void RealEstimator::analyze_micro_macro(const PollSeries& rx, bool rx_dominant,
                                        const std::vector<std::uint8_t>& marks) {
  RxMembers& m = rx_members();
  MicroMacroInput in;
  if (rx_dominant) {
    const NicRecord& nic = store_.nic_record(store_.cur_nic);
    in.quantum_b = nic.nic_fp.byte_law.quantum_b;
    in.idle_period_us = onset_idle_gate_period(false);
    in.peak_Bps = epoch_state().rx_peak_ref_Bps;
    const CommittedLine c = committed_line(kRx);
    // Only a measured line serves as reference. A lower bound or ballpark, with a tier below 3,
    // leaves committed_Bps at its default.
    if (c.set && commit_.tier(kRx) == kTier3) in.committed_Bps = c.value;
  }
  ::lineest::analyze_micro_macro(m.micro, rx, rx_dominant, marks, in, [this](const std::string& t) { note(t); });
}

// Hands the burst step both the run's bucket state and the current line's record. The bucket state
// filled here is read later by the saturation guard, the historic floor and the onset context, so
// this step comes before the decision.
void RealEstimator::summarize_rx_bursts(const PollSeries& rx, bool rx_dominant,
                                        const std::vector<std::uint8_t>& marks) {
  ::lineest::summarize_rx_bursts(rx_members().bucket, store_.line_record(store_.cur_line), rx, rx_dominant, marks,
                                 [this](const std::string& t) { note(t); });
}

// ---- the saturation guard ----

DpRttInflation RealEstimator::rx_dprtt_certificate(const PollSeries& rx, bool is_download,
                                                   const std::function<void(const std::string&)>& cb) {
  // The certificate is kept in m.sat, where decide_rx later reads it as queue_rose. The guard
  // state reaches this method through its rx_dprtt_certificate hook.
  RxMembers& m = rx_members();
  DpRttCertInput in;
  in.rx = &rx;
  in.is_download = is_download;
  // The shared-line monitor's idle baseline is offered only when it is above 0. Otherwise the
  // input carries none, rather than a baseline of 0 that would make any RTT look inflated.
  if (shared_line_)
    if (const std::optional<double> base = shared_line_->idle_baseline_ms(); base && *base > 0)
      in.monitor_baseline = std::make_pair(*base, shared_line_->baseline_mad_ms());
  // The epoch's own end: a replayed epoch is judged on its own window.
  const EpochTiming* timing = epoch_state().current_timing;
  in.now_ms = timing ? end_ms_or_now(*timing, *clock_) : clock_->unix_ms();
  // Takes the probes of the 30 seconds before the window's end: for an end at 100,000 ms, those
  // from 70,000 ms on. The lower limit is applied here; probes after the end are not filtered out.
  in.probes = probe_pairs(ping_log_.samples(), in.now_ms - kProbeLookbackMs);
  // The leading :: is needed: inside the class the plain name finds this method, whose parameters
  // differ, and lookup stops before the free function.
  return ::lineest::rx_dprtt_certificate(m.sat, in, cb);
}

// Gathers what is known about the download and asks the pure guard about the candidate. The
// returned text goes back to raise_hold_reason, where it becomes the reason to hold, and an empty
// text lets the raise through. It is the last gate there, asked only after the warm-up and the
// raise veto have let the candidate pass.
std::string RealEstimator::rx_saturation_guard(int kind, double candidate) {
  RxMembers& m = rx_members();
  SaturationGuardInput in;
  {
    std::lock_guard lock(mutex_);
    in.enabled = setup_.rx_sat_guard;
  }
  in.enforce = config_.rx_sat_guard_enforce || kRxSatGuardEnforce;
  in.micro_macro = m.micro.fit;
  in.peak_ref_Bps = epoch_state().rx_peak_ref_Bps;
  const CommittedLine c = committed_line(kRx);
  // A committed value below tier 3 is not passed on, so the guard does not compare a candidate
  // with a mere bound as if it were a measured line.
  if (c.set && commit_.tier(kRx) == kTier3) in.committed_tier3_Bps = c.value;
  in.bursts = m.bucket.bursts.klass;
  // The window limiter's findings are used only while the flow tick runs; a stopped tick would
  // leave findings of an earlier transfer.
  if (flow_tick_ && flow_tick_->running) {
    const FlowTickMembers::WindowLimiter& w = flow_tick_->window_limiter;
    in.lane_valid = w.valid;
    in.limiter = w.limiter;
    in.window_limit = w.window_limit;
  }
  const EpochTiming* timing = epoch_state().current_timing;
  in.downlink_queue_stood = timing != nullptr && timing->downlink_queue_stood;
  // Kept apart from the returned reason: the reason answers the caller's raise, while would_hold
  // goes only into the evidence of the open reading.
  std::string would_hold;
  std::string reason = ::lineest::rx_saturation_guard(m.sat, kind, candidate, in,
                                                      [this](const std::string& t) { note(t); }, &would_hold);
  // A guard that would hold the value is the transfer's evidence: the reading
  // gate lets it out as a lower bound, never as measured.
  if (!would_hold.empty()) {
    // The kind of hold is recognised by its wording, so the guard's text has to keep containing
    // "sub-bucket" for the flag to be set.
    const bool bucket = would_hold.find("sub-bucket") != std::string::npos;
    commit_.update_reading(kRx, [&](ReadingEvidence& e) {
      // The first hold of a reading stays. A later candidate of the same transfer does not replace
      // its text or its bucket flag.
      if (!e.guard.empty()) return;
      e.guard = would_hold;
      e.guard_bucket = bucket;
    });
  }
  return reason;
}

// Reads the guard's counters and settings without changing them. The enforcing flag uses the same
// expression as rx_saturation_guard, so the two have to be edited together or the report will
// disagree with the behaviour.
nlohmann::json RealEstimator::saturation_guard_report() {
  const GuardCounters& c = rx_members().sat.counters;
  return {
      {"enforcing", config_.rx_sat_guard_enforce || kRxSatGuardEnforce},
      {"gate",
       {{"evals", c.evals},
        {"certified", c.certified},
        {"held_no_fingerprint", c.held_no_fingerprint},
        {"held_sub_bucket", c.held_sub_bucket},
        {"out_of_scope_off", c.off},
        {"out_of_scope_not_a_raise", c.not_a_raise},
        {"by_dprtt", c.dprtt},
        {"by_micro_macro", c.micro},
        {"by_both", c.both},
        {"held_max_bps", c.max_held},
        {"certified_max_bps", c.max_certified}}},
      {"micro_present_vs_size", {{"super_bucket", c.g2_super}, {"unknown", c.g2_unknown}, {"sub_bucket", c.g2_sub}}},
      {"epochs",
       {{"n", c.epochs},
        {"line_shaped", c.line_shaped},
        {"case4", c.case4},
        {"never_queued", c.never_queued},
        {"unresolved", c.unresolved},
        {"macro_only", c.macro_only},
        {"bursts_sub", c.bursts_sub},
        {"bursts_super", c.bursts_super},
        {"bursts_in_bracket", c.bursts_in_bracket},
        {"bursts_unknown", c.bursts_unknown}}},
      // Nothing reads case-4 rates: the rescue that would is off.
      {"case4_reads_bps", nlohmann::json::array()},
      {"peak_ref_bps", epoch_state().rx_peak_ref_Bps},
  };
}

void RealEstimator::reset_saturation_baseline() {
  // A baseline taken on another link or seat certifies nothing here.
  SaturationGuardState& s = rx_members().sat;
  s.idle_baseline_ms = 0;
  s.idle_mad_ms = 0;
  // Dropping the certificate also withdraws queue_rose from decide_rx until a new certificate has
  // been taken on this link.
  s.cert = {};
}

// The guard step picks the lines that are due from the steady clock and its own state, and this
// method writes them to the log. A steady clock keeps the schedule unaffected by changes of the
// wall clock.
void RealEstimator::log_saturation_guard(bool force) {
  const bool enforcing = config_.rx_sat_guard_enforce || kRxSatGuardEnforce;
  for (const std::string& line : saturation_guard_due_lines(rx_members().sat, clock_->steady_s(), force, enforcing))
    log(line);
}

// ---- evidence ----

void RealEstimator::harvest_evidence(std::int64_t epoch_end_qpc, double epoch_time_s, bool discard,
                                     bool lan_veto_on) {
  RxMembers& m = rx_members();
  // A replayed or delayed epoch is closed at its own end. Only when no end is given does the
  // current time stand in for it.
  const std::int64_t now_us = epoch_end_qpc > 0 ? epoch_end_qpc : clock_->monotonic_us();
  // Windows over which others (or LAN bytes) shared the line are no evidence of its capacity.
  const std::optional<LineShare>& share = epoch_state().share;
  for (int dir = 0; dir < 2; ++dir) {
    const bool shared = share && (share->foreign[dir] || share->lan_bytes[dir] || share->acks_held[dir]);
    // This first question is about the epoch as a whole, so the rate is 0 and the PHY proximity
    // test in raise_veto is skipped. The span of -1 skips the span test, and count is false so
    // that asking leaves the LAN veto counters alone.
    const bool vetoed = discard || shared ||
                        !raise_veto(kRaiseKindEvidence, dir, 0, m.lan_flows, lan_veto_on, -1, -1, false).clear;
    // Moving the watermark to the epoch's end keeps its windows out of the harvest below, so this
    // loop has to run first. Each direction has its own mark: a shared upload does not cost the
    // download its evidence.
    if (vetoed) throughput_windows_.raise_watermark(dir, now_us);
  }
  // The harvest works on a copy, because certification may take a while and other threads read the
  // seat record. The copy is written back under the mutex in one step, so a reader sees the
  // evidence either before or after the harvest.
  SeatEvidence working = current_seat_record(store_).evidence;
  EvidenceContext ctx;
  ctx.lan_flows = m.lan_flows;
  ctx.lan_veto_on = lan_veto_on;
  {
    std::lock_guard lock(mutex_);
    ctx.per_flow = flow_source_ == "etw_per_flow";
  }
  // Without a flow ledger the context keeps its default verdicts and ctx.ledger stays as
  // initialised, which tells the certification that there is no byte lane to consult.
  if (flow_tick_ && flow_tick_->ledger) {
    ctx.ledger = true;
    for (int d = 0; d < 2; ++d) {
      const WindowClassStats& w = flow_tick_->lane.window_class(d);
      ctx.byte_lane_verdict[d] = w.cls;
      ctx.byte_lane_arm[d] = w.reason;
    }
  }
  ctx.dp_base_min = current_seat_record(store_).dp_base_min;
  ctx.epoch_time_s = epoch_time_s;
  ctx.wifi = guard_state().link_wireless;
  EvidenceServices svc;
  // The same veto as above, asked again with each candidate's own rate. An epoch that passed as a
  // whole can still lose a candidate here, for instance one near the wireless link's PHY rate.
  svc.veto = [this, &m, lan_veto_on](int dir, double rate) {
    return raise_veto(kRaiseKindEvidence, dir, rate, m.lan_flows, lan_veto_on, -1, -1, false);
  };
  // Without a WAN meter the callback stays empty and the poll interval at its default, so the
  // certification has to test for the callback before using it.
  if (wan_meter_) {
    svc.wan_window = [this](std::int64_t t0, std::int64_t t1) { return wan_meter_->window_bytes(t0, t1); };
    svc.wan_poll_interval_s = wan_meter_->poll_interval_s();
  }
  svc.probes = [this](std::int64_t since_ms) {
    std::vector<EvidenceProbe> out;
    for (const PingSample& s : ping_log_.samples())
      if (s.unix_ms >= since_ms) out.push_back({s.unix_ms, s.rtt_ms, s.loaded});
    return out;
  };
  // Both window bounds are now_us. Each candidate goes through certify_evidence with the context
  // and services built above; they are captured by reference, so they must not be kept beyond this
  // call.
  HarvestResult result;
  ::lineest::harvest_evidence(throughput_windows_, result, now_us, now_us, epoch_time_s, working,
                              [&](const EvidenceCandidate& c) { return certify_evidence(c, ctx, svc); });
  if (result.changed) {
    {
      std::lock_guard lock(mutex_);
      current_seat_record(store_).evidence = working;
    }
    // After a clear of the learned state the new evidence stays in memory, but the store is not
    // saved.
    if (clear_generation_.load() == startup_generation_) {
      const StoreSaveResult saved = store_.save();
      if (saved == StoreSaveResult::write_failed || saved == StoreSaveResult::serialize_failed) {
        // A failing disk would otherwise add a log line with every harvest that changes something.
        // Saving itself is still tried each time.
        if (!m.evidence_save_failed_logged) {
          m.evidence_save_failed_logged = true;
          log(std::string("line store: the seat's throughput evidence could not be saved (") + to_string(saved) +
              ")");
        }
      }
    }
  }
  // The JSON is built before the snapshot mutex is taken, so a reader waits only for the move. It
  // is refreshed even when the harvest changed nothing.
  nlohmann::ordered_json snapshot = evidence_snapshot_json(working);
  std::lock_guard lock(m.snapshot_mutex);
  m.evidence_json = std::move(snapshot);
}

// ---- the rx decision ----

void RealEstimator::rx_historic_floor(const PollSeries& rx, LineRecord& line, double now, bool lan_veto_on) {
  RxMembers& m = rx_members();
  // The highest rate over a window of 1,000,000 microseconds. A full second evens out the jumps of
  // a counter that updates in batches.
  const double peak = peak_window_rate(rx.t_us, rx.octets, kPeakWindowUs);
  // Here count is true, so an occupancy veto appears in the LAN counters. The span is -1 on both
  // ends, so the span test is left out.
  const RaiseVeto veto = raise_veto(kRaiseKindEvidence, kRx, peak, m.lan_flows, lan_veto_on, -1, -1, true);
  const HistoricFloorPlan plan = historic_floor_plan(peak, m.bucket.bracket, veto.clear, veto.reason);
  if (plan.raise) {
    // The mark is a number the line store keeps: it passes the reading gate.
    const std::optional<HighWater> mark = commit_.admit_mark(kRx, peak, now);
    if (!mark) return;
    bool rose = false;
    // Starts as written, so if no save takes place the check below does not report a failure.
    StoreSaveResult saved = StoreSaveResult::written;
    raise_line_high_water(line, store_, kRx, *mark, rose, clear_generation_.load() == startup_generation_, &saved);
    if (rose) note("rx historic floor raised: >= " + format_mbit(line.rx_hwm.bps));
    if ((saved == StoreSaveResult::write_failed || saved == StoreSaveResult::serialize_failed) &&
        !m.floor_save_failed_logged) {
      m.floor_save_failed_logged = true;
      log(std::string("line store: the rx historic floor could not be saved (") + to_string(saved) + ")");
    }
    return;
  }
  double mark = 0, t = 0;
  // A held raise is worth a note only if it would have changed something: when the seat has no
  // mark yet or the peak lies above it. With a mark of 90 Mbit/s, a held peak of 80 stays silent.
  if (!seat_line_value(line, kRx, mark, t) || peak > mark) note("rx historic floor: raise held [" + plan.held_reason + "]");
}

bool RealEstimator::rx_self_heal(double value, double now, LineRecord& line, double trigger_Bps) {
  // Works in two locked steps. The first lets the cluster of recent readings decide on a copy of
  // the line, the second moves the real line if the reading gate agrees. It returns true only when
  // the line was lowered, and then also saves it.
  if (!(value > 0)) return false;
  RxMembers& m = rx_members();
  // The cluster decides the value; the line moves to it through the reading gate.
  CommittedLine healed;
  bool heals = false;
  commit_.edit_locked(kRx, [&](CommittedLine& c, int&, CandidateHistory&) {
    // The cluster step edits this copy, so the committed line is unchanged if the gate later
    // refuses the value.
    healed = c;
    heals = self_heal_cluster(healed, m.rx.heal_history, value, now, kHealMin, kHealDrop, kHealTol, trigger_Bps);
  });
  double demoted = 0;
  bool lowered = false;
  if (!heals || !commit_.lower_locked(kRx, healed.value, [&](double gated, CommittedLine& c, int& tier,
                                                                 CandidateHistory&) {
        // Tested again because the lock was released in between and the gate may have altered the
        // value. With a line at 100 and a gated 70 the line moves; if it already stands at 65,
        // nothing happens and the caller gets false.
        if (!c.set || !(gated < c.value)) return false;
        c.value = gated;
        c.confidence = healed.confidence;
        c.t = now;
        demoted = gated;
        tier = kTier3;
        // The cap is lowered under the same lock as the line, so no reader finds the new line
        // beside the old, higher cap. The log line waits until the lock is gone.
        lowered = lower_wan_cap_for_seat(line.wan_rx, store_.cur_nic, demoted);
        return true;
      }))
    return false;
  mark_measured_commit(kRx);
  // Traced after the mutex is released: the trace sink may call back into the estimator.
  log("rx SELF-HEAL: demoted committed line to " + format_mbit(demoted) +
      " (idle-gated onset/busy-sustained cluster << committed)");
  if (lowered)
    log("rx WAN cap follows the self-heal: per-gateway cap lowered to " + format_mbit(demoted) +
        " (this seat proved it)");
  persist(kPersistFp, 0, 0, 0, 0);
  return true;
}

bool RealEstimator::rx_persistent_below(double now, double onset, double hwm_max_age, bool hwm_enabled,
                                        LineRecord& line, const std::function<void(const std::string&)>& cb) {
  // Nothing is learned after a clear or from an onset that is not positive. Otherwise the onset is
  // added to the seat's demote run, and a positive target from that run lowers the line through
  // the reading gate.
  if (clear_generation_.load() != startup_generation_ || !(onset > 0)) return false;
  RxMembers& m = rx_members();
  double target = 0;
  bool changed = false, lowered = false, set = false;
  commit_.edit_locked(kRx, [&](CommittedLine& c, int&, CandidateHistory&) {
    if (!c.set) return;
    set = true;
    // A fresh high-water mark is given to the run as its floor. With marks disabled the floor is
    // 0, which sets no limit.
    const double floor = hwm_enabled ? seat_line_value_fresh(line, kRx, now, hwm_max_age) : 0.0;
    SeatRecord& seat = current_seat_record(store_);
    // Copied before the run is updated, to see whether the onset changed it. A run still growing
    // has to be saved too, or a restart would begin the count again.
    const DemoteRun before = seat.rx_demote_run;
    target = demote_run_observe(seat.rx_demote_run, now, onset, c.value, kDemoteMin, kDemoteSpanS, kDemoteGapS, floor);
    changed = seat.rx_demote_run.n != before.n || seat.rx_demote_run.max_bps != before.max_bps;
  });
  if (!set) return false;
  // The run decides the value; the line moves to it through the reading gate.
  if (target > 0 &&
      !commit_.lower_locked(kRx, target, [&](double gated, CommittedLine& c, int& tier, CandidateHistory& stepdown) {
        if (!c.set || !(gated < c.value)) return false;
        target = gated;
        c.value = gated;
        c.confidence = kDemoteConfidence;
        c.t = now;
        tier = kTier3;
        // The step-down candidates and the heal history were collected against the old, higher
        // value. Left in place they could lower the line a second time on the same evidence.
        stepdown.clear();
        m.rx.heal_history.clear();
        lowered = lower_wan_cap_for_seat(line.wan_rx, store_.cur_nic, gated);
        return true;
      }))
    target = 0;
  if (target > 0) mark_measured_commit(kRx);
  // Saves for a demotion as well as for mere progress of the run. If the gate refused the target
  // it is 0 by now, and only a changed run leads to a save.
  if (target > 0 || changed) persist(kPersistFp, 0, 0, 0, 0);
  if (!(target > 0)) return false;
  cb("rx PERSISTENT-BELOW: demoted committed line to " + format_mbit(target) +
     " (no idle-gated onset reached it across a full span)");
  if (lowered)
    cb("rx WAN cap follows the demotion: per-gateway cap lowered to " + format_mbit(target) + " (this seat proved it)");
  return true;
}

// LAN flows count only while the LAN veto is on, whereas a line the monitor found shared counts in
// either case. Without a monitor the second test is false.
bool RealEstimator::foreign_traffic_in_epoch(bool lan_veto_on) {
  if (lan_veto_on && rx_members().lan_flows > 0) return true;
  return shared_line_ && shared_line_->line_shared();
}

// Forgets both the picks and the LAN-vetoed ones of a single direction, so that values gathered
// before the line moved do not vote on where it goes next.
void RealEstimator::forget_fused_picks(int direction) {
  FusedPickState& f = rx_members().fused;
  const int d = direction == 1 ? 1 : 0;
  f.picks[d].clear();
  f.lan_vetoed[d].clear();
}

bool RealEstimator::follow_line_down(int direction, double target, const LineFollowVerdict& f, double now,
                                     LineRecord& line) {
  if (clear_generation_.load() != startup_generation_ || !(target > 0)) return false;
  const int d = direction == 1 ? 1 : 0;
  // Doubles as the sign of success: it becomes positive only inside the callback, once the line
  // has really been lowered. If the gate refuses or the line is already at or below the target, it
  // stays 0 and the method returns false.
  double before = 0;
  bool lowered = false;
  bool measured = true;
  commit_.lower_locked(d, target, [&](double gated, CommittedLine& c, int& tier, CandidateHistory& stepdown) {
    if (!c.set || !(gated < c.value)) return false;
    before = c.value;
    // The gate may change the value, so the target is replaced by what was really stored; the log
    // and line_moved below then report that number.
    target = gated;
    c.value = gated;
    c.t = now;
    // A bound or ballpark keeps its tier: transfers that filled the line show
    // it no longer carries the old value, not that the new one is measured.
    measured = tier >= kTier3;
    // A bound at tier 2 going from 80 to 60 keeps tier and confidence. A line at tier 3 gets the
    // demotion's confidence of 0.85.
    if (measured) c.confidence = kDemoteConfidence;
    SeatRecord& seat = current_seat_record(store_);
    (d == kRx ? seat.rx_demote_run : seat.tx_demote_run) = DemoteRun{};
    stepdown.clear();
    if (d == kRx) rx_members().rx.heal_history.clear();
    // Only a measured value may lower the per-gateway cap, because a bound does not prove what the
    // line can carry.
    if (measured) lowered = lower_wan_cap_for_seat(d == kRx ? line.wan_rx : line.wan_tx, store_.cur_nic, gated);
    return true;
  });
  if (!(before > 0)) return false;
  if (measured) mark_measured_commit(d);
  const char* name = d == kRx ? "rx" : "tx";
  char counts[64];
  std::snprintf(counts, sizeof counts, "%d transfers that filled the line agree", f.agreeing);
  log(std::string(name) + " FOLLOW-DOWN: " + (measured ? "committed line" : "the value in parentheses") +
      " follows the line down to " + format_mbit(target) + " from " + format_mbit(before) + " (" + counts + ", " +
      follow_range_text(f) + ", none reached it)");
  if (lowered)
    log(std::string(name) + " WAN cap follows the line down: per-gateway cap lowered to " + format_mbit(target) +
        " (this seat proved it)");
  // Both ends of the move are needed here, which is why the old value was taken inside the lock.
  line_moved(d, before, target, now);
  publish_line_values();
  persist(kPersistFp, 0, 0, 0, 0);
  return true;
}

// Marks the line as contested by this reading without changing its value, then publishes so that
// readers of the line see the mark.
void RealEstimator::contest_line(int direction, double reading) {
  commit_.set_contested(direction, reading);
  publish_line_values();
}

// Binds the pure fused-pick step to this estimator. The step decides; the callbacks read the line,
// ask the gates and commit. They capture arguments and locals by reference, so they are good only
// for the duration of the call.
bool RealEstimator::commit_fused_pick(int direction, double value, double weight, double now, double hwm_max_age,
                                      bool hwm_enabled, LineRecord& line,
                                      const std::function<void(const std::string&)>& cb, bool verified,
                                      double weight_floor, double acked_rate, int lan_flows, bool lan_veto_on) {
  FusedPickServices svc;
  svc.lan_share_ok = [&](int dir) {
    const RaiseGateHooks& hooks = guard_state().hooks.raise;
    const std::pair<LanShare, LanShare> shares =
        hooks.lan_shares ? hooks.lan_shares() : std::pair<LanShare, LanShare>{};
    return lan_share_allows(lan_flows, lan_veto_on, kRaiseKindFusedPick, dir, shares);
  };
  svc.line = [this](int dir) {
    const CommittedLine c = committed_line(dir);
    return FusedLineView{c.set, c.value, commit_.tier(dir)};
  };
  // The step passes in the line it has already read, so the warm-up judges the raise against the
  // same value the step is working with.
  svc.drain_warmup = [this](int dir, double v, bool set, double committed) {
    return drain_guard_warmup(kRaiseKindFusedPick, dir, v, set, committed);
  };
  // This is the route on which a real span reaches raise_veto, and with it the span-integrated LAN
  // test. The vetoes are counted because these are real attempts to raise.
  svc.raise_veto = [&](int kind, int dir, double v, double s0, double s1) {
    return raise_veto(kind, dir, v, lan_flows, lan_veto_on, s0, s1, true);
  };
  // The cluster of the epochs' picks is no reading of the transfer being
  // decided: it moves the line, and leaves the transfer's latest its own.
  svc.commit = [&](int dir, double v, double conf, int corroborated, bool clean) {
    return commit_line(dir, v, conf, CommitSource::passive, now, hwm_max_age, hwm_enabled, line, kTier3,
                       corroborated, clean, kClusterTag, false);
  };
  svc.verdict_text = [this](int dir, CommitVerdict v) { return commit_verdict_text(dir, v); };
  svc.check_low_cluster = [&](int dir, double v, const std::string& detail) {
    check_low_cluster(dir, v, detail, cb);
  };
  svc.notify = [this](const std::string& reason, int dir, double v) {
    commit_.notify_line_event("", dir, v, kTier3, CommitSource::passive, reason, false);
  };
  svc.set_held = [this](int dir, double v) { commit_.set_held_candidate(dir, v, true); };
  return ::lineest::commit_fused_pick(rx_members().fused, svc, direction, value, weight, now, cb, verified,
                                      weight_floor, acked_rate);
}

bool RealEstimator::decide_rx(const EpochDecisionInput& e) {
  RxMembers& m = rx_members();
  // A changed generation means the learned state was cleared. Heal readings from before it would
  // pull the new line towards the old one, so they go before anything is decided.
  if (const std::uint64_t gen = clear_generation_.load(); gen != m.heal_generation) {
    m.heal_generation = gen;
    m.rx.heal_history.clear();
  }
  DecisionGuardState& g = guard_state();
  const CapturedEpoch& epoch = *e.epoch;
  const MainLoopArgs& args = *e.args;
  LineRecord& line = store_.line_record(store_.cur_line);
  const double now = e.now_s;
  const double hwm_max_age = args.hwm_fresh_s;
  const auto note_cb = [this](const std::string& t) { note(t); };

  // Every value this epoch gives passes the reading gate with its evidence;
  // the reading closes (and its latest goes out) when the decision is done.
  ReadingScope scope(*this, kRx, e);

  RxDecisionInput in;
  in.rx = &epoch.poll.rx;
  in.rx_mask = e.rx_mask;
  in.now = now;
  in.trigger_Bps = e.trigger_Bps;
  in.sat_gate = config_.sat_gate;
  in.corroborate_commit = config_.corroborate_commit;
  in.idle_floor_known = args.seat_floor_known;
  in.idle_floor_ms = args.seat_floor_ms;
  in.gate_idle_ms = args.gate_idle_ms;
  in.gate_idle_mad_ms = args.gate_idle_mad_ms;
  in.gate_armed = args.gate_ok;
  in.path_rtt_ms = path_rtt_ms();
  in.hwm_enabled = e.hwm;
  in.rtt_pairs = e.rtt_rx_pairs;
  in.rx_conf = config_.rx_conf;
  in.sat_rtt_sigmas = config_.sat_rtt_sigmas;
  in.sat_rtt_min_infl_ms = config_.sat_rtt_min_infl_ms;
  in.no_stepdown = config_.no_stepdown;
  // A counter that merges segments (counter basis, checked by the epoch hub)
  // leaves the ranker out; otherwise it is asked, and without a model it has no pick.
  if (!e.counter_post_merge) {
    trace_ranker_model_once(false, [this](std::string_view t) { log(t); });
    in.pick = rx_ranker_pick(epoch.poll.rx, args.coalescing, config_.rx_conf);
  }
  const CounterLaw& law = store_.nic_record(store_.cur_nic).nic_fp.byte_law;
  // The law's fields are passed on even when its class is not known; this flag tells the decision
  // whether to rely on them.
  in.nic_law_valid = known_law(law.klass);
  in.law_klass = law.klass;
  in.law_quantum_b = law.quantum_b;
  in.law_period_us = law.batch_period_us;
  in.burst_pass_Bps = line.burst_pass.bps;
  in.seat_rx_committed_Bps = current_seat_record(store_).rx_committed.bps;
  // Both tests are needed, since the type and the wireless flag are separate facts: an adapter of
  // type 6 that is flagged wireless is not treated as wired.
  in.wired_ethernet = g.link_if_type == kIfTypeEthernet && !g.link_wireless;
  in.wireless = g.link_wireless;
  in.link_rx_Bps = g.rx_link_Bps;
  in.wan_rx_Bps = line.wan_rx.bps;
  in.warm_flight = m.warm_flight;
  // Others on the line, LAN flows, or LAN bytes in our own counters (more than
  // the gateway's WAN meter saw) over the epoch's window.
  const std::optional<LineShare>& share = epoch_state().share;
  // Comparing with the gateway's meter needs the epoch's start times. Without timing the default
  // result is used, and it neither gets logged nor marks the traffic as foreign.
  const WanForeignCheck wan_check =
      e.timing && e.epoch ? epoch_wan_meter_check(wan_meter_.get(), e.epoch->poll.rx, e.timing->start_ms,
                                                  capture_start_of(e.epoch->poll, e.timing->start_qpc,
                                                                   fine_preroll_n_),
                                                  kRx)
                          : WanForeignCheck{};
  if (wan_check.judged) log(wan_check_text(wan_check, kRx));
  in.foreign_traffic = foreign_traffic_in_epoch(e.lan_veto) || wan_check.foreign ||
                       (share && (share->foreign[kRx] || share->lan_bytes[kRx]));
  in.hwm_fresh_Bps = e.hwm ? seat_line_value_fresh(line, kRx, now, hwm_max_age) : 0.0;
  // Reads the certificate last stored by rx_dprtt_certificate, so that step has to run earlier in
  // the epoch for this to describe the same download.
  in.queue_rose = m.sat.cert.certified;
  in.downlink_queue_stood = e.timing && e.timing->downlink_queue_stood;
  in.downlink_queue_judged = e.timing && e.timing->downlink_queue_judged;
  // A download whose acknowledgements queued behind others filling the upload
  // was held back by them as much as by the line.
  if (share && share->acks_held[kRx]) in.foreign_traffic = true;
  // Has to come after the acknowledgement test above, the last step that can set foreign_traffic.
  // Computed earlier, it could claim an unshared line for a download that others held back.
  in.router_counted_own_only = wan_check.judged && !in.foreign_traffic;
  scope.shared(in.foreign_traffic, wan_check.judged ? wan_check.counted_Bps : 0.0);

  RxOnsetContext& o = in.onset;
  o.pre_idle_us = onset_gap_us_;
  o.pi_dir = onset_dir_;
  o.pi_unix_s = onset_unix_s_;
  o.idle_period_us = onset_idle_gate_period(false);
  o.period_source = passive_batch_period(false).source;
  o.bursts = m.bucket.bursts;
  o.bracket = m.bucket.bracket;
  o.windows_b = m.bucket.windows_b;
  o.no_port_notch = config_.no_port_notch;
  o.burst_pass_Bps = line.burst_pass.bps;
  const CommittedLine c = committed_line(kRx);
  // Without a committed line the seat's stored rx value serves as the reference, so the onset
  // logic has something to compare with after a restart.
  o.line_ref_Bps = c.set ? c.value : in.seat_rx_committed_Bps;
  o.passive_knee = [&](double window_b, double rate) {
    // Saved only when the knee step reports a change, not at every onset.
    if (rx_passive_knee(m.bucket, window_b, rate, line.rx_peak, now, note_cb)) persist(kPersistFp, 0, 0, 0, 0);
  };
  o.update_rx_peak = [&](double rate) { update_rx_peak(rate, "onset", line, now); };

  // The decision acts on the estimator only through these callbacks, which makes the rules
  // testable without one. Those that commit, heal or follow down take effect at once, so the order
  // in which the decision calls them matters.
  RxDecisionServices svc;
  svc.historic_floor = [&] { rx_historic_floor(epoch.poll.rx, line, now, e.lan_veto); };
  // Reads the line anew at each call. After a self-heal or a commit in the same decision the next
  // comparison uses the moved line; a value stored up front would be stale.
  svc.committed = [this] { return committed_line(kRx); };
  svc.committed_measured = [this] { return commit_.tier(kRx) >= kTier3; };
  svc.publish_candidate = [this](double v) { publish_candidate(true, v); };
  // A download's held second may hold a boost bucket's drain: it raises bounds only.
  svc.transfer_read = [&scope](double sent, double carried, bool paced) { scope.read(sent, carried, paced, false); };
  svc.state_bound = [this](double v) { return commit_.state_bound(kRx, v); };
  svc.raise_hold_reason = [this](int kind, double v) { return raise_hold_reason(kind, kRx, v); };
  svc.commit = [&](double v, double conf, CommitSource src, bool corroborated) {
    return commit_line(kRx, v, conf, src, now, hwm_max_age, e.hwm, line, kTier3, corroborated ? 1 : 0, false, "",
                       false);
  };
  svc.commit_cluster = [&](double v, double conf, CommitSource src) {
    // Differs from the plain commit above in that it counts as corroborated in every case and
    // carries the cluster tag, since several epochs stand behind the value.
    return commit_line(kRx, v, conf, src, now, hwm_max_age, e.hwm, line, kTier3, 1, false, kClusterTag, false);
  };
  svc.verdict_text = [this](CommitVerdict v) { return commit_verdict_text(kRx, v); };
  svc.set_held = [this](double v) { commit_.set_held_candidate(kRx, v); };
  svc.set_pending_drain_sign = [&g] { g.pending_drain_sign = true; };
  svc.fused_pick = [&](double v, double weight, bool verified) {
    // The rx side passes -1 as weight floor and 0 as acknowledged rate. The LAN flow count is the
    // one held in rx_members, the same that harvest_evidence and the historic floor use.
    return commit_fused_pick(kRx, v, weight, now, hwm_max_age, e.hwm, line, note_cb, verified, -1, 0, m.lan_flows,
                             e.lan_veto);
  };
  svc.self_heal = [&](double v) { return rx_self_heal(v, now, line, e.trigger_Bps); };
  svc.follow_down = [&](double target, const LineFollowVerdict& f) {
    return follow_line_down(kRx, target, f, now, line);
  };
  svc.forget_picks = [this] { forget_fused_picks(kRx); };
  svc.contest = [this](double reading) { contest_line(kRx, reading); };
  svc.persistent_below = [&](double onset) {
    return rx_persistent_below(now, onset, hwm_max_age, e.hwm, line, note_cb);
  };
  svc.commit_lower_bound = [&](double v) {
    return commit_lower_bound(kRx, v, now, hwm_max_age, e.hwm, line);
  };
  svc.note = note_cb;
  svc.log = [this](const std::string& t) { log(t); };
  // The callbacks refer to locals of this method, so the step has to finish with them before it
  // returns. The reading scope is still open during the call and closes when this method returns.
  return ::lineest::decide_rx(m.rx, in, svc);
}

}  // namespace lineest
