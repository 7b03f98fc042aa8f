// The held rx echo ladder at start-up: the rx ballpark the start-up takes from
// it against the tx value, and the sweep the main loop runs for a seat whose
// NIC law came from the store (no echoes were sent, so no ladder is held).
// The decisions are in lineest/sched/rx_ladder.h; this file does the I/O.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/passive/nic_law_resolution.h"
#include "lineest/probes/burst_pass.h"
#include "lineest/sched/rx_burst_gate.h"
#include "lineest/sched/rx_ladder.h"

namespace lineest {
namespace {

constexpr int kRx = 0;
constexpr int kTx = 1;
// The loop sweeps at most twice a session for a cold-burst reading, the second
// this long after a first that gave none.
constexpr int kLoopSweeps = 2;
constexpr double kLoopSweepRetry_s = 30.0;
constexpr double kLoopSweepRetryMax_s = 960.0;
constexpr double kSecondsPerDay = 86400.0;

StoredLadder stored_ladder(const std::vector<LadderSample>& samples, const std::string& hop, double now_s) {
  StoredLadder out;
  out.t = now_s;
  out.hop = hop;
  for (const LadderSample& s : samples) out.rungs.push_back({s.octets, s.onset_us, s.span_us});
  return out;
}

std::vector<LadderSample> ladder_of(const StoredLadder& stored) {
  std::vector<LadderSample> out;
  for (const auto& r : stored.rungs) out.push_back({r[0], r[1], r[2]});
  return out;
}

}  // namespace

void RealEstimator::keep_rx_ladder(const std::string& hop) {
  NicLawMembers& m = nic_law_;
  if (m.rx_ladder.empty() || m.rx_ladder_via_gateway || hop.empty()) return;
  store_.line_record(store_.cur_line).rx_ladder = stored_ladder(m.rx_ladder, hop, clock_->unix_s());
  persist("persist_fp", kRx, 0, 0, 0);
}

bool RealEstimator::reuse_stored_rx_ladder() {
  NicLawMembers& m = nic_law_;
  const StoredLadder& stored = store_.line_record(store_.cur_line).rx_ladder;
  const double now = clock_->unix_s();
  if (!m.rx_ladder_wanted || !m.rx_ladder.empty() || echo_hop_addr_.empty()) return false;
  if (!stored.usable(echo_hop_addr_, now, kNicFpMaxAgeDays * kSecondsPerDay)) return false;
  m.rx_ladder = ladder_of(stored);
  m.rx_ladder_via_gateway = false;
  m.rx_ladder_max_b = ladder_max_octets(m.rx_ladder);
  m.rx_ladder_wanted = false;
  update_rx_burst_button();
  char text[200];
  std::snprintf(text, sizeof text,
                "startup rx ladder sweep: not run - this seat's ladder at %s (%zu rungs, %.0fd old) is held for the rx "
                "burst gate",
                stored.hop.c_str(), stored.rungs.size(), (now - stored.t) / kSecondsPerDay);
  log(text);
  return true;
}

void RealEstimator::startup_rx_ballpark(double tx_Bps, double age_limit_s, LineRecord& line) {
  NicLawMembers& m = nic_law_;
  if (m.rx_ladder.empty()) {
    log("startup rx ballpark: no ladder samples (reflector unusable / probe skipped)");
    return;
  }
  bool hwm = false;
  {
    std::lock_guard g(mutex_);
    hwm = hwm_active(etw_tier_, setup_.hwm, flow_source_);
  }
  set_active_burst(true, false, false);
  const auto [value, ok] = evaluate_rx_ladder(m.rx_ladder, tx_Bps, rx_ladder_tx_band(tx_Bps), m.rx_ladder_via_gateway,
                                              m.rx_ladder_max_b, "rx.echo.ballpark", hwm, age_limit_s, line, nullptr);
  set_active_burst(false, false, true);
  if (!ok) {
    log("startup rx ballpark: ladder abstained (indeterminate / gateway-only / <4 rungs)");
    return;
  }
  publish_ballpark(true, value);
  {
    std::lock_guard g(mutex_);
    startup_ballpark_Bps_[kRx] = value;
  }
  log("startup rx ballpark " + format_mbit(value) + " (ladder)");
  publish_line_values();
}

bool RealEstimator::record_ladder_burst_pass(LineRecord& line, FirstByteFit* fit_out) {
  NicLawMembers& m = nic_law_;
  const CommittedLine tx = committed_line(kTx);
  if (m.rx_ladder.empty() || m.rx_ladder_via_gateway || !tx.set || !(tx.value > 0)) return false;
  m.rx_ladder_pass_tx_Bps = tx.value;
  FirstByteLadder in;
  for (const LadderSample& p : drop_stray_onsets(m.rx_ladder)) in.rungs.push_back({p.octets, p.onset_us, p.span_us});
  in.tx_Bps = tx.value;
  const TxBand band = rx_ladder_tx_band(tx.value);
  in.band_lo_Bps = band.lo_Bps;
  in.band_hi_Bps = band.hi_Bps;
  const FirstByteFit fit = analyze_first_byte_ladder(in);
  if (fit_out) *fit_out = fit;
  const BurstPass summary = first_byte_summary(fit, clock_->unix_s(), m.rx_ladder_max_b);
  if (!(summary.bps > 0)) {
    log(std::string("rx ladder (cold burst): no reading (") + first_byte_verdict_name(fit.verdict) +
        (fit.note.empty() ? "" : "; " + fit.note) + ")");
    return false;
  }
  line.burst_pass = merge_burst_pass(line.burst_pass, summary);
  persist("persist_fp", kRx, 0, 0, 0);
  char text[200];
  std::snprintf(text, sizeof text, "rx ladder (cold burst): the router passed it at %s (%s%s)",
                format_mbit(summary.bps).c_str(), summary.verdict.c_str(),
                summary.knee_b > 0 ? ", a knee: a token bucket" : "");
  log(text);
  return true;
}

bool RealEstimator::startup_rx_ladder_sweep(const std::string& host, int ifindex) {
  NicLawMembers& m = nic_law_;
  {
    // A ladder held from before the tx line was known (a fresh seat's start-up)
    // reads the cold burst once there is one, and again when it changes.
    LineRecord& line = store_.line_record(store_.cur_line);
    const CommittedLine tx = committed_line(kTx);
    if (!(line.burst_pass.bps > 0) && !m.rx_ladder.empty() && !m.rx_ladder_via_gateway && tx.set &&
        tx.value != m.rx_ladder_pass_tx_Bps && record_ladder_burst_pass(line))
      update_rx_burst_button();
  }
  // A known seat holds the ladder it stored at this hop instead of sweeping again.
  if (reuse_stored_rx_ladder()) return false;
  LadderSweepFacts f;
  f.wanted = m.rx_ladder_wanted;
  f.ladder_held = !m.rx_ladder.empty();
  f.deferred = startup_deferral_.startup_deferred || startup_deferral_.nic_law_deferred;
  f.retry_at_s = std::max(startup_deferral_.retry_at, m.rx_ladder_retry_at_s);
  f.now_s = clock_->steady_s();
  if (f.wanted && !f.ladder_held && !f.deferred && f.retry_at_s <= f.now_s) {
    RxBurstGateInputs in = rx_burst_gate_inputs();
    const CommittedLine tx = committed_line(kTx);
    const CommittedLine rx = committed_line(kRx);
    in.tx_line_Bps = tx.set ? tx.value : 0.0;
    in.rx_line_Bps = rx.set ? rx.value : 0.0;
    f.gate_block = rx_burst_block_name(rx_burst_gate_without_ladder(in).block);
    f.cost_blocked = f.gate_block.empty() && large_blocked_by_cost(clock_->unix_s());
  }
  const LadderSweepDecision d = startup_ladder_sweep_step(f);
  switch (d.step) {
    case LadderSweepStep::idle:
      return false;
    case LadderSweepStep::drop_wish:
      m.rx_ladder_wanted = false;
      return false;
    case LadderSweepStep::not_run:
      if (note_ladder_not_run(m.rx_ladder_not_run_reason, d.reason))
        log("startup rx ladder sweep: not run (" + d.reason + ")");
      return false;
    case LadderSweepStep::go:
      break;
  }
  if (!(committed_rx_ladder_scale() > 0)) {
    m.rx_ladder_wanted = false;
    log("startup rx ladder sweep: not run (" + rx_ladder_too_slow_sentence(committed_line(kRx).value) + ")");
    return false;
  }
  // Under the test seam the hop is the injected one; no search is sent.
  const bool may_probe = deps_.fingerprint_probe || !deps_.skip_hop_search;
  const bool hop_usable = may_probe && !host.empty() && (deps_.skip_hop_search ? echo_hop_usable_ : locate_target_hop(host));
  if (!hop_usable) {
    m.rx_ladder_wanted = false;
    log("startup rx ladder sweep: not run (no usable ISP hop to reflect the ladder; never the direction target, and "
        "a gateway ladder carries no line)");
    return true;
  }
  const std::string hop = echo_hop_addr_;
  startup_deferral_.defer_armed = false;
  std::string reason;
  if (check_foreign_traffic(ifindex, &reason)) {
    // The sweep waits on the calibration's retry time without marking the tx sweep deferred.
    const bool kept = startup_deferral_.startup_deferred;
    defer_startup_calibration(reason.empty() ? "foreign traffic active" : reason);
    startup_deferral_.startup_deferred = kept;
    return true;
  }
  if (!begin_active_measurement("startup_cal")) return false;
  if (startup_deferral_.defer_logged) {
    startup_deferral_.defer_logged = false;
    startup_deferral_.defer_count = 0;
    log("startup calibration resumed: traffic quiet");
  }
  m.rx_ladder_not_run_reason.clear();
  const double scale = committed_rx_ladder_scale();
  char head[256];
  std::snprintf(head, sizeof head,
                "startup rx ladder sweep: running at %s - this session's start-up sent no echoes beyond the line, so "
                "it holds no ladder for the rx burst gate (worst case %.2f MB, both directions; echo sizes x%.2f, "
                "typically %.2f MB)",
                hop.c_str(), rx_ladder_sweep_worst_bytes(scale) / 1e6, scale, rx_ladder_sweep_bytes(scale) / 1e6);
  log(head);
  m.rx_ladder_wanted = false;
  bool ran = false;
  std::atomic<bool> line_busy{false};
  std::vector<LadderSample> samples;
  {
    std::lock_guard probe(probe_mutex_);
    samples = rx_ladder_sweep(ifindex, hop, &ran, scale, &line_busy);
  }
  if (ran && line_busy.load()) {
    // What it read beside the traffic is that traffic's timing: nothing is kept.
    // Each stop waits twice as long as the one before (a line in use most of
    // the time gets a few short tries, not one every half minute).
    const double wait_s = std::min(kLoopSweepRetry_s * std::pow(2.0, m.rx_ladder_stops), kLoopSweepRetryMax_s);
    ++m.rx_ladder_stops;
    m.rx_ladder_wanted = true;
    m.rx_ladder_retry_at_s = clock_->steady_s() + wait_s;
    log("startup rx ladder sweep: stopped after " + std::to_string(samples.size()) +
        " samples - the line stayed in use for a second before a burst; again in " +
        std::to_string(static_cast<int>(wait_s)) + " s, when it is quiet");
  } else if (ran && !samples.empty()) {
    m.rx_ladder = samples;
    m.rx_ladder_via_gateway = false;
    m.rx_ladder_max_b = 0;
    for (const LadderSample& s : samples) m.rx_ladder_max_b = std::max(m.rx_ladder_max_b, s.octets);
    ++m.rx_ladder_sweeps;
    LineRecord& line = store_.line_record(store_.cur_line);
    std::string again;
    if (!(line.burst_pass.bps > 0) && !record_ladder_burst_pass(line) && m.rx_ladder_sweeps < kLoopSweeps) {
      // Too few echoes answered on time (a busy host) to read the cold burst:
      // the ladder is not held, and one more sweep follows a while later.
      m.rx_ladder.clear();
      m.rx_ladder_wanted = true;
      m.rx_ladder_retry_at_s = clock_->steady_s() + kLoopSweepRetry_s;
      again = "; one more sweep in " + std::to_string(static_cast<int>(kLoopSweepRetry_s)) + " s";
    }
    keep_rx_ladder(hop);
    const RxBurstGate gate = update_rx_burst_button();
    log("startup rx ladder sweep: " + std::to_string(samples.size()) + " samples - rx burst button " +
        (gate.sweep_first ? std::string("available to a press that sweeps first")
         : gate.available ? std::string("available")
                          : "unavailable (" + rx_burst_block_name(gate.block) + ")") +
        " (nothing submitted: a press measures with its own sweep)" + late_echo_note() + again);
  } else if (ran) {
    update_rx_burst_button();
    log("startup rx ladder sweep: returned no samples - the rx burst button stays unavailable until a sweep answers "
        "(next start, or a fingerprint re-probe)");
  } else {
    log("startup rx ladder sweep: no interface to sweep on");
  }
  end_active_measurement(ran);
  return true;
}

}  // namespace lineest
