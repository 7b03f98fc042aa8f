// The active bursts run on the estimator thread: the tx burst (a band search
// that overflows the uplink queue), the press dispatcher that runs the user's
// presses and the line decisions' re-measures, and the tx re-measure.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/analysis/rate_compare.h"
#include "lineest/base/units.h"
#include "lineest/decisions/commit.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/probes/band_search.h"
#include "lineest/probes/bucket_slope.h"
#include "lineest/probes/flood.h"
#include "lineest/probes/ttl_train.h"
#include "lineest/sched/auto_burst_sched.h"
#include "lineest/sched/press_cap.h"
#include "lineest/sched/router_fifo.h"
#include "lineest/store/line_store.h"

namespace lineest {
namespace {

constexpr int kRx = 0;
constexpr int kTx = 1;
constexpr double kDutySpacing_s = 60.0;
constexpr double kRecentMeasureWindow_s = 1800.0;

// The median of the seat's measurements of the last 30 minutes (0 when none).
double recent_measure_median(const LineRecord& line, double now_unix_s) {
  RateHistory recent;
  for (const auto& [value, t] : line.line_est) {
    if (value > 0 && t <= now_unix_s && now_unix_s - t <= kRecentMeasureWindow_s) recent.emplace_back(value, t);
  }
  return history_median(recent, now_unix_s).value_or(0.0);
}

constexpr double kMaxBandProbes = 16;  // the band search's probe limit
// A press that knows no rate of the uplink (the start-up's k-trains gave none
// on a busy host) starts with 16 frames: 80, the search's own start, drained
// 93.5 ms on a 10 Mbit/s uplink, a hundredth of an upload test before any
// reading, and the press stopped. A fast line outgrows 16 frames in two or
// three small bursts.
constexpr int kBlindPressFrames = 16;

// Uplinks this slow are read by TTL trains: the band search's smallest bursts
// (8 full frames) drain past its delay band below about 4 Mbit/s.
constexpr double kTrainPressBelow_Bps = 4e6 / 8;
// A press may spend a twentieth of a 10 s transfer (half a second of the
// uplink), less a margin for the counting.
constexpr double kPressAllowanceS = 0.4;
constexpr int kTrainFrames = 96;
constexpr int kTrainPairs = 6;
constexpr int kBallparkTier = 2;
constexpr double kTrainPressConfidence = 0.9;
constexpr int kNoStepDownIndex = -1;

std::string kb_text(double bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f KB", bytes / 1024.0);
  return buf;
}

}  // namespace

ActiveDutyVerdict RealEstimator::burst_duty_gate(int direction, int ifindex, const BurstOptions& options,
                                                 std::string* reason) {
  ActiveDutyInputs in;
  in.direction = direction;
  in.te_available = true;
  in.foreign_traffic = check_foreign_traffic(ifindex, reason);
  in.startup_calibration = false;
  in.spacing_s = kDutySpacing_s;
  in.idle_level = 0;
  in.idle_bound = 1e18;
  in.now_s = clock_->steady_s();
  in.last_end_s = std::max(last_active_end(), options.reference_s);
  in.forced = !options.automatic;  // a user's press skips the spacing test
  return active_duty_gate(in);
}

RealEstimator::BandRun RealEstimator::run_band_search(const std::string& target, int ifindex, LineRecord& line,
                                                     const char* what, double hint_Bps) {
  BandRun out;
  std::string flood_host;
  int dp_ttl = 0;
  {
    std::lock_guard g(mutex_);
    flood_host = setup_.flood_host;
  }
  dp_ttl = passive_dp_ttl_;
  const double q = line.router_fifo.usable_q_bytes();
  const double worst = band_search_worst_case_bytes(q) * (kMaxBandProbes + kSecondSizeBursts + kMaxFloorBursts) /
                       kMaxBandProbes;  // + the slope's bursts
  const double recent_Bps = recent_measure_median(line, clock_->unix_s());
  // The first burst is sized to 16 ms of the rate known: a fast line reached
  // from the default size spends a burst on each doubling.
  const double median_Bps = recent_Bps > 0 ? recent_Bps : hint_Bps;
  // The whole press (search, second size, floor bursts, paced streams) keeps
  // to one second of the fastest uplink rate known before it.
  const CommittedLine held_tx = committed_line(kTx);
  const double known_Bps = std::max({recent_Bps, hint_Bps, held_tx.set ? held_tx.value : 0.0});
  const double cap = tx_press_cap_bytes(known_Bps, worst);
  char head[300];
  if (known_Bps > 0 && cap < worst) {
    std::snprintf(head, sizeof head,
                  "%s: band search at TTL %d, at most %.2f MB on the wire with what follows it (%.0f s of the %s "
                  "known of the uplink; queue cap %s)",
                  what, dp_ttl, cap / 1e6, kTxPressCap_s, format_mbit(known_Bps).c_str(),
                  q > 0 ? kb_text(q).c_str() : "none stored");
  } else {
    std::snprintf(head, sizeof head,
                  "%s: band search at TTL %d, at most %.1f MB on the wire with what follows it (%s; queue cap %s)",
                  what, dp_ttl, cap / 1e6, known_Bps > 0 ? "the search's own worst case" : "no uplink rate known",
                  q > 0 ? kb_text(q).c_str() : "none stored");
  }
  log(head);
  OverflowEdge edge;
  std::string reason, trace;
  RealActiveProber real_prober([this](const std::string& host) { return flood_permitted(host); });
  // The reading rests on two burst sizes (see correct_for_bucket), so the
  // bursts may leave in batches, faster than a fast uplink drains them.
  real_prober.set_batched_bursts(true);
  CappedProber prober(real_prober, cap);
  const IfCounters before = read_counters(ifindex);
  std::vector<OverflowReading> readings;
  std::string slope_text;
  {
    std::lock_guard probe(probe_mutex_);
    // The reading is corrected for a shaper's bucket below, so the search may aim small bursts.
    // A fast line's first reading ends the search: paced streams read it (see correct_for_bucket).
    // A search that has read nothing stops within a hundredth of a 10 s upload test,
    // and leaves the first paced stream room in it.
    const BandResult b = band_search(
        prober, target, dp_ttl, ifindex, flood_host, q, median_Bps, &edge, &reason, &trace, &readings,
        BandSearchOptions{.slope_corrected = true,
                          .max_bytes = cap,
                          .stop_at_Bps = kStreamLine_Bps,
                          .give_up_s = kPressGiveUp_s,
                          .reserve_s = kFirstStream_s,
                          .blind_frames = kBlindPressFrames});
    out.ok = b.ok;
    out.rate_Bps = b.rate_Bps;
    if (b.ok) {
      const IfCounters searched = read_counters(ifindex);
      const double spent =
          before.ok && searched.ok ? static_cast<std::uint32_t>(searched.out_octets - before.out_octets) : 0.0;
      slope_text =
          correct_for_bucket(prober, {target, dp_ttl, ifindex, flood_host, kBandFloodPort, q, spent, b.first_Bps},
                             readings, out.rate_Bps, &out.trusted, &out.why);
    } else {
      out.why = tx_read_why_of_band_reason(reason);
    }
    if (prober.capped() && !(out.ok && out.rate_Bps > 0)) out.why = TxReadWhy::budget;
  }
  out.ran = true;
  if (prober.capped()) {
    char capped[200];
    std::snprintf(capped, sizeof capped, "%s: stopped at its cap, %.2f MB of bursts sent, the next would pass %.2f MB",
                  what, prober.sent_bytes() / 1e6, cap / 1e6);
    log(capped);
  }
  const IfCounters after = read_counters(ifindex);
  if (before.ok && after.ok) {
    // 32-bit counters: the difference wraps correctly for anything under 4 GiB.
    const std::uint32_t sent = after.out_octets - before.out_octets;
    char line[160];
    std::snprintf(line, sizeof line, "%s: band search done, %.2f MB sent by the interface meanwhile", what,
                  static_cast<double>(sent) / 1e6);
    log(line);
  }
  if (edge.set()) {
    line.router_fifo.merge(overflow_edge_candidate(edge, clock_->unix_s()));
    persist("persist_fp", kTx, 0, 0, 0);
    log(router_fifo_text(line.router_fifo));
  }
  if (!trace.empty()) log(std::string(what) + ": " + trace + (reason.empty() ? "" : " (" + reason + ")"));
  if (!slope_text.empty()) log(std::string(what) + ": " + slope_text);
  return out;
}

double RealEstimator::press_uplink_hint(LineRecord& line) {
  if (const CommittedLine c = committed_line(kTx); c.set && c.value > 0) return c.value;
  {
    std::lock_guard g(mutex_);
    if (startup_ballpark_Bps_[kTx] > 0) return startup_ballpark_Bps_[kTx];
  }
  const std::optional<double> h = ballpark_from_history(line.line_est, line.ballpark, clock_->unix_s());
  return h && *h > 0 ? *h : 0;
}

RealEstimator::TrainPress RealEstimator::run_train_press(const std::string& target, int ifindex, double hint_Bps) {
  TrainPress out;
  // About kPressAllowanceS of the rate the trains show; as the band search's
  // press, never more than one second of the uplink known.
  const double cap = hint_Bps * kTxPressCap_s;
  char head[200];
  std::snprintf(head, sizeof head,
                "tx burst: k-trains at TTL %d (uplink about %s: below the band search's reach), about %.0f KB, at "
                "most %.0f KB",
                passive_dp_ttl_, format_mbit(hint_Bps).c_str(), hint_Bps * kPressAllowanceS / 1024.0, cap / 1024.0);
  log(head);
  RealActiveProber real_prober([this](const std::string& host) { return flood_permitted(host); });
  CappedProber prober(real_prober, cap);
  // The trains' own rate, once they show one, sets what they may spend.
  const KTrainAllowance allowance = [hint_Bps](double rate_Bps) {
    return (rate_Bps > 0 ? rate_Bps : hint_Bps) * kPressAllowanceS;
  };
  const IfCounters before = read_counters(ifindex);
  KTrainBallpark k;
  {
    std::lock_guard probe(probe_mutex_);
    k = run_k_trains(prober, target, passive_dp_ttl_, te_has_tau_, te_tau_us_, kTrainFrames, kTrainPairs, allowance);
  }
  const IfCounters after = read_counters(ifindex);
  char done[200];
  const double sent = before.ok && after.ok ? static_cast<std::uint32_t>(after.out_octets - before.out_octets) : 0.0;
  if (k.ok) {
    std::snprintf(done, sizeof done, "tx burst: k-train %s (%s, L %.1f us, S %.1f us, %d+%d trains), %.0f KB sent",
                  format_mbit(k.rate_Bps).c_str(), k.method.c_str(), k.big_gap_us, k.small_gap_us, k.n_big,
                  k.n_small, sent / 1024.0);
    out.rate_Bps = k.rate_Bps;
  } else {
    out.why = k.budget_stop ? TxReadWhy::budget : TxReadWhy::few_answers;
    std::snprintf(done, sizeof done, "tx burst: k-train gave no rate (%s), %.0f KB sent",
                  k.budget_stop ? "no readable train fits half a second of the uplink" : "too few answers per train",
                  sent / 1024.0);
  }
  log(std::string(done) + (k.trains.empty() ? "" : " [" + k.trains + "]"));
  return out;
}

void RealEstimator::note_tx_burst(TxReadWhy why, const char* what) {
  const std::string sentence = tx_read_why_sentence(why);
  if (!sentence.empty()) log(std::string(what) + ": " + sentence);
  std::lock_guard g(mutex_);
  sample_.tx_burst_note = sentence;
}

bool RealEstimator::run_tx_burst(const std::string& target, int ifindex, bool hwm, double age_limit_s,
                                 LineRecord& line, const BurstOptions& options) {
  throughput_windows_.clear_history();
  {
    std::lock_guard g(mutex_);
    rx_active_burst_ = false;
    tx_active_burst_ = true;
  }
  live_rates_.own_burst = true;
  publish_sample(false, false);
  PressRecord record = new_press_record(kTx, options.by);
  refresh_link_speeds();
  std::string reason;
  const ActiveDutyVerdict duty = burst_duty_gate(kTx, ifindex, options, &reason);
  if (!duty.allowed) {
    log("tx burst skipped: " + duty.reason + (reason.empty() ? "" : " (" + reason + ")"));
    log_press(record, "refused", press_why_code(duty.reason));
    set_active_burst(false, false, false);
    return false;
  }
  std::string out = "no_reading";
  std::string why;
  bool ran = false;
  std::string flood_host;
  {
    std::lock_guard g(mutex_);
    flood_host = setup_.flood_host;
  }
  if (passive_dp_ttl_ <= 0) {
    out = "refused";
    why = "no_te";
  } else if (ifindex == 0) {
    out = "refused";
    why = "no_ifx";
  } else if (!flood_permitted(flood_host)) {
    // The sink must be a documentation address routed through the default
    // gateway; the guard traced why it is not.
    out = "refused";
    why = "no_sink";
  } else if (const double hint = press_uplink_hint(line); hint > 0 && hint < kTrainPressBelow_Bps) {
    // A slow uplink: TTL trains within half a second of the rate they show.
    ran = true;
    const TrainPress t = run_train_press(target, ifindex, hint);
    note_tx_burst(t.why, "tx burst");
    if (t.rate_Bps > 0) {
      publish_candidate(false, t.rate_Bps);
      const double now = clock_->unix_s();
      const CommitVerdict v = commit_line(kTx, t.rate_Bps, kTrainPressConfidence, CommitSource::measured, now,
                                          age_limit_s, hwm, line, kBallparkTier, kNoStepDownIndex, false,
                                          "tx.burst.ktrain", false);
      log("tx burst ballpark (k-train): " + format_mbit(t.rate_Bps) + " " + commit_verdict_text(kTx, v));
      publish_line_values();
      record.value_kbit = kbit_of(t.rate_Bps);
      record.act = to_string(v);
      out = "committed";
    }
  } else {
    const BandRun b = run_band_search(target, ifindex, line, "tx burst", press_uplink_hint(line));
    ran = b.ran;
    TxReadWhy why_none = b.ok && b.rate_Bps > 0 ? TxReadWhy::none : b.why == TxReadWhy::none ? TxReadWhy::busy : b.why;
    if (b.ok && b.rate_Bps > 0) {
      if (b.rate_Bps >= link_speed_ceiling(kTx)) {
        out = "over_ceiling";
        record.value_kbit = kbit_of(b.rate_Bps);
        why_none = TxReadWhy::over_link;
      } else if (const CommittedLine held = committed_line(kTx); !b.trusted && held.set && b.rate_Bps < held.value) {
        // A busy host only ever delays markers, so an untrusted reading errs
        // slow: it never lowers the line.
        log("tx burst ballpark (burst-overflow, timing untrusted): " + format_mbit(b.rate_Bps) + " is under the line's " +
            format_mbit(held.value) + " and a busy host's delays only read slow: the line stands");
        out = "no_reading";
        why_none = TxReadWhy::held;
      } else if (!b.trusted) {
        // The drains did not agree (a busy host or a jittery path delayed
        // some markers): the rate is a ballpark, never a measurement.
        publish_candidate(false, b.rate_Bps);
        const CommitVerdict v =
            commit_line(kTx, b.rate_Bps, kTrainPressConfidence, CommitSource::measured, clock_->unix_s(), age_limit_s,
                        hwm, line, kBallparkTier, kNoStepDownIndex, false, "tx.burst.untrusted", false);
        log("tx burst ballpark (burst-overflow, timing untrusted): " + format_mbit(b.rate_Bps) + " " +
            commit_verdict_text(kTx, v));
        publish_line_values();
        record.value_kbit = kbit_of(b.rate_Bps);
        record.act = to_string(v);
        out = "committed";
      } else {
        publish_candidate(false, b.rate_Bps);
        const double now = clock_->unix_s();
        double median_Bps = 0;
        const CommitVerdict v = commit_measured_tx("tx.burst", b.rate_Bps, now, age_limit_s, hwm, line, &median_Bps);
        log("tx burst MEASURED (burst-overflow): " + format_mbit(b.rate_Bps) + " (window median " +
            format_mbit(median_Bps) + ") " + commit_verdict_text(kTx, v));
        (void)commit_fused_pick(kTx, b.rate_Bps, 1.0, now, age_limit_s, hwm, line,
                                [](const std::string&) {}, true, -1.0, 0, 0, false);
        publish_line_values();
        record.value_kbit = kbit_of(b.rate_Bps);
        record.median_kbit = kbit_of(median_Bps);
        record.act = to_string(v);
        out = "committed";
      }
    }
    note_tx_burst(why_none, "tx burst");
  }
  log_press(record, out, why);
  set_active_burst(false, false, ran);
  return ran;
}

RealEstimator::DispatchResult RealEstimator::run_pressed_bursts(const std::string& target, int ifindex, bool hwm,
                                                                double age_limit_s, LineRecord& line,
                                                                double& last_burst_s) {
  bool rx_press = false, tx_press = false;
  {
    std::lock_guard g(mutex_);
    rx_press = std::exchange(press_request_[kRx], false);
    tx_press = std::exchange(press_request_[kTx], false);
  }
  const bool rx_remeasure = commit_.take_remeasure_request(kRx);
  const bool tx_remeasure_req = commit_.take_remeasure_request(kTx);
  if (!rx_press && !tx_press && !rx_remeasure && !tx_remeasure_req) return {};
  if (!priority_raised_) set_process_priority(true);
  if (rx_press) {
    const bool took = begin_active_measurement("rx_burst");
    const bool ran = run_rx_burst(target, ifindex, hwm, age_limit_s, line, {false, 0, "button"});
    if (took) end_active_measurement(ran);
    if (ran) last_burst_s = auto_timers_.last_press[kRx] = clock_->steady_s();
  } else if (rx_remeasure) {
    std::string block;
    {
      std::lock_guard g(mutex_);
      PressBlockInputs in;
      in.active_name = active_measurement_name_locked();
      in.shared = passive_.press_line_shared;
      in.lan = passive_.press_lan_busy;
      in.te_path = passive_.press_te_available;
      in.rx_gate = std::string();
      block = press_block(kRx, in);
    }
    if (!block.empty()) {
      log("rx re-measure (cross-check) skipped: press blocked (" + block + ")");
      PressRecord r = new_press_record(kRx, "remeasure");
      log_press(r, "refused", block);
    } else {
      log("rx re-measure (cross-check): pressing rx burst (automatic)");
      const bool took = begin_active_measurement("remeasure");
      const bool ran = run_rx_burst(target, ifindex, hwm, age_limit_s, line, {true, last_burst_s, "remeasure"});
      if (took) end_active_measurement(ran);
      if (ran) last_burst_s = auto_timers_.last_press[kRx] = clock_->steady_s();
    }
  }
  if (tx_press) {
    const bool took = begin_active_measurement("tx_burst");
    const bool ran = run_tx_burst(target, ifindex, hwm, age_limit_s, line, {false, 0, "button"});
    if (took) end_active_measurement(ran);
    if (ran) last_burst_s = auto_timers_.last_press[kTx] = clock_->steady_s();
  }
  return {true, tx_remeasure_req};
}

void RealEstimator::tx_remeasure(const std::string& target, int ifindex, bool hwm, double age_limit_s,
                                 LineRecord& line, double& last_burst_s) {
  PressRecord record = new_press_record(kTx, "remeasure");
  std::string reason;
  const ActiveDutyVerdict duty = burst_duty_gate(kTx, ifindex, {true, last_burst_s, "remeasure"}, &reason);
  if (!duty.allowed) {
    log("tx re-measure skipped: " + duty.reason + (reason.empty() ? "" : " (" + reason + ")"));
    log_press(record, "refused", press_why_code(duty.reason));
    return;
  }
  ++tx_remeasures_;
  std::string out = "no_reading";
  const bool took = begin_active_measurement("remeasure");
  throughput_windows_.clear_history();
  {
    std::lock_guard g(mutex_);
    rx_active_burst_ = false;
    tx_active_burst_ = true;
  }
  live_rates_.own_burst = true;
  publish_sample(false, false);
  const BandRun b = run_band_search(target, ifindex, line, "tx re-measure");
  set_active_burst(false, false, true);
  bool committed = false;
  if (b.ok && b.rate_Bps > 0 && !b.trusted) {
    log("tx re-measure (cross-check): " + format_mbit(b.rate_Bps) +
        " is no measurement (timing untrusted: the drains did not agree); the line stands");
    record.value_kbit = kbit_of(b.rate_Bps);
  } else if (b.ok && b.rate_Bps > 0) {
    if (b.rate_Bps < link_speed_ceiling(kTx)) {
      const double now = clock_->unix_s();
      double median_Bps = 0;
      const CommitVerdict v = commit_measured_tx("tx.remeasure", b.rate_Bps, now, age_limit_s, hwm, line, &median_Bps);
      log("tx re-measure (cross-check): " + format_mbit(b.rate_Bps) + " (window median " + format_mbit(median_Bps) +
          ") " + commit_verdict_text(kTx, v));
      publish_line_values();
      record.value_kbit = kbit_of(b.rate_Bps);
      record.median_kbit = kbit_of(median_Bps);
      record.act = to_string(v);
      out = "committed";
      committed = true;
    } else {
      record.value_kbit = kbit_of(b.rate_Bps);
      out = "over_ceiling";
    }
  }
  if (!committed) log("tx re-measure (cross-check): no clean measurement");
  last_burst_s = clock_->steady_s();
  if (took) end_active_measurement(true);
  log_press(record, out, "");
}

void RealEstimator::loop_press_dispatch(const MainLoopArgs& args, const MainLoopPass& pass) {
  LineRecord& line = store_.line_record(store_.cur_line);
  const DispatchResult r = run_pressed_bursts(args.target, args.ifindex, pass.hwm, args.hwm_fresh_s, line, last_burst_s_);
  if (!r.tx_remeasure || passive_dp_ttl_ <= 0 || args.ifindex == 0) return;
  {
    std::lock_guard g(mutex_);
    if (flow_source_ == "etw_per_flow") return;  // the per-flow tier measures the uplink itself
  }
  tx_remeasure(args.target, args.ifindex, pass.hwm, args.hwm_fresh_s, line, last_burst_s_);
}

void RealEstimator::loop_auto_burst(const MainLoopArgs& args, const MainLoopPass& pass) {
  const double now = pass.now;
  const double prev = auto_tick_prev_s_;
  auto_tick_prev_s_ = now;
  if (config_.no_probes || prev < 0 || !(now > prev)) return;
  const double rate = std::max(pass.step.rx_Bps, pass.step.tx_Bps);
  const bool busy = pass.step.burst || pass.step.onset;
  LineRecord& line = store_.line_record(store_.cur_line);
  (void)tick_auto_burst_timer(args.target, args.ifindex, pass.hwm, args.hwm_fresh_s, line, rate, prev, now, busy,
                              last_burst_s_);
}

}  // namespace lineest
