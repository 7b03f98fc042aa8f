// Queue-shape verdicts and the step-law fit.
//   ratio = micro / macro; > 1.15 upstream-limited, < 1 / 1.15 incoherent,
//   otherwise judged against the candidate, the peak evidence and the line.
// See the header for the model; this file holds the steps and their constants.
#include "lineest/decisions/queue_shape.h"

#include <cmath>

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"
#include "lineest/decisions/sent_bound.h"

namespace lineest {
namespace {

// A run resolves a rate only with 3 quanta: fewer leave the quantum's rounding
// larger than the rate difference being judged.
constexpr double kRunFloorQuanta = 3.0;
// Steps more than 3 batch periods apart belong to different clumps.
constexpr double kRunGapPeriods = 3.0;
// A run needs 3 steps: its first only opens the clock.
constexpr std::size_t kMinRunSteps = 3;
// Micro and macro (and the evidence) agree within 15 %.
constexpr double kShapeAgreement = 1.15;
// The tally keeps the micros of the last 30 upstream-limited fits.
constexpr std::size_t kUpstreamMicrosKept = 30;

}  // namespace

const char* to_string(QueueShapeReason reason) {
  switch (reason) {
    case QueueShapeReason::ok:
      return "ok";
    case QueueShapeReason::no_steps:
      return "no-steps";
    case QueueShapeReason::no_span:
      return "no-span";
    case QueueShapeReason::below_resolution:
      return "below-resolution";
    case QueueShapeReason::no_law:
      return "no-law";
    case QueueShapeReason::macro_upstream_limited:
      return "macro-upstream-limited";
    case QueueShapeReason::incoherent:
      return "incoherent";
    case QueueShapeReason::candidate_disagrees:
      return "candidate-disagrees";
    case QueueShapeReason::line_shaped:
      return "line-shaped";
    case QueueShapeReason::above_peak:
      return "above-peak";
    case QueueShapeReason::no_peak_evidence:
      return "no-peak-evidence";
    case QueueShapeReason::never_queued:
      return "never-queued";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about an unhandled reason.
  return "no-steps";
}

const char* queue_shape_name(QueueShape code) {
  switch (code) {
    case QueueShape::line_shaped:
      return "line-shaped";
    case QueueShape::micro_over_macro:
      return "micro-over-macro";
    case QueueShape::never_queued:
      return "never-queued";
    case QueueShape::unresolved:
      return "unresolved";
  }
  return "unresolved";
}

// Works in two stages: the macro rate over the whole series, then the median rate of the runs that
// resolve one. Each early return leaves what was already found, so a fit can have macro_ok without
// micro_ok. Times must ascend, as the spans are plain differences.
StepLawFit fit_step_law(const std::vector<std::int64_t>& times_us, const std::vector<std::int64_t>& byte_deltas,
                        const StepLaw& law, const std::vector<std::uint8_t>& flags) {
  StepLawFit fit;
  const std::size_t n = times_us.size();
  if (n == 0 || byte_deltas.size() != n) return fit;
  // Flags of any other length are ignored as a whole, since they could not be matched to samples.
  const bool flagged = flags.size() == n;

  std::vector<std::int64_t> step_t;
  std::vector<double> step_bytes;
  std::vector<std::uint8_t> step_flags;
  for (std::size_t i = 0; i < n; ++i) {
    // Only samples where the counter moved are steps; their flags are filtered alongside to keep
    // the indexes aligned.
    if (byte_deltas[i] < 1) continue;
    step_t.push_back(times_us[i]);
    step_bytes.push_back(static_cast<double>(byte_deltas[i]));
    if (flagged) step_flags.push_back(flags[i]);
  }
  const std::size_t steps = step_t.size();
  if (steps < 2) return fit;

  const std::int64_t span_us = step_t.back() - step_t.front();
  if (span_us < 1) {
    fit.reason = QueueShapeReason::no_span;
    return fit;
  }
  // The first step's bytes arrived before the clock opened. Three steps of 1000 B at 0, 1000 and
  // 2000 us give 2000 B over 2000 us, 1,000,000 B/s; counting the first would give 1,500,000.
  double after_first = 0;
  for (std::size_t i = 1; i < steps; ++i) after_first += step_bytes[i];
  fit.macro_Bps = after_first * kUsPerS / static_cast<double>(span_us);
  fit.macro_ok = fit.macro_Bps > 0;
  if (!fit.macro_ok) {
    fit.reason = QueueShapeReason::no_span;
    return fit;
  }
  // Written as negations so that NaN is refused too. The macro rate stays valid here.
  if (!(law.quantum_b > 0) || !(law.period_us > 0)) {
    fit.reason = QueueShapeReason::no_law;
    return fit;
  }

  fit.floor_bytes = kRunFloorQuanta * law.quantum_b;
  const std::int64_t run_gap_us = std::llrint(kRunGapPeriods * law.period_us);
  const std::vector<std::size_t> starts = run_starts(step_t, run_gap_us, step_flags);
  std::vector<double> rates;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const std::size_t s = starts[r];
    // A run ends where the next one starts, the last at the final step.
    const std::size_t e = r + 1 < starts.size() ? starts[r + 1] : steps;
    // Counts runs too short to resolve as well, so runs_resolved / runs shows how much of the
    // series carried the micro rate.
    ++fit.runs;
    if (e - s < kMinRunSteps) continue;
    const std::int64_t d_us = step_t[e - 1] - step_t[s];
    if (d_us < 1) continue;
    double total = 0;
    for (std::size_t i = s; i < e; ++i) total += step_bytes[i];
    // The floor is tested on all bytes of the run, its first step included, while the rate leaves
    // that step out. With a 1500 B quantum, three steps of 1500 B reach the 4500 B floor and the
    // rate comes from 3000 B.
    if (!at_least_times(total, law.quantum_b, kRunFloorQuanta)) continue;
    const double rate = (total - step_bytes[s]) * kUsPerS / static_cast<double>(d_us);
    if (rate > 0) {
      rates.push_back(rate);
      ++fit.runs_resolved;
    }
  }
  if (rates.empty()) {
    fit.reason = QueueShapeReason::below_resolution;
    return fit;
  }
  // The median keeps a single odd run from setting the micro rate.
  fit.micro_Bps = median(rates);
  fit.micro_ok = fit.micro_Bps > 0;
  fit.reason = fit.micro_ok ? QueueShapeReason::ok : QueueShapeReason::below_resolution;
  return fit;
}

// The order of the tests matters: micro against macro first, then the candidate, and only a macro
// rate that passed both is held against the peak or, without a peak, the bound.
QueueShapeVerdict queue_shape_verdict(const StepLawFit& fit, const QueueShapeInput& input) {
  QueueShapeVerdict v;
  v.reason = fit.reason;
  // Without both rates there is no ratio, and the fit's own reason explains why.
  if (!fit.macro_ok || !fit.micro_ok) return v;
  const double micro = fit.micro_Bps;
  const double macro = fit.macro_Bps;
  v.ratio = micro / macro;
  // Micro 12 MB/s over macro 10 MB/s is 1.2, above 1.15: the clumps run faster than the average,
  // so the pauses between them set the macro rate. At 11 MB/s the tests go on.
  if (above_times(micro, macro, kShapeAgreement)) {
    v.code = QueueShape::micro_over_macro;
    v.reason = QueueShapeReason::macro_upstream_limited;
    return v;
  }
  // micro < macro / 1.15, written without the division.
  if (above_times(macro, micro, kShapeAgreement)) {
    v.reason = QueueShapeReason::incoherent;
    return v;
  }
  if (input.candidate_Bps > 0 && !rates_agree(input.candidate_Bps, macro, kShapeAgreement)) {
    v.reason = QueueShapeReason::candidate_disagrees;
    return v;
  }
  if (input.peak_Bps > 0) {
    if (rates_agree(input.peak_Bps, macro, kShapeAgreement)) {
      v.code = QueueShape::line_shaped;
      v.reason = QueueShapeReason::line_shaped;
      return v;
    }
    // Agreement has already failed, so this holds only when the peak lies well under macro. For
    // macro 12 MB/s, a peak of 10 ends here, while a peak of 20 exceeds 13.8 and falls through to
    // never-queued.
    if (at_most_times(input.peak_Bps, macro, kShapeAgreement)) {
      v.reason = QueueShapeReason::above_peak;
      return v;
    }
  } else if (input.bound_Bps <= 0 || at_most_times(input.bound_Bps, macro, kShapeAgreement)) {
    // With no peak, only a bound more than 15 % above macro can show that the line had room to
    // spare.
    v.reason = QueueShapeReason::no_peak_evidence;
    return v;
  }
  v.code = QueueShape::never_queued;
  v.reason = QueueShapeReason::never_queued;
  return v;
}

// The sender-limited shape earns a certificate only when the caller passes case4; unresolved earns
// 0.
int queue_shape_certificate(QueueShape code, bool case4) {
  switch (code) {
    case QueueShape::line_shaped:
      return 1;
    case QueueShape::micro_over_macro:
      return case4 ? 1 : 0;
    case QueueShape::never_queued:
      return 2;
    case QueueShape::unresolved:
      return 0;
  }
  return 0;
}

void tally_queue_shape_run(QueueShapeTally& tally, const StepLawFit& fit, QueueShape code) {
  // Fits without a macro rate are left out altogether, so seen counts only epochs that had one.
  if (!fit.macro_ok) return;
  ++tally.seen;
  // Independent of the shape counters. An unresolved shape that has a micro rate raises only seen,
  // so the counters need not add up to it.
  if (!fit.micro_ok) ++tally.macro_only;
  switch (code) {
    case QueueShape::line_shaped:
      ++tally.line_shaped;
      break;
    case QueueShape::micro_over_macro:
      ++tally.micro_over_macro;
      tally.last_upstream_micro = fit.micro_Bps;
      tally.upstream_micros.push_back(fit.micro_Bps);
      // One micro is added per call, so dropping the single oldest is enough to hold the limit.
      if (tally.upstream_micros.size() > kUpstreamMicrosKept) {
        tally.upstream_micros.erase(tally.upstream_micros.begin());
      }
      break;
    case QueueShape::never_queued:
      ++tally.never_queued;
      break;
    case QueueShape::unresolved:
      break;
  }
}

}  // namespace lineest
