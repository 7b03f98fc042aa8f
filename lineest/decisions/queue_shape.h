// Queue-shape verdicts and the step-law fit of an rx epoch.
//   steps  = samples whose counter moved (delta >= 1 byte)
//   macro  = (bytes of all steps but the first) / (last step - first step)
//   micro  = median over runs (steps <= 3 batch periods apart, >= 3 steps,
//            >= 3 quanta) of (bytes of the run's steps but its first) / run span
// A burst that crossed a standing queue arrives at the queue's drain rate
// inside each clump; macro is what the whole epoch averaged.
//   micro > 1.15 macro            the sender, not the line, limited the epoch
//   micro ~ macro ~ peak evidence the epoch's shape is the line's (certifies)
//   peak or line well above macro the queue never stood
// It does not measure the line: it judges whether an epoch's reading can be it.
// Pure except tally_queue_shape_run, which updates the tally it is given.
#pragma once

#include <cstdint>
#include <vector>

namespace lineest {

// The case-4 rescue (micro-over-macro certifies a commit) ships switched off.
constexpr bool kMicroCase4Commit = false;

// Why a fit or a verdict came out as it did.
enum class QueueShapeReason {
  ok,
  no_steps,
  no_span,
  below_resolution,
  no_law,
  macro_upstream_limited,
  incoherent,
  candidate_disagrees,
  line_shaped,
  above_peak,
  no_peak_evidence,
  never_queued,
};
const char* to_string(QueueShapeReason reason);  // "ok", "no-steps", ..., "never-queued"

// The counter law: byte quantum (bytes) and batch period (microseconds).
struct StepLaw {
  double quantum_b = 0;
  double period_us = 0;
};

struct StepLawFit {
  bool macro_ok = false;
  double macro_Bps = 0;
  bool micro_ok = false;
  double micro_Bps = 0;
  int runs = 0;
  int runs_resolved = 0;
  double floor_bytes = 0;  // 3 quanta; 0 without a law
  QueueShapeReason reason = QueueShapeReason::no_steps;
};

struct QueueShapeInput {
  double candidate_Bps = 0;  // 0: none
  double peak_Bps = 0;       // the line's independent peak evidence; 0: none
  double bound_Bps = 0;      // the committed rx line when its tier is 3, else 0
};

enum class QueueShape { unresolved = 0, line_shaped = 1, micro_over_macro = 2, never_queued = 3 };
// "unresolved", "line-shaped", "micro-over-macro", "never-queued".
const char* queue_shape_name(QueueShape code);

struct QueueShapeVerdict {
  QueueShape code = QueueShape::unresolved;
  QueueShapeReason reason = QueueShapeReason::no_steps;
  double ratio = 0;  // micro / macro; 0 when not computed
};

// Counted across epochs by the passive side.
struct QueueShapeTally {
  std::int64_t seen = 0;
  std::int64_t macro_only = 0;
  std::int64_t line_shaped = 0;
  std::int64_t micro_over_macro = 0;
  std::int64_t never_queued = 0;
  double last_upstream_micro = 0;
  std::vector<double> upstream_micros;  // the last 30, oldest first
};

// The step-law fit of an epoch's rx counter steps. flags marks samples that
// break runs; used only when as long as times_us.
[[nodiscard]] StepLawFit fit_step_law(const std::vector<std::int64_t>& times_us,
                                      const std::vector<std::int64_t>& byte_deltas, const StepLaw& law,
                                      const std::vector<std::uint8_t>& flags);

[[nodiscard]] QueueShapeVerdict queue_shape_verdict(const StepLawFit& fit, const QueueShapeInput& input);

// The saturation guard's certificate: 1 for line-shaped, case4 for
// micro-over-macro, 2 for never-queued, 0 otherwise.
[[nodiscard]] int queue_shape_certificate(QueueShape code, bool case4);

void tally_queue_shape_run(QueueShapeTally& tally, const StepLawFit& fit, QueueShape code);

}  // namespace lineest
