// The rx side of the active bursts: the rx burst gate on the estimator's facts
// and its button, the held echo ladder, the ladder's evaluation into an rx
// ballpark, and the rx burst that sweeps a fresh ladder.
#include <algorithm>
#include <cstdio>
#include <set>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/base/units.h"
#include "lineest/decisions/commit.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/probes/flood.h"
#include "lineest/probes/nic_fingerprint_probe.h"
#include "lineest/probes/burst_pass.h"
#include "lineest/probes/counter_law.h"
#include "lineest/sched/rx_burst_gate.h"
#include "lineest/sched/rx_ladder.h"

namespace lineest {
namespace {

// The direction index that committed_line, commit_.tier, commit_line and the press records take;
// kTx is its counterpart.
constexpr int kRx = 0;
constexpr int kTx = 1;
// Every line value a ladder submits carries this one confidence; what sets a stronger reading
// apart from a weaker one is the tier, which rx_ladder_choice picks.
constexpr double kBallparkConfidence = 0.55;
// The lowest tier that counts as measured; both uses compare with >=, so higher tiers count too.
constexpr int kMeasuredTier = 3;

constexpr double kSweepBudget_s = 15.0;
// A sweep beside the user's traffic waits this long for a quiet line before a
// burst; longer, and the line is in use.
constexpr double kSweepQuietWait_s = 1.0;
// Echo bursts of the top size a press times the counter clock with: as many as
// the start-up's law probe sends where the full ladder still fits the line's
// share beside them (a busy host loses some to late counter reads), else as
// many as the law classifiers need (the probe sends more from its spare echoes
// while too few resolve), so a slower line's ladder keeps most of its share.
constexpr int kPressLawBursts = 8;
constexpr int kPressLawBurstsLeast = kMinLawBursts;

// Smallest and largest echo size of a ladder. The empty case must return early, since
// minmax_element would hand back end iterators that may not be dereferenced.
std::pair<double, double> size_range(const std::vector<LadderSample>& ladder) {
  if (ladder.empty()) return {0, 0};
  const auto [lo, hi] = std::minmax_element(
      ladder.begin(), ladder.end(), [](const LadderSample& a, const LadderSample& b) { return a.octets < b.octets; });
  return {lo->octets, hi->octets};
}



// One line on a fit for the trace: verdict, rungs, the crossing rate with its
// 95 % band, the span rate, the sender's rate it was read against (Mbit/s).
std::string first_byte_fit_text(const FirstByteFit& fit, double tx_Bps) {
  // Bytes per second to Mbit/s text, or "-" where there is no value: 12,500,000 becomes "100.0".
  // The test is written as !(Bps > 0) so that a NaN also reads as missing.
  const auto mbit = [](bool ok, double Bps) -> std::string {
    if (!ok || !(Bps > 0)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", Bps * 8 / 1e6);
    return b;
  };
  char buf[320];
  // snprintf stops at the buffer's size, so a long note is cut short, not written past the end.
  // The c_str() pointers come from temporaries that live until this whole statement is done.
  std::snprintf(buf, sizeof buf, "%s, %d sizes, crossing %s (95%% band %s-%s), span %s, against tx %s Mbit/s%s%s",
                first_byte_verdict_name(fit.verdict), fit.sizes, mbit(fit.crossing_valid, fit.crossing_Bps).c_str(),
                mbit(fit.crossing_lo_Bps > 0, fit.crossing_lo_Bps).c_str(),
                mbit(fit.crossing_hi_Bps > 0, fit.crossing_hi_Bps).c_str(), mbit(fit.span_valid, fit.span_Bps).c_str(),
                mbit(true, tx_Bps).c_str(), fit.note.empty() ? "" : "; ", fit.note.c_str());
  return buf;
}

}  // namespace

// Collects what the gate judges by from three places: the current line's record, the current
// adapter's record and the ladder held in nic_law_. A caller that wants a fresh ladder judged must
// therefore store it in nic_law_ first. The committed rates are left to
// rx_burst_gate_inputs_on_lines.
RxBurstGateInputs RealEstimator::rx_burst_gate_inputs() {
  RxBurstGateInputs in;
  const LineRecord& line = store_.line_record(store_.cur_line);
  in.burst_pass_Bps = line.burst_pass.bps;
  in.burst_knee_b = line.burst_pass.knee_b;
  // A knee counts only if its band has a positive low end and is not inverted; a band of 0 to 0
  // means there is none.
  in.rx_peak_knee = line.rx_peak.knee_b.lo > 0 && line.rx_peak.knee_b.lo <= line.rx_peak.knee_b.hi;
  const NicRecord& nic = store_.nic_record(store_.cur_nic);
  in.onset_res_us = nic.nic_fp.onset_res_us;
  in.passive_law = nic.nic_fp.law_source == "passive";
  in.gateway_ladder = nic_law_.rx_ladder_via_gateway;
  in.law_probe_allowed = press_law_probe_allowed();
  // The span is what separates the smallest from the largest rung: sizes 200 to 1400 give 1200.
  // Samples all of one size give 0, and without a held ladder the field keeps its default.
  if (!nic_law_.rx_ladder.empty()) {
    const auto [lo, hi] = size_range(nic_law_.rx_ladder);
    in.rung_span_b = hi - lo;
  }
  return in;
}

// Text to append to a log line, empty when no echo was late, so callers add it without asking. It
// speaks of the last probe that rx_ladder_probe really started.
std::string RealEstimator::late_echo_note() const {
  const auto [late, answered] = sweep_late_echoes_;
  if (late <= 0) return "";
  return "; timing untrusted: " + std::to_string(late) + " of " + std::to_string(answered) +
         " echoes were seen only after the host held the poller up (a busy machine), so they were not kept";
}

// The same facts plus the committed rates of both directions, where 0 stands for a direction with
// no committed line.
RxBurstGateInputs RealEstimator::rx_burst_gate_inputs_on_lines() {
  RxBurstGateInputs in = rx_burst_gate_inputs();
  const CommittedLine tx = committed_line(kTx);
  const CommittedLine rx = committed_line(kRx);
  in.tx_line_Bps = tx.set ? tx.value : 0.0;
  in.rx_line_Bps = rx.set ? rx.value : 0.0;
  return in;
}

// Works out the gate afresh, publishes its block name and ceiling, traces the change and returns
// the gate, so run_rx_burst acts on the same verdict the button shows. Call it again whenever the
// held ladder, the counter clock or a committed line has changed.
RxBurstGate RealEstimator::update_rx_burst_button() {
  const RxBurstGateInputs in = rx_burst_gate_inputs_on_lines();
  const RxBurstGate gate = rx_burst_button_gate(in, committed_line(kRx).set && commit_.tier(kRx) >= kMeasuredTier);
  const std::string name = rx_burst_block_name(gate.block);
  {
    // Token and ceiling change together under the lock, so a reader that holds it cannot see one
    // without the other. The block ends before the text is built and logged.
    std::lock_guard g(mutex_);
    rx_gate_token_ = name;
    sample_.rx_burst_max = gate.ladder_ceiling_Bps * kKbitPerByte;
    publish_press_blocks();
  }
  // A change of the reason within one block name is traced too.
  const std::string text =
      gate.law_first ? std::string("rx burst button: AVAILABLE (a press times the adapter's counter clock with echo "
                                   "bursts beyond the line and sweeps its own echo ladder first, and reads how the "
                                   "router passes a cold burst before the line)")
      : gate.sweep_first ? std::string("rx burst button: AVAILABLE (a press sweeps its own echo ladder first and reads "
                                     "how the router passes a cold burst before the line)")
      : gate.available ? "rx burst button: AVAILABLE (ladder resolves <= " + format_mbit(gate.ladder_ceiling_Bps) + ")"
                       : "rx burst button: unavailable (" + name + ") \xe2\x80\x94 " + rx_burst_block_sentence(in, gate);
  // Kept for run_rx_burst, which logs it when it refuses a press; it is emptied while the button
  // is available so that no old reason lingers.
  rx_gate_sentence_ = gate.available ? std::string() : rx_burst_block_sentence(in, gate);
  // Logged only when the text differs from the last one, so frequent calls do not fill the trace.
  // The ceiling is part of the text, so a new ceiling is traced as well.
  if (rx_button_logged_ != text) {
    rx_button_logged_ = text;
    log(text);
  }
  return gate;
}

// A probe with no law bursts, of which only the ladder is kept. The late echo counts are still
// stored by rx_ladder_probe.
std::vector<LadderSample> RealEstimator::rx_ladder_sweep(int ifindex, const std::string& reflector, bool* ran,
                                                         double scale, std::atomic<bool>* line_busy) {
  return std::move(rx_ladder_probe(ifindex, reflector, ran, scale, 0, line_busy).ladder);
}

// Sets *ran to false only for interface 0, where nothing is probed and the late echo counts stay
// as they were. True means a probe was started, not that it brought samples; callers must still
// check for an empty ladder.
NicFingerprint RealEstimator::rx_ladder_probe(int ifindex, const std::string& reflector, bool* ran, double scale,
                                              int law_bursts, std::atomic<bool>* line_busy) {
  if (ifindex == 0) {
    if (ran) *ran = false;
    return {};
  }
  if (ran) *ran = true;
  NicFingerprint fp;
  // An injected probe goes before both real ones. It is not given line_busy, so the quiet wait
  // does not apply on this path.
  if (deps_.fingerprint_probe) {
    fp = deps_.fingerprint_probe(ifindex, reflector, law_bursts, kSweepBudget_s, 0, scale);
  } else if (line_busy && ifindex > 0) {
    // Only a caller that passes line_busy, with a positive interface index, gets the wait for a
    // quiet line; run_rx_burst passes none and takes the plain probe below.
    FingerprintIo io = interface_fingerprint_io(ifindex);
    io.quiet_wait_s = kSweepQuietWait_s;
    io.busy = line_busy;
    fp = probe_nic_fingerprint(io, reflector, law_bursts, kSweepBudget_s, 0, scale);
  } else {
    fp = probe_nic_fingerprint(ifindex, reflector, law_bursts, kSweepBudget_s, 0, scale);
  }
  // The order is late first, then answered: late_echo_note and the busy host check in run_rx_burst
  // read the pair by position.
  sweep_late_echoes_ = {fp.ladder_echoes_late, fp.ladder_echoes};
  return fp;
}

// The echo size scale for the committed rx line, with 0 passed for a line not yet known.
// run_rx_burst takes a result that is not positive as a line too slow to sweep.
double RealEstimator::committed_rx_ladder_scale(int law_bursts) {
  const CommittedLine rx = committed_line(kRx);
  return rx_ladder_scale(rx.set ? rx.value : 0.0, law_bursts);
}

TxBand RealEstimator::rx_ladder_tx_band(double tx_Bps) {
  const CommittedLine tx = committed_line(kTx);
  // Exact equality is meant: the band of a measured line applies only when tx_Bps is the committed
  // value itself, as run_rx_burst passes it. A rate from elsewhere counts as unmeasured, however
  // high the committed tier.
  const bool measured = tx.set && tx.value == tx_Bps && commit_.tier(kTx) >= kMeasuredTier;
  return ladder_tx_band(tx_Bps, measured);
}

std::pair<double, bool> RealEstimator::evaluate_rx_ladder(const std::vector<LadderSample>& ladder, double tx_Bps,
                                                          const TxBand& tx_band, bool gateway, double largest_b,
                                                          const std::string& source, bool hwm, double age_limit_s,
                                                          LineRecord& line, RxLadderReport* report, bool fold_pass) {
  // The report is optional; with none given the code fills a local one, so the steps below need no
  // null checks.
  RxLadderReport local;
  RxLadderReport& r = report ? *report : local;
  // The exits run from the broadest obstacle to the narrowest, and each leaves its own word in
  // r.outcome. Up to the fit has_fit is not set, which is how run_rx_burst tells a missing fit
  // from one that abstained.
  if (gateway) {
    r.outcome = "gateway";
    return {0, false};
  }
  if (ladder.empty()) {
    r.outcome = "no_samples";
    return {0, false};
  }
  if (!(tx_Bps > 0)) {
    r.outcome = "no_tx";
    return {0, false};
  }
  FirstByteLadder in;
  // The fit sees the samples left after stray onsets are dropped; the caller's ladder is not
  // changed.
  for (const LadderSample& p : drop_stray_onsets(ladder)) in.rungs.push_back({p.octets, p.onset_us, p.span_us});
  in.tx_Bps = tx_Bps;
  in.band_lo_Bps = tx_band.lo_Bps;
  in.band_hi_Bps = tx_band.hi_Bps;
  const FirstByteFit fit = analyze_first_byte_ladder(in);
  r.has_fit = true;
  r.fit = fit;
  {
    char band[96] = "";
    if (tx_band.lo_Bps > 0 && tx_band.hi_Bps > 0)
      std::snprintf(band, sizeof band, " (band %.1f-%.1f)", tx_band.lo_Bps * 8 / 1e6, tx_band.hi_Bps * 8 / 1e6);
    log("rx ladder (" + source + "): " + first_byte_fit_text(fit, tx_Bps) + band);
  }
  const double now = clock_->unix_s();
  const BurstPass summary = first_byte_summary(fit, now, largest_b);
  // The caller clears fold_pass when this press has already recorded a cold burst reading, since
  // merging it again would count one reading twice. This comes before the choice, so the reading
  // is kept even if the ladder then gives no line value.
  if (fold_pass && summary.bps > 0) {
    line.burst_pass = merge_burst_pass(line.burst_pass, summary);
    persist("persist_fp", kRx, 0, 0, 0);
  }
  const RxLadderChoice choice = rx_ladder_choice(fit);
  // Recording a peak does not end the call. What keeps the rate from being submitted as a line is
  // the outcome check that follows.
  if (choice.peak) {
    update_rx_peak(choice.rate_Bps, "ladder", line, now);
    char text[256];
    std::snprintf(text, sizeof text,
                  "rx ladder (%s): honest span reads bucket peak (knee at %.0f bytes) - no line submit; %s recorded "
                  "as PEAK CLASS",
                  source.c_str(), fit.knee_bytes, format_mbit(choice.rate_Bps).c_str());
    log(text);
  }
  if (!choice.outcome.empty()) {
    r.outcome = choice.outcome;
    return {0, false};
  }
  const double candidate = choice.rate_Bps;
  // A rate equal to the link's ceiling is turned away too, and a zero, negative or NaN rate leaves
  // with the same "ceiling" outcome.
  if (!(candidate > 0) || candidate >= link_speed_ceiling(kRx)) {
    r.outcome = "ceiling";
    return {0, false};
  }
  const CommitVerdict v = commit_line(kRx, candidate, kBallparkConfidence, CommitSource::passive, now, age_limit_s,
                                      hwm, line, choice.tier, 0, false, source, false);
  r.tier = choice.tier;
  r.commit_text = commit_verdict_text(kRx, v);
  r.commit_word = to_string(v);
  // True says the rate was submitted; what commit_line decided about it is in commit_word and
  // commit_text.
  return {candidate, true};
}

// Runs one press from gate to commit. It returns false when refused before any echo is sent and
// true once a sweep has run, even if that sweep yields no value. The order matters: the counter
// clock is adopted before the gate is asked again, and the fresh ladder must be held before that,
// because the gate reads both from shared members.
bool RealEstimator::run_rx_burst(const std::string& target, int ifindex, bool hwm, double age_limit_s,
                                 LineRecord& line, const BurstOptions& options) {
  throughput_windows_.clear_history();
  {
    std::lock_guard g(mutex_);
    // The burst is marked active before the checks, so each return below, refusals included, has
    // to go through set_active_burst.
    rx_active_burst_ = true;
    tx_active_burst_ = false;
  }
  live_rates_.own_burst = true;
  publish_sample(false, false);
  // Made before the first check so that a refused press is logged as well.
  PressRecord record = new_press_record(kRx, options.by);
  const RxBurstGate gate = update_rx_burst_button();
  if (!gate.available) {
    const std::string name = rx_burst_block_name(gate.block);
    log("rx burst skipped: gate blocks (" + name + ") \xe2\x80\x94 " + rx_gate_sentence_);
    log_press(record, "refused", name);
    set_active_burst(false, false, false);
    return false;
  }
  std::string reason;
  const ActiveDutyVerdict duty = burst_duty_gate(kRx, ifindex, options, &reason);
  if (!duty.allowed) {
    log("rx burst skipped: " + duty.reason + (reason.empty() ? "" : " (" + reason + ")"));
    log_press(record, "refused", press_why_code(duty.reason));
    set_active_burst(false, false, false);
    return false;
  }
  // The common end of a press. stamp is both the last argument of set_active_burst and the return
  // value, and record is captured by reference, so fields filled in later still reach the log.
  const auto finish = [&](const std::string& out, const std::string& why, bool stamp) {
    log_press(record, out, why);
    set_active_burst(false, false, stamp);
    return stamp;
  };
  locate_target_hop(target);
  if (!echo_hop_usable_) {
    log("rx burst skipped: no usable ISP hop to reflect the ladder (never the direction target; a gateway ladder "
        "carries no line)");
    return finish("refused", "no_hop", false);
  }
  // A copy, so the whole press logs and probes the same address even if the member changes
  // meanwhile.
  const std::string hop = echo_hop_addr_;
  // Without a counter clock timed from echoes the press times one first: its
  // law bursts share the sweep's bytes.
  const int law_bursts = !gate.law_first                                 ? 0
                         : committed_rx_ladder_scale(kPressLawBursts) >= 1.0 ? kPressLawBursts
                                                                            : kPressLawBurstsLeast;
  // Worked out again for the law burst count just chosen. A scale of 1.0 or more beside
  // kPressLawBursts means the full ladder still fits; below that the count drops to the least,
  // which leaves the ladder a larger share.
  const double scale = committed_rx_ladder_scale(law_bursts);
  if (!(scale > 0)) {
    log("rx burst skipped: " + rx_ladder_too_slow_sentence(committed_line(kRx).value, law_bursts));
    return finish("refused", "too_slow", false);
  }
  // With interface 0 nothing will be sent, so no sweep is announced; the press then ends at the
  // no_ifx check.
  if (ifindex != 0) {
    char head[300];
    std::snprintf(head, sizeof head, "rx burst: ladder sweep at %s%s, at most %.2f MB of echoes (echo sizes x%.2f, "
                  "typically %.2f MB)", hop.c_str(),
                  law_bursts > 0 ? " after echo bursts that time the adapter's counter clock" : "",
                  rx_ladder_sweep_worst_bytes(scale, law_bursts) / 1e6, scale,
                  rx_ladder_sweep_bytes(scale, law_bursts) / 1e6);
    log(head);
  }
  bool ran = false;
  NicFingerprint probed;
  {
    // Like the start-up's law probe, the law bursts want their counter reads on
    // time: above-normal priority (where permitted) for this probe only.
    const bool raise = law_bursts > 0 && !priority_raised_;
    // A priority that was already raised is left alone, because lowering it after the probe would
    // undo a raise made elsewhere.
    if (raise) set_process_priority(true);
    // rx_ladder_probe does not take this lock itself, so its caller must hold it while the probe
    // runs.
    std::lock_guard probe(probe_mutex_);
    probed = rx_ladder_probe(ifindex, hop, &ran, scale, law_bursts);
    if (raise) set_process_priority(false);
  }
  // The law first: the gate below reads the counter clock, and the cold burst
  // the law bursts timed beyond the line.
  bool pass_read = ran && law_bursts > 0 && adopt_press_law(probed, hop, line);
  // Moved out only after adopt_press_law has read the fingerprint; probed.ladder must not be used
  // from here on.
  std::vector<LadderSample> points = std::move(probed.ladder);
  if (!ran) {
    log("rx burst skipped: no interface to sweep on");
    return finish("refused", "no_ifx", false);
  }
  // The set sorts the sizes and folds repeats: echoes of 200, 200, 600 and 1400 bytes are 4
  // samples but 3 rungs, with a dx_b of 1200.
  std::set<double> sizes;
  for (const LadderSample& p : points) sizes.insert(p.octets);
  record.has_ladder = true;
  record.ladder.hop = "isp";
  record.ladder.samples = static_cast<std::int32_t>(points.size());
  record.ladder.rungs = static_cast<std::int32_t>(sizes.size());
  record.ladder.dx_b = sizes.empty() ? 0 : *sizes.rbegin() - *sizes.begin();
  record.ladder.onset_res_us = store_.nic_record(store_.cur_nic).nic_fp.onset_res_us;
  const std::string n = std::to_string(points.size());
  // Must come before the swap below: the held ladder stays untouched, and *sizes.rbegin() needs at
  // least one size.
  if (points.empty()) {
    log("rx burst: fresh ladder sweep at " + hop + " returned no samples - nothing submitted (the held ladder is kept)" +
        late_echo_note());
    return finish("sweep_empty", "", true);
  }
  NicLawMembers& held = nic_law_;
  // held refers to nic_law_, so the writes below are what the gate will read. Ladder, gateway flag
  // and largest size belong together and are all set aside for the way back.
  std::vector<LadderSample> kept = std::move(held.rx_ladder);
  const bool kept_gateway = held.rx_ladder_via_gateway;
  const double kept_largest = held.rx_ladder_max_b;
  held.rx_ladder = points;
  held.rx_ladder_via_gateway = false;
  held.rx_ladder_max_b = *sizes.rbegin();
  // A press that the button let through for want of a cold-burst reading reads
  // it from its own ladder first (one sweep for both): the line is then judged
  // by the gate itself, never by the button's leave to sweep.
  FirstByteFit pass_fit;
  bool pass_fit_read = false;
  if (gate.sweep_first && !pass_read && !(line.burst_pass.bps > 0)) {
    // -1 marks that no fit was made; a value of 0 or more afterwards shows that
    // record_ladder_burst_pass got as far as fitting.
    pass_fit.sizes = -1;
    pass_read = record_ladder_burst_pass(line, &pass_fit);
    pass_fit_read = pass_fit.sizes >= 0;
  }
  // This also publishes the button's state for the fresh ladder, which is why a failed gate calls
  // it once more after the old ladder is back.
  const RxBurstGate button = update_rx_burst_button();
  const RxBurstGateInputs gate_in = rx_burst_gate_inputs_on_lines();
  const RxBurstGate gate2 = button.sweep_first ? rx_burst_gate(gate_in) : button;
  if (!gate2.available) {
    const std::string name = rx_burst_block_name(gate2.block);
    // The press's own ladder was to read the cold burst and read nothing: what
    // stopped it is why this line gets no value from an echo ladder.
    const bool no_pass = pass_fit_read && !pass_read && !(gate_in.burst_pass_Bps > 0);
    const std::string why =
        no_pass ? "its ladder read no cold burst to judge the line by: " +
                      rx_ladder_abstain_sentence(pass_fit, *sizes.rbegin(), gate_in.tx_line_Bps)
                : rx_burst_block_sentence(gate_in, gate2);
    if (no_pass) {
      record.ladder.verdict = first_byte_verdict_name(pass_fit.verdict);
      record.ladder.abstain = pass_fit.note;
    }
    log("rx burst: fresh ladder (" + n + " samples) fails the gate (" + name +
        ") - nothing submitted (the held ladder is kept) \xe2\x80\x94 " + why + late_echo_note());
    // All three go back together, or the old samples would be judged with the new largest size or
    // gateway flag.
    held.rx_ladder = std::move(kept);
    held.rx_ladder_via_gateway = kept_gateway;
    held.rx_ladder_max_b = kept_largest;
    update_rx_burst_button();
    return finish("gate_fail", name, true);
  }
  // From here on the fresh ladder stays held even if the press abstains; only the failed gate
  // above restores the old one.
  if (ladder_too_late_to_read(sweep_late_echoes_.first, sweep_late_echoes_.second)) {
    log("rx burst ballpark: ladder abstained (the host held the poller up for too many echoes to read the line; "
        "fresh sweep " + n + " samples)" + late_echo_note());
    record.ladder.abstain = "busy_host";
    return finish("abstain", "busy_host", true);
  }
  const CommittedLine tx = committed_line(kTx);
  // With no tx line committed this is 0, and evaluate_rx_ladder then ends with "no_tx" and no fit.
  const double tx_ref = tx.set ? tx.value : 0.0;
  record.ladder.tx_ref_kbit = kbit_of(tx_ref);
  RxLadderReport report;
  const auto [rate, committed] =
      evaluate_rx_ladder(held.rx_ladder, tx_ref, rx_ladder_tx_band(tx_ref), held.rx_ladder_via_gateway,
                         held.rx_ladder_max_b, "rx.burst.ballpark", hwm, age_limit_s, line, &report, !pass_read);
  if (report.has_fit) {
    record.ladder.verdict = first_byte_verdict_name(report.fit.verdict);
    record.ladder.abstain = report.fit.note;
    // Span, crossing and knee are recorded only where the fit marks them valid, so an unread value
    // is not logged as a measured one.
    if (report.fit.span_valid) record.ladder.span_kbit = kbit_of(report.fit.span_Bps);
    if (report.fit.crossing_valid) record.ladder.crossing_kbit = kbit_of(report.fit.crossing_Bps);
    if (report.fit.knee_found) record.ladder.knee_b = report.fit.knee_bytes;
  }
  if (!committed) {
    // Without a fit there is nothing for the abstain sentence to explain, so the bare outcome word
    // is given instead.
    const std::string why = report.has_fit ? rx_ladder_abstain_sentence(report.fit, held.rx_ladder_max_b, tx_ref)
                                           : "no fit (" + report.outcome + ")";
    log("rx burst ballpark: ladder abstained (" + why + "; fresh sweep " + n + " samples)" + late_echo_note());
    return finish("abstain", report.outcome, true);
  }
  publish_candidate(true, rate);
  log("rx burst ballpark " + format_mbit(rate) + " (ladder, fresh sweep " + n + " samples, tier " +
      std::to_string(report.tier) + ")");
  publish_line_values();
  record.value_kbit = kbit_of(rate);
  // The verdict word of commit_line goes in beside the outcome, since "committed" here says only
  // that the rate was submitted.
  record.act = report.commit_word;
  return finish("committed", "", true);
}

}  // namespace lineest
