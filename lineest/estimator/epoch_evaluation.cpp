// RealEstimator's passive epoch hub: evaluate_epoch, the medium utilisation of
// the newest capture interval, the counter-regime assessment and the
// "LINE SPEED" line. The step order is binding: the epoch's one trace line
// collects the texts the steps send to the epoch note, in the order they run.
#include "lineest/estimator/epoch_evaluation.h"

#include "lineest/base/units.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "lineest/decisions/guard_state.h"
#include "lineest/decisions/wifi_guards.h"
#include "lineest/estimator/epoch_record.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/os/clock.h"
#include "lineest/store/learned_state.h"

namespace lineest {
namespace {

// A direction dominates when its bytes exceed this multiple of the other's.
constexpr std::int64_t kDominanceFactor = 3;
// The classifier needs 40 polls and 8 tick gaps (named in the measurability line).
constexpr int kRegimeMinPolls = 40;
constexpr int kRegimeMinGaps = 8;
constexpr std::size_t kMeasurabilityTextBytes = 320;
constexpr std::size_t kAccumTextBytes = 64;
// The WAN meter reads an epoch record keeps beyond its window, either side: the
// reads that enclose it and one more.
constexpr std::int64_t kRecordedReadsMargin_ms = 2500;
constexpr int kIfTypeEthernet = 6;
constexpr int kIfTypeIeee80211 = 71;

constexpr const char* kAbstainText = "(not confident - abstaining)";
constexpr const char* kLanLocalText = "LAN-local (gateway WAN meter): epoch discarded, no commit";

// The regime-change line: written when the regime or the latched flag changed.
void trace_regime_change(RealEstimator& est, EpochEvaluationState& st, int dir, const CounterRegimeResult& r) {
  if (st.regime_trace_last[dir] == r.regime && st.regime_trace_latched[dir] == r.latched) return;
  st.regime_trace_last[dir] = r.regime;
  st.regime_trace_latched[dir] = r.latched;
  char accum[kAccumTextBytes];
  std::snprintf(accum, sizeof accum, " [accum %zu polls, %.1f s]", st.regime_classifier.history.size(),
                static_cast<double>(st.regime_classifier.span_us()) / 1e6);
  est.note(std::string("counter-regime ") + (dir == 0 ? "rx" : "tx") + ": " + counter_regime_text(r) + accum);
}

void update_ack_clock_mode(std::string& mode, std::int32_t regime) {
  if (regime == kRegimeOctetContinuousPktBatched) {
    mode = "batched";
  } else if ((regime == kRegimeGridBatched || regime == kRegimeQuantumSerialized) && mode != "batched") {
    mode = "live";
  }
}

}  // namespace

void EpochEvaluationStateDeleter::operator()(EpochEvaluationState* state) const { delete state; }

const char* to_string(EpochDirection direction) {
  switch (direction) {
    case EpochDirection::rx: return "rx";
    case EpochDirection::tx: return "tx";
    case EpochDirection::mixed: return "mixed";
  }
  return "mixed";
}

EpochDirection epoch_direction(std::int64_t rx_bytes, std::int64_t tx_bytes) {
  if (rx_bytes > kDominanceFactor * tx_bytes) return EpochDirection::rx;
  if (tx_bytes > kDominanceFactor * rx_bytes) return EpochDirection::tx;
  return EpochDirection::mixed;
}

std::int64_t series_bytes(const PollSeries& series) {
  std::int64_t sum = 0;
  for (const auto v : series.octets) sum += v;
  return sum;
}

double time_or_now(const EpochTiming& timing, Clock& clock) { return timing.flag ? timing.close_unix_s : clock.unix_s(); }

std::int64_t end_ms_or_now(const EpochTiming& timing, Clock& clock) {
  return timing.flag ? timing.end_ms : clock.unix_ms();
}

EpochEvaluationState& RealEstimator::epoch_state() {
  if (!epoch_state_) {
    epoch_state_.reset(new EpochEvaluationState());
    epoch_state_->route_answers.install_default_resolver();
    // The WAN floor hold: without a connection ledger it answers false and notes nothing.
    epoch_state_->hooks.wan_floor_hold = [this](double now, const EpochDecisionInput& in) {
      return wan_floor_hold(now, in.args ? in.args->hwm_fresh_s : 0.0, in.hwm, store_.line_record(store_.cur_line));
    };
    epoch_state_->hooks.harvest_evidence = [this](std::int64_t end_qpc, double now, bool discard) {
      const EpochStepHooks& h = epoch_state_->hooks;
      harvest_evidence(end_qpc, now, discard, h.lan_veto_active ? h.lan_veto_active() : false);
    };
    epoch_state_->hooks.decide_rx = [this](const EpochDecisionInput& in) { return decide_rx(in); };
    epoch_state_->hooks.decide_tx = [this](const EpochDecisionInput& in) { return decide_tx(in); };
    install_passive_hooks();
  }
  return *epoch_state_;
}

double RealEstimator::link_rate(int direction) {
  double rx = 0, tx = 0;
  if (!interface_link(ifindex_, &rx, nullptr, nullptr, &tx)) return 0.0;
  return direction == 1 ? tx : rx;
}

bool RealEstimator::evaluate_epoch(const CapturedEpoch& epoch, const MainLoopArgs& args, bool hwm,
                                   double* last_active, EpochTiming& timing) {
  EpochEvaluationState& st = epoch_state();
  const EpochStepHooks& hooks = st.hooks;
  st.current_timing = &timing;
  struct TimingReset {
    EpochEvaluationState& st;
    ~TimingReset() { st.current_timing = nullptr; }
  } timing_reset{st};
  const EpochRecorder recorder(epoch, args, hwm, timing, loop_facts(), trace_.pending_note(),
                               [this, start_ms = timing.start_ms, end_ms = end_ms_or_now(timing, *clock_)] {
                                 // The meter's reads around the epoch, for a replay to judge its window again.
                                 return wan_meter_ ? wan_meter_->reads_within(start_ms - kRecordedReadsMargin_ms,
                                                                              end_ms + kRecordedReadsMargin_ms)
                                                   : std::vector<WanRead>{};
                               });
  // The capture's polls feed the counter-regime history whatever becomes of the
  // epoch: a burst that stayed on the LAN still shows how the NIC counts.
  st.regime_classifier.ingest(regime_samples_from_capture(epoch.poll));
  // A transfer that was cut, stalled, or is the rest of one shows what the
  // path let through, not what the line carries: it gives no reading.
  if (discard_disturbed_epoch(timing)) return false;
  // 1-2. Byte sums and the epoch's time.
  const std::int64_t rx_bytes = series_bytes(epoch.poll.rx);
  const std::int64_t tx_bytes = series_bytes(epoch.poll.tx);
  const double now = time_or_now(timing, *clock_);
  // 3-7. LAN policy, census and ledger belong to the passive side and the
  // per-flow capture; the route epoch is ours.
  st.route_answers.refresh();
  if (hooks.lan_step) hooks.lan_step(epoch, rx_bytes, tx_bytes);
  // 8-9. Capture snapshot and noise floor (passive side); the link facts and
  // the medium utilisation.
  refresh_link_facts();
  sample_medium_utilisation(args.ifindex);
  // 10. Other traffic beside ours over the epoch: the commit gate reads it.
  // Where it spoils our counters, the gateway WAN meter's own reading of the
  // line is a lower bound of it, also when the epoch was all LAN.
  const std::int64_t end_ms = end_ms_or_now(timing, *clock_);
  st.share = epoch_line_share(timing.start_ms, end_ms);
  const bool meter_floor = wan_meter_floor_hold(*st.share, timing.start_ms, end_ms, now, args.hwm_fresh_s, hwm,
                                                store_.line_record(store_.cur_line));
  // A floor just committed is all we know of that direction: the others filled
  // it as far as anyone can tell, and a transfer the other way waited behind them.
  if (meter_floor) st.share = epoch_line_share(timing.start_ms, end_ms);
  // 10b. LAN-local by the gateway WAN meter: the epoch ends here.
  if (hooks.lan_local_by_wan_meter &&
      hooks.lan_local_by_wan_meter(timing.start_ms, end_ms, rx_bytes + tx_bytes, "passive capture")) {
    st.share.reset();
    note(kLanLocalText);
    flush_note();
    if (hooks.harvest_evidence) hooks.harvest_evidence(timing.end_qpc, now, true);
    if (meter_floor) {
      publish_line_values();
      trace_line_speed();
      publish_sample(false, false);
    }
    return meter_floor;
  }
  if (const LineShare& sh = *st.share; sh.any(0) || sh.any(1)) {
    const int d = rx_bytes >= tx_bytes ? 0 : 1;
    const std::string why = line_share_text(d, sh);
    if (!why.empty()) note("shared window: " + why);
  }
  EpochDecisionInput in;
  in.epoch = &epoch;
  in.args = &args;
  in.timing = &timing;
  in.hwm = hwm;
  in.last_active = last_active;
  in.now_s = now;
  in.rx_bytes = rx_bytes;
  in.tx_bytes = tx_bytes;
  // 11. LAN veto, with its flow and route-class lines.
  in.lan_veto = hooks.lan_veto_active ? hooks.lan_veto_active() : false;
  if (hooks.lan_traces) hooks.lan_traces(in.lan_veto);
  const bool rx_side = rx_bytes >= tx_bytes;
  const auto note_cb = [this](const std::string& t) { note(t); };
  // 12. Buffer depth.
  measure_buffer_depth(epoch, now);
  // 13. Wi-Fi guards on the busier direction, against its committed value in bits/s.
  {
    const CommittedLine c = committed_line(tx_bytes > rx_bytes ? 1 : 0);
    wifi_guards(rx_side ? epoch.poll.rx : epoch.poll.tx, c.set ? c.value * 8.0 : 0.0, rx_side, now, note_cb);
  }
  // 14. A disturbed Wi-Fi link inflates the RTT by itself: the shared-line
  // monitor holds its verdicts while it lasts.
  if (shared_line_) shared_line_->set_wifi_hold(guard_state().link_wireless && wifi_veto_any(guard_state().wifi_veto));
  // 15. WAN floor hold.
  bool result = hooks.wan_floor_hold ? hooks.wan_floor_hold(now, in) : false;
  result = meter_floor || result;
  // 16. Counter regime, over the history the capture was added to.
  assess_counter_regime();
  learn_passive_law(note_cb);
  // 17. Warm flight.
  RxMembers& rxm = rx_members();
  rxm.warm_flight = warm_flight(epoch, rx_side);
  // 18. RTT pairs: the burst's RTT-under-load samples (the TTL probe series of --sat-gate), in order.
  for (std::size_t i = 0; i < epoch.dp_rtt_ms.size(); ++i) {
    const double rx = i < epoch.dp_rx_Bps.size() ? epoch.dp_rx_Bps[i] : 0.0;
    const double tx = i < epoch.dp_tx_Bps.size() ? epoch.dp_tx_Bps[i] : 0.0;
    in.rtt_rx_pairs.emplace_back(epoch.dp_rtt_ms[i], rx);
    in.rtt_tx_pairs.emplace_back(epoch.dp_rtt_ms[i], tx);
  }
  // 19. Minimum RTT and trigger: the capture's own values when replayed.
  if (timing.flag) {
    in.min_rtt_ms = timing.min_rtt_ms;
    in.trigger_Bps = timing.trigger_Bps;
  } else {
    std::lock_guard g(mutex_);
    in.min_rtt_ms = min_ping_ms_;
    const double t = capture_trigger_.of(epoch.tx);
    in.trigger_Bps = t > 0 ? t : setup_.trigger_mbit * kBytesPerMbit;
  }
  // 20. rx mask: the rx series' gap marks.
  in.rx_mask = epoch.poll.rx.late;
  // An armed USB flush excision adds the timer-aligned partial flushes.
  if (const auto flush = usb_flush_marks(epoch.poll.rx); !flush.empty())
    for (std::size_t i = 0; i < std::min(flush.size(), in.rx_mask.size()); ++i) in.rx_mask[i] |= flush[i];
  // 21. The current line's rx peak reference (the store is estimator-thread state).
  st.rx_peak_ref_Bps = rx_peak_reference(store_.line_record(store_.cur_line));
  // 22-23. Micro/macro, the rx bursts summary and the epoch's shape count.
  analyze_micro_macro(epoch.poll.rx, rx_side, in.rx_mask);
  summarize_rx_bursts(epoch.poll.rx, rx_side, in.rx_mask);
  if (rx_side)
    count_epoch_shape(rxm.sat.counters, static_cast<int>(rxm.micro.shape), static_cast<int>(rxm.bucket.bursts.klass),
                      rxm.micro.fit.micro_ok);
  // 24. Evidence.
  if (hooks.harvest_evidence) hooks.harvest_evidence(timing.end_qpc, now, false);
  // 25-28. Exactly one decision branch; a merging counter leaves the learned ranker out of it.
  const EpochDirection direction = epoch_direction(rx_bytes, tx_bytes);
  if (direction == EpochDirection::rx) in.counter_post_merge = check_counter_basis(0, epoch.poll.rx);
  if (direction == EpochDirection::tx) in.counter_post_merge = check_counter_basis(1, epoch.poll.tx);
  if (direction == EpochDirection::rx && hooks.decide_rx) result = hooks.decide_rx(in) || result;
  if (direction == EpochDirection::tx && hooks.decide_tx) result = hooks.decide_tx(in) || result;
  st.share.reset();
  // 29. The end.
  if (result) {
    publish_line_values();
  } else {
    note(kAbstainText);
  }
  flush_note();
  if (result) trace_line_speed();
  publish_sample(false, false);
  ++st.samples_published;
  return result;
}

bool RealEstimator::discard_disturbed_epoch(const EpochTiming& timing) {
  if (timing.cut_by.empty()) return false;
  note(no_reading_text(timing.cut_by));
  flush_note();
  return true;
}

void RealEstimator::sample_medium_utilisation(int ifindex) {
  EpochEvaluationState& st = epoch_state();
  st.medium_duplex = 0;
  st.medium_util = MediumUtilisation{};
  // Only the per-flow tier records capture intervals with their byte counts.
  if (!st.hooks.newest_capture_interval) return;
  const std::optional<CaptureInterval> entry = st.hooks.newest_capture_interval();
  if (!entry) return;
  const double seconds = static_cast<double>(entry->end_us - entry->start_us) / 1e6;
  double rx_cap = 0, tx_cap = 0;
  bool wifi = false;
  int type = 0;
  if (!interface_link(ifindex, &rx_cap, &wifi, &type, &tx_cap)) return;
  st.medium_duplex = (wifi || type == kIfTypeIeee80211) ? 2 : (type == kIfTypeEthernet ? 1 : 0);
  MediumSample s;
  s.rx_present = entry->rx_bytes.has_value();
  s.tx_present = entry->tx_bytes.has_value();
  s.rx_bytes = entry->rx_bytes.value_or(0);
  s.tx_bytes = entry->tx_bytes.value_or(0);
  if (seconds > 0) {
    s.rx_floor = static_cast<std::uint64_t>(std::floor(entry->rx_noise_floor_kbit * kBytesPerKbit * seconds));
    s.tx_floor = static_cast<std::uint64_t>(std::floor(entry->tx_noise_floor_kbit * kBytesPerKbit * seconds));
  }
  s.seconds = seconds;
  s.rx_capacity = rx_cap;
  s.tx_capacity = tx_cap;
  s.duplex = st.medium_duplex;
  st.medium_util = medium_utilisation(s);
  if (st.medium_util.rx_valid || st.medium_util.tx_valid) st.medium_util_seen = true;
}

void RealEstimator::assess_counter_regime() {
  EpochEvaluationState& st = epoch_state();
  CounterRegimeClassifier& c = st.regime_classifier;
  if (c.history.empty()) return;
  const std::uint64_t token =
      c.ingested + static_cast<std::uint64_t>(c.resets) + static_cast<std::uint64_t>(c.period_resets);
  if (st.regime_token_set && token == st.regime_token) return;
  st.regime_token = token;
  st.regime_token_set = true;
  const CounterRegimeResult rx = c.classify_latched(0);
  const CounterRegimeResult tx = c.classify_latched(1);
  st.regime_rx = rx;
  st.regime_tx = tx;
  {
    std::lock_guard g(mutex_);
    st.regime_rx_name = counter_regime_name(rx.regime);
    st.regime_rx_reason = counter_regime_reason_name(rx.reason);
    st.regime_tx_name = counter_regime_name(tx.regime);
    st.regime_tx_reason = counter_regime_reason_name(tx.reason);
    update_ack_clock_mode(st.tx_ack_clock_mode, rx.regime);
    update_ack_clock_mode(st.tx_ack_clock_mode, tx.regime);
    adapter_info_.regime_rx = st.regime_rx_name;
    adapter_info_.regime_rx_reason = st.regime_rx_reason;
    adapter_info_.regime_tx = st.regime_tx_name;
    adapter_info_.regime_tx_reason = st.regime_tx_reason;
    adapter_info_.pkt_counters = st.tx_ack_clock_mode;
  }
  trace_regime_change(*this, st, 0, rx);
  trace_regime_change(*this, st, 1, tx);
  if (!st.measurability_traced) {
    st.measurability_traced = true;
    char buf[kMeasurabilityTextBytes];
    std::snprintf(buf, sizeof buf,
                  "counter-regime: seat measurability \xE2\x80\x94 ingesting=%s anchor=%.0fus ingested=%lld; "
                  "polls %zu/%d gaps(rx) %d/%d; rx=%s(%s) tx=%s(%s)",
                  c.ingested > 0 ? "yes" : "no", c.anchor_us, static_cast<long long>(c.ingested),
                  c.history.size(), kRegimeMinPolls, rx.tick_gaps, kRegimeMinGaps,
                  counter_regime_name(rx.regime).c_str(), counter_regime_reason_name(rx.reason).c_str(),
                  counter_regime_name(tx.regime).c_str(), counter_regime_reason_name(tx.reason).c_str());
    note(buf);
  }
}

void RealEstimator::reset_counter_regime(int ifindex) {
  EpochEvaluationState& st = epoch_state();
  if (!st.regime_classifier.reset_on_token(static_cast<std::uint64_t>(ifindex))) st.regime_classifier.reset();
  st.measurability_traced = false;
  st.regime_trace_last[0] = st.regime_trace_last[1] = 0;
  st.regime_trace_latched[0] = st.regime_trace_latched[1] = false;
  std::lock_guard g(mutex_);
  st.tx_ack_clock_mode.clear();
  // A new start-up has assessed nothing yet: the adapter view says so.
  adapter_info_.pkt_counters.clear();
  adapter_info_.regime_rx.clear();
  adapter_info_.regime_rx_reason.clear();
  adapter_info_.regime_tx.clear();
  adapter_info_.regime_tx_reason.clear();
}

void RealEstimator::trace_line_speed() {
  // The committed values are read under the main mutex (inside committed_line);
  // the line is written after it is released, because the trace sink calls the
  // host, which may call back into the estimator.
  const auto text = [&](int dir) {
    const CommittedLine c = committed_line(dir);
    return c.set ? format_mbit(c.value) : std::string("-");
  };
  const std::string rx = text(0);
  const std::string tx = text(1);
  log("  LINE SPEED  rx: " + rx + "   tx: " + tx);
}

}  // namespace lineest
