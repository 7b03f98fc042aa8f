// Step-law fit and queue-shape verdicts. Law q = 1000 bytes, p = 1000 us unless
// a row says otherwise: runs break above 3,000 us, resolve with 3,000 bytes.
#include "lineest/decisions/queue_shape.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr StepLaw kLaw{1000, 1000};

TEST(StepLawFit, Reasons) {
  struct Row {
    const char* why;
    std::vector<std::int64_t> t, bytes;
    StepLaw law;
    QueueShapeReason want;
    bool macro_ok;
  };
  const Row rows[] = {
      {"nothing", {}, {}, kLaw, QueueShapeReason::no_steps, false},
      {"one step only (zero deltas are no steps)", {0, 100, 200}, {0, 500, 0}, kLaw, QueueShapeReason::no_steps,
       false},
      {"two steps at the same microsecond", {100, 100}, {500, 500}, kLaw, QueueShapeReason::no_span, false},
      {"bytes only in the first sample: one step", {0, 100}, {500, 0}, kLaw, QueueShapeReason::no_steps, false},
      {"torn series", {0, 100}, {500}, kLaw, QueueShapeReason::no_steps, false},
      {"q = 0: no law, macro kept", {0, 100, 200}, {500, 500, 500}, {0, 1000}, QueueShapeReason::no_law, true},
      {"p = 0: no law", {0, 100, 200}, {500, 500, 500}, {1000, 0}, QueueShapeReason::no_law, true},
      {"every run too small", {0, 100, 200}, {500, 500, 500}, kLaw, QueueShapeReason::below_resolution, true},
  };
  for (const Row& row : rows) {
    const StepLawFit fit = fit_step_law(row.t, row.bytes, row.law, {});
    EXPECT_EQ(fit.reason, row.want) << row.why;
    EXPECT_EQ(fit.macro_ok, row.macro_ok) << row.why;
    EXPECT_FALSE(fit.micro_ok) << row.why;
  }
  // Macro of the no-law row: the bytes after the first step over 200 us: 1000 / 200e-6.
  const StepLawFit no_law = fit_step_law({0, 100, 200}, {500, 500, 500}, {0, 1000}, {});
  EXPECT_DOUBLE_EQ(no_law.macro_Bps, 5e6);
  EXPECT_EQ(no_law.floor_bytes, 0);
}

// Resolution rules. A run's rate is (bytes after its first step) / its span.
TEST(StepLawFit, RunResolution) {
  struct Row {
    const char* why;
    std::vector<std::int64_t> t, bytes;
    int runs, resolved;
    double micro;  // 0: none
  };
  const Row rows[] = {
      // 3 steps, 3,000 bytes = 3 q: resolved; 2,000 bytes over 2,000 us = 1 MB/s.
      {"3 steps with exactly 3 q", {0, 1000, 2000}, {1000, 1000, 1000}, 1, 1, 1e6},
      {"3 steps with 3 q - 1", {0, 1000, 2000}, {999, 1000, 1000}, 1, 0, 0},
      {"2 steps only", {0, 1000}, {2000, 2000}, 1, 0, 0},
      // Steps 3,000 us (3 p) apart stay one run: 2,000 bytes over 6,000 us.
      {"3 p apart is one run", {0, 3000, 6000}, {1000, 1000, 1000}, 1, 1, 2000 / 0.006},
      {"3 p + 1 us apart splits", {0, 3001, 6002}, {1000, 1000, 1000}, 3, 0, 0},
      // Two runs: 2,000 bytes / 2 ms = 1 MB/s and 4,000 bytes / 2 ms = 2 MB/s; even count: mean 1.5 MB/s.
      {"median of two runs", {0, 1000, 2000, 10000, 11000, 12000}, {1000, 1000, 1000, 2000, 2000, 2000}, 2, 2,
       1.5e6},
  };
  for (const Row& row : rows) {
    const StepLawFit fit = fit_step_law(row.t, row.bytes, kLaw, {});
    EXPECT_EQ(fit.runs, row.runs) << row.why;
    EXPECT_EQ(fit.runs_resolved, row.resolved) << row.why;
    EXPECT_EQ(fit.micro_ok, row.micro > 0) << row.why;
    EXPECT_NEAR(fit.micro_Bps, row.micro, 1e-6) << row.why;
    EXPECT_EQ(fit.reason, row.micro > 0 ? QueueShapeReason::ok : QueueShapeReason::below_resolution) << row.why;
    EXPECT_EQ(fit.floor_bytes, 3000) << row.why;
  }
  // The limit rounds to whole microseconds: p = 1000.2 gives 3,001 us.
  EXPECT_EQ(fit_step_law({0, 3001, 6002}, {1000, 1000, 1000}, {1000, 1000.2}, {}).runs, 1);
  // A flag breaks a run; a flag vector of another length is ignored. Zero-delta
  // samples are dropped before runs are cut, along with their flags.
  const std::vector<std::int64_t> t{0, 500, 1000, 2000};
  const std::vector<std::int64_t> b{1000, 0, 1000, 1000};
  EXPECT_EQ(fit_step_law(t, b, kLaw, {0, 0, 1, 0}).runs, 2);
  EXPECT_EQ(fit_step_law(t, b, kLaw, {0, 1, 0, 0}).runs, 1);
  EXPECT_EQ(fit_step_law(t, b, kLaw, {0, 0, 1}).runs, 1);
}

StepLawFit fit_of(double micro, double macro) {
  StepLawFit fit;
  fit.macro_ok = fit.micro_ok = true;
  fit.micro_Bps = micro;
  fit.macro_Bps = macro;
  fit.reason = QueueShapeReason::ok;
  return fit;
}

// Rates in MB/s; macro 100 unless a row says otherwise.
TEST(QueueShapeVerdict, Codes) {
  constexpr double MB = 1e6;
  struct Row {
    const char* why;
    double micro, macro, candidate, peak, bound;
    QueueShape code;
    QueueShapeReason reason;
  };
  const Row rows[] = {
      {"ratio exactly 1.15 is not micro-over-macro", 115, 100, 0, 100, 0, QueueShape::line_shaped,
       QueueShapeReason::line_shaped},
      {"ratio 1.16", 116, 100, 0, 100, 0, QueueShape::micro_over_macro, QueueShapeReason::macro_upstream_limited},
      // 0.8695 x 1.15 = 0.99993: micro just below macro / 1.15.
      {"micro 0.8695 x macro", 86.95, 100, 0, 100, 0, QueueShape::unresolved, QueueShapeReason::incoherent},
      {"micro exactly macro / 1.15", 100, 115, 0, 115, 0, QueueShape::line_shaped, QueueShapeReason::line_shaped},
      {"candidate disagrees", 100, 100, 120, 100, 0, QueueShape::unresolved,
       QueueShapeReason::candidate_disagrees},
      {"peak 114 agrees", 100, 100, 0, 114, 0, QueueShape::line_shaped, QueueShapeReason::line_shaped},
      {"peak 200: never queued", 100, 100, 0, 200, 0, QueueShape::never_queued, QueueShapeReason::never_queued},
      {"peak 80: above the peak", 100, 100, 0, 80, 0, QueueShape::unresolved, QueueShapeReason::above_peak},
      {"no peak, tier-3 line 200", 100, 100, 0, 0, 200, QueueShape::never_queued, QueueShapeReason::never_queued},
      {"no peak, tier-3 line 110", 100, 100, 0, 0, 110, QueueShape::unresolved,
       QueueShapeReason::no_peak_evidence},
      {"no peak, no line", 100, 100, 0, 0, 0, QueueShape::unresolved, QueueShapeReason::no_peak_evidence},
  };
  for (const Row& row : rows) {
    const QueueShapeInput in{row.candidate * MB, row.peak * MB, row.bound * MB};
    const QueueShapeVerdict v = queue_shape_verdict(fit_of(row.micro * MB, row.macro * MB), in);
    EXPECT_EQ(v.code, row.code) << row.why;
    EXPECT_EQ(v.reason, row.reason) << row.why << ": " << to_string(v.reason);
    EXPECT_DOUBLE_EQ(v.ratio, row.micro / row.macro) << row.why;
  }
  // Without micro the fit's own reason stands and no ratio is formed.
  StepLawFit macro_only = fit_of(0, 100 * MB);
  macro_only.micro_ok = false;
  macro_only.reason = QueueShapeReason::below_resolution;
  const QueueShapeVerdict v = queue_shape_verdict(macro_only, {0, 100 * MB, 0});
  EXPECT_EQ(v.code, QueueShape::unresolved);
  EXPECT_EQ(v.reason, QueueShapeReason::below_resolution);
  EXPECT_EQ(v.ratio, 0);
}

TEST(QueueShapeVerdict, NamesAndCertificate) {
  EXPECT_STREQ(queue_shape_name(QueueShape::micro_over_macro), "micro-over-macro");
  EXPECT_STREQ(queue_shape_name(static_cast<QueueShape>(7)), "unresolved");
  EXPECT_STREQ(to_string(QueueShapeReason::below_resolution), "below-resolution");
  EXPECT_EQ(queue_shape_certificate(QueueShape::line_shaped, false), 1);
  EXPECT_EQ(queue_shape_certificate(QueueShape::micro_over_macro, kMicroCase4Commit), 0);
  EXPECT_EQ(queue_shape_certificate(QueueShape::micro_over_macro, true), 1);
  EXPECT_EQ(queue_shape_certificate(QueueShape::never_queued, false), 2);
  EXPECT_EQ(queue_shape_certificate(QueueShape::unresolved, true), 0);
}

TEST(QueueShapeTally, CountsAndKeepsTheLastThirtyUpstreamMicros) {
  QueueShapeTally tally;
  StepLawFit none;  // no macro: not counted
  tally_queue_shape_run(tally, none, QueueShape::line_shaped);
  EXPECT_EQ(tally.seen, 0);

  StepLawFit macro_only = fit_of(0, 100);
  macro_only.micro_ok = false;
  tally_queue_shape_run(tally, macro_only, QueueShape::unresolved);
  tally_queue_shape_run(tally, fit_of(100, 100), QueueShape::line_shaped);
  tally_queue_shape_run(tally, fit_of(100, 300), QueueShape::never_queued);
  for (int i = 1; i <= 31; ++i) tally_queue_shape_run(tally, fit_of(200 + i, 100), QueueShape::micro_over_macro);
  EXPECT_EQ(tally.seen, 34);
  EXPECT_EQ(tally.macro_only, 1);
  EXPECT_EQ(tally.line_shaped, 1);
  EXPECT_EQ(tally.never_queued, 1);
  EXPECT_EQ(tally.micro_over_macro, 31);
  EXPECT_EQ(tally.last_upstream_micro, 231);
  ASSERT_EQ(tally.upstream_micros.size(), 30u);
  EXPECT_EQ(tally.upstream_micros.front(), 202);  // 201 dropped by the 31st
  EXPECT_EQ(tally.upstream_micros.back(), 231);
}

}  // namespace
}  // namespace lineest
