/*
 * Turns one epoch's counter series into a step-law fit and a queue-shape verdict, and reports
 * through the sink when the shape differs from the last one noted. Each call overwrites the fit,
 * shape and reason, while the tally and the noted shape persist in the caller's state until
 * reset_micro_macro clears them.
 */
#include "lineest/decisions/micro_macro.h"

#include <cstdio>

#include "lineest/analysis/rate_compare.h"

namespace lineest {
namespace {
constexpr std::size_t kLineBytes = 320;
}  // namespace

void reset_micro_macro(MicroMacroState& st) {
  st.fit = StepLawFit{};
  st.shape = QueueShape::unresolved;
  st.reason = QueueShapeReason::no_steps;
  st.logged_shape = 0;
  st.tally = QueueShapeTally{};
}

void analyze_micro_macro(MicroMacroState& st, const PollSeries& series, bool rx_dominant,
                         const std::vector<std::uint8_t>& gap_marks, const MicroMacroInput& in,
                         const std::function<void(const std::string&)>& sink) {
  // Cleared before the direction check, so an epoch that is not rx-dominant reads as unresolved
  // instead of keeping the previous fit.
  st.fit = StepLawFit{};
  st.shape = QueueShape::unresolved;
  st.reason = QueueShapeReason::no_steps;
  if (!rx_dominant) return;
  const std::vector<std::uint8_t>& marks = gap_marks.empty() ? series.late : gap_marks;
  st.fit = fit_step_law(series.t_us, series.octets, StepLaw{in.quantum_b, in.idle_period_us}, marks);
  // The leading 0 gives no candidate rate, which skips the candidate comparison in
  // queue_shape_verdict.
  const QueueShapeVerdict v = queue_shape_verdict(st.fit, QueueShapeInput{0, in.peak_Bps, in.committed_Bps});
  st.shape = v.code;
  st.reason = v.reason;
  // Tallied ahead of the unchanged-shape return, so epochs that repeat a shape still count.
  tally_queue_shape_run(st.tally, st.fit, st.shape);
  const int shape = static_cast<int>(st.shape);
  if (shape == st.logged_shape) return;
  // Noted even without a sink; a change seen then is not reported later.
  st.logged_shape = shape;
  if (!sink) return;
  char buf[kLineBytes];
  if (st.shape == QueueShape::micro_over_macro) {
    std::snprintf(buf, sizeof buf,
                  "micro/macro: clump interiors %s vs windowed %s (%.1fx, %d/%d runs resolved) \xE2\x80\x94 macro is "
                  "UPSTREAM-LIMITED (sender-limited download) [case-4 rescue: diagnostic only, no commit]",
                  format_mbit(st.fit.micro_Bps).c_str(), format_mbit(st.fit.macro_Bps).c_str(), v.ratio,
                  st.fit.runs_resolved, st.fit.runs);
  } else if (st.fit.micro_ok) {
    std::snprintf(buf, sizeof buf, "micro/macro: %s (micro %s ~ macro %s, %d/%d runs resolved)",
                  queue_shape_name(st.shape), format_mbit(st.fit.micro_Bps).c_str(),
                  format_mbit(st.fit.macro_Bps).c_str(), st.fit.runs_resolved, st.fit.runs);
  } else {
    std::snprintf(buf, sizeof buf, "micro/macro: macro-only (%s; %d runs, floor %.0f B) \xE2\x80\x94 no micro claimed",
                  to_string(v.reason), st.fit.runs, st.fit.floor_bytes);
  }
  sink(buf);
}

}  // namespace lineest
