// The from-idle burst knee fit: cleaning (censored tail, repetitions, monotone
// chain) and the four verdicts.
#include "lineest/deepcal/cbs_knee_fit.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double KB = 1024;
constexpr double kMin = 32 * KB;
constexpr double kMax = 256 * KB;

CbsPoint pt(double kb, double excess, int answered, int sent) { return {kb * KB, excess, answered, sent}; }

TEST(CbsKneeFit, RefusesFewerThanThreePoints) {
  EXPECT_FALSE(fit_cbs_knee({pt(32, 0, 3, 3), pt(64, 0, 3, 3)}, 0.1, kMin, kMax).has_value());
}

TEST(CbsKneeFit, CleaningSteps) {
  struct Case {
    const char* name;
    std::vector<CbsPoint> points;
    std::vector<double> censored_kb;
    std::vector<double> reps_kb;
    int n_fit;
  };
  const std::vector<Case> cases = {
      // 3 of 4 answered is under 80 %: censored; 4 of 5 (exactly 80 %) stops the censoring.
      {"three of four censored", {pt(32, 0, 3, 3), pt(64, 0, 3, 3), pt(96, 0, 4, 5), pt(128, 0, 3, 4)}, {128}, {}, 3},
      // Three bursts per size: 2 of 3 is under 2.4 and censored; the tail goes until 3 of 3.
      {"two of three censored down to a full size",
       {pt(32, 0, 3, 3), pt(64, 0, 3, 3), pt(96, 0, 3, 3), pt(128, 0, 2, 3), pt(160, 0, 2, 3)}, {128, 160}, {}, 3},
      // A size never sent at the top stops the censoring at once (and is dropped for reps).
      {"unsent top stops censoring", {pt(32, 0, 3, 3), pt(64, 0, 3, 3), pt(96, 0, 2, 3), pt(128, 0, 0, 0)}, {}, {128}, 3},
      // One answer is no median: dropped, leaving two points (inconclusive).
      {"single answer dropped", {pt(32, 0, 3, 3), pt(64, 0, 1, 3), pt(96, 0, 3, 3)}, {}, {64}, 2},
      // All unanswered: the censored tail takes them all.
      {"nothing answered", {pt(32, 0, 0, 3), pt(64, 0, 0, 3), pt(96, 0, 0, 3)}, {32, 64, 96}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fit = fit_cbs_knee(c.points, 0.1, kMin, kMax);
    ASSERT_TRUE(fit.has_value());
    std::vector<double> censored, reps;
    for (double b : fit->dropped_censored_bytes) censored.push_back(b / KB);
    for (double b : fit->dropped_reps_bytes) reps.push_back(b / KB);
    EXPECT_EQ(censored, c.censored_kb);
    EXPECT_EQ(reps, c.reps_kb);
    EXPECT_EQ(fit->n_fit, c.n_fit);
    if (c.n_fit < 3) {
      EXPECT_EQ(fit->verdict, "inconclusive");
      EXPECT_FALSE(fit->cbs_known);
      EXPECT_EQ(fit->band_hi_bytes, kMax);
    }
  }
}

TEST(CbsKneeFit, Verdicts) {
  // Baseline MAD 0.2 ms: the allowance is 0.6 ms.
  struct Case {
    const char* name;
    std::vector<CbsPoint> points;
    double mad;
    const char* verdict;
    const char* source;
    bool bound;
  };
  const std::vector<Case> cases = {
      // Within three MADs everywhere: flat, a bound at the largest burst, even with a positive slope.
      {"flat within noise", {pt(32, 0.0, 3, 3), pt(96, 0.2, 3, 3), pt(160, 0.4, 3, 3), pt(256, 0.5, 3, 3)}, 0.2,
       "flat", "", true},
      // A MAD of 0 tolerates nothing: equal excesses are flat, a 0.01 ms drift is not.
      {"zero mad equal", {pt(32, 1, 3, 3), pt(96, 1, 3, 3), pt(256, 1, 3, 3)}, 0.0, "flat", "", true},
      // Excess rises from the smallest burst on and extrapolates to zero below it.
      {"queue always", {pt(32, 2, 3, 3), pt(96, 6, 3, 3), pt(160, 10, 3, 3), pt(256, 16, 3, 3)}, 0.2,
       "queue_always", "xint", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fit = fit_cbs_knee(c.points, c.mad, kMin, kMax);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->verdict, c.verdict);
    EXPECT_EQ(fit->source, c.source);
    EXPECT_EQ(fit->is_bound, c.bound);
    if (std::string(c.verdict) == "flat") EXPECT_EQ(fit->cbs_bytes, kMax);
    if (std::string(c.verdict) == "queue_always") {
      EXPECT_GE(fit->cbs_bytes, 0);
      EXPECT_LE(fit->cbs_bytes, kMin);
    }
  }
}

TEST(CbsKneeFit, FallingSeriesStillReportsItsLine) {
  // Allowance 0.3 ms: each 0.2 ms step down stays in the chain, the 3.4 ms drop at
  // the top does not; the kept series spans 0.6 ms with a falling slope:
  // inconclusive, with the fit fields still filled.
  const auto fit = fit_cbs_knee({pt(32, 5, 3, 3), pt(96, 4.8, 3, 3), pt(160, 4.6, 3, 3), pt(224, 4.4, 3, 3),
                                 pt(256, 1.0, 3, 3)},
                                0.1, kMin, kMax);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->verdict, "inconclusive");
  EXPECT_EQ(fit->dropped_nonmono_bytes, (std::vector<double>{256 * KB}));
  EXPECT_TRUE(fit->slope_known);
  EXPECT_LE(fit->slope_ms_per_byte, 0);
  EXPECT_TRUE(fit->mar_known);
}

TEST(CbsKneeFit, KneeFromInterceptAndFromBracket) {
  // A bucket of 100 KB drained at 1 ms per 10 KB: flat to 96 KB, then a straight rise.
  // The Theil-Sen line through flat and risen points crosses zero inside the sweep.
  const std::vector<CbsPoint> knee = {pt(32, 0, 3, 3),    pt(64, 0.1, 3, 3),  pt(96, 0.0, 3, 3),
                                      pt(160, 6.0, 3, 3), pt(192, 9.2, 3, 3), pt(224, 12.4, 3, 3),
                                      pt(256, 15.6, 3, 3)};
  const auto fit = fit_cbs_knee(knee, 0.1, kMin, kMax);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->verdict, "knee");
  EXPECT_TRUE(fit->cbs_known);
  EXPECT_FALSE(fit->is_bound);
  EXPECT_EQ(fit->band_lo_bytes, 96 * KB);
  EXPECT_EQ(fit->band_hi_bytes, 160 * KB);
  EXPECT_TRUE(fit->xint_known);
  // Either the intercept (when it lies past the last flat burst) or the bracket midpoint.
  if (fit->source == "bracket") {
    EXPECT_LT(fit->xint_bytes, 96 * KB);
    EXPECT_EQ(fit->cbs_bytes, 128 * KB);
  } else {
    EXPECT_EQ(fit->source, "xint");
    EXPECT_GE(fit->cbs_bytes, 96 * KB);
    EXPECT_LE(fit->cbs_bytes, 160 * KB);
  }

  // A burst of 128 KB still flat beyond an intercept read low by the flat points.
  const std::vector<CbsPoint> bracket = {pt(32, 0, 3, 3),    pt(64, 0.0, 3, 3),   pt(96, 0.0, 3, 3),
                                         pt(128, 0.2, 3, 3), pt(160, 8.0, 3, 3),  pt(192, 12.0, 3, 3),
                                         pt(224, 16.0, 3, 3), pt(256, 20.0, 3, 3)};
  const auto fb = fit_cbs_knee(bracket, 0.1, kMin, kMax);
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->verdict, "knee");
  EXPECT_EQ(fb->source, "bracket");
  EXPECT_LT(fb->xint_bytes, 128 * KB);
  EXPECT_EQ(fb->cbs_bytes, (128 * KB + 160 * KB) / 2);
}

TEST(LongestMonotoneChain, Table) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double allowance;
    std::vector<std::int32_t> chain;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0.1, {}},
      {"rising", {1, 2, 3}, 0, {0, 1, 2}},
      {"small drop tolerated", {1, 0.95, 2}, 0.1, {0, 1, 2}},
      {"large drop skipped", {1, 5, 2, 3}, 0.1, {0, 2, 3}},
      // Two chains of length 3: through 2 or through 1; the lower one wins.
      {"lower chain on a tie", {0, 2, 1, 3}, 0, {0, 2, 3}},
      // Equal values: the earlier predecessor stays.
      {"equal values keep the earlier", {1, 1, 1}, 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(longest_monotone_chain(c.values, c.allowance), c.chain);
  }
}

}  // namespace
}  // namespace lineest
