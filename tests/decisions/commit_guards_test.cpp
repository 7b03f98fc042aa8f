// Guard verdicts, the wave-g counters and lines, fused-pick clusters and the
// calibration readiness texts.
#include "lineest/decisions/commit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

// Rates here are bytes per second, while the guard's lines print Mbit/s: 50 * MB appears as 400
// Mbit/s.
constexpr double MB = 1e6;

// Checks the order of precedence in the verdict. A sub-bucket class (2 in the seventh field)
// overrides both kinds of certificate, the dp-RTT one and the standing downlink queue, so those
// rows expect "sub-bucket" rather than "certified".
TEST(SaturationGuard, Verdicts) {
  struct Row {
    const char* why;
    GuardInput in;
    const char* reason;
    bool allow;
    // Kept apart from allow because a dry run still reports the hold: the same sub-bucket input
    // gives would_hold true in both modes, but allow turns false only when enforcing.
    bool would_hold;
  };
  const Row rows[] = {
      {"disabled", {false, true, true, 1, 0, 0, 1}, "off", true, false},
      {"not a raise", {true, true, false, 0, 0, 0, 0}, "n/a", true, false},
      {"dp-RTT certified", {true, true, true, 1, 0, 0, 1}, "certified", true, false},
      {"sub-bucket despite dp-RTT, enforcing", {true, true, true, 1, 0, 0, 2}, "sub-bucket", false, true},
      {"sub-bucket, dry run", {true, false, true, 1, 0, 0, 2}, "sub-bucket", true, true},
      {"no fingerprint", {true, true, true, 0, 0, 0, 0}, "no-fingerprint", false, true},
      // The RTT sampler saw the downlink queue stand: the line held the download.
      {"the downlink queue stood", {true, false, true, 0, 0, 0, 0, 1}, "certified", true, false},
      {"the downlink queue stood, sub-bucket", {true, false, true, 0, 0, 0, 2, 1}, "sub-bucket", true, true},
  };
  for (const auto& r : rows) {
    const GuardVerdict v = saturation_guard_verdict(r.in);
    EXPECT_EQ(v.reason, r.reason) << r.why;
    EXPECT_EQ(v.allow, r.allow) << r.why;
    EXPECT_EQ(v.would_hold, r.would_hold) << r.why;
    // The message must be filled exactly when the guard would hold, even if a dry run lets the
    // raise through.
    EXPECT_EQ(v.message.empty(), !r.would_hold) << r.why;
  }
}

TEST(SaturationGuard, CountersAndLines) {
  GuardCounters c;
  // Untouched counters print nothing. Epoch shapes alone give one line, and counted verdicts add
  // the gate line in front of it, which is why lines[0] changes its meaning further down.
  EXPECT_TRUE(saturation_guard_lines(c, false).empty());
  count_epoch_shape(c, 1, 2, true);
  count_epoch_shape(c, 9, 0, false);
  auto lines = saturation_guard_lines(c, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[wave-g] epochs=2 micro/macro: line-shaped=1 case4=0 never-queued=0 unresolved=1 (macro-only=1) | "
            "bursts: sub=0 super=1 in-bracket=0 unknown=1 | G2-PRESENT vs size arm: super=0 unknown=0 sub=0");
  // One certified verdict with every evidence field set. It counts under both and also under
  // limit, so the figures in the brackets can add up to more than certified=1.
  const GuardInput both{true, false, true, 1, 1, 1, 1};
  count_guard_verdict(c, both, saturation_guard_verdict(both), 50 * MB);
  const GuardInput sub{true, false, true, 0, 1, 0, 2};
  count_guard_verdict(c, sub, saturation_guard_verdict(sub), 60 * MB);
  // A disabled guard still counts as an evaluation, but its 70 MB/s (560 Mbit/s) must not reach
  // either maximum: held stays at 60 x 8 = 480 and certified at 50 x 8 = 400.
  const GuardInput off{false, false, true, 0, 0, 0, 0};
  count_guard_verdict(c, off, saturation_guard_verdict(off), 70 * MB);
  EXPECT_EQ(c.both, 1);
  EXPECT_EQ(c.limit, 1);
  EXPECT_EQ(c.g2_super, 1);
  EXPECT_EQ(c.g2_sub, 1);
  // The ENFORCING label follows this argument, not the inputs, which were all dry runs.
  lines = saturation_guard_lines(c, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[wave-g] gate (ENFORCING): evals=3 certified=1 (dprtt=0 micro=0 both=1 limit=1) would-hold=1 "
            "(no-fingerprint=0 sub-bucket=1) out-of-scope=1 (off=1 not-a-raise=0) max held=480 Mbit/s "
            "certified=400 Mbit/s");
}

TEST(FusedPicks, ClusterRaiseAndReproducibility) {
  const std::vector<FusedPick> picks = {{100, 50 * MB, 0.6, false, 0}, {110, 52 * MB, 0.6, true, 0},
                                        {120, 90 * MB, 0.6, false, 0}};
  const FusedCluster c = find_fused_cluster(picks, 200, 1800, 30, 0.1, 2, 0.5);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.members, 2);
  // The cluster's value is the geometric mean, about 50.99 MB/s. The 90 MB/s pick is 1.73 times
  // its nearest neighbour, far outside the 0.1 tolerance, so it does not join.
  EXPECT_NEAR(c.value, std::sqrt(50.0 * 52.0) * MB, 1);
  EXPECT_FALSE(find_fused_cluster(picks, 200, 1800, 30, 0.1, 2, 0.7).found) << "weights below the floor";
  EXPECT_FALSE(find_fused_cluster(picks, 5000, 1800, 30, 0.1, 2, 0.5).found) << "too old";

  EXPECT_TRUE(fused_raise_allowed(picks, 40 * MB, true, 45 * MB, false, false, 0.1).allowed) << "not a raise";
  // A raise needs a matching pick whose flag is true. 52 MB/s finds the one at t = 110, while 90
  // MB/s meets only an unflagged pick and is refused below.
  const FusedRaiseCheck raise = fused_raise_allowed(picks, 52 * MB, true, 45 * MB, false, false, 0.1);
  EXPECT_TRUE(raise.matched);
  EXPECT_TRUE(raise.allowed);
  EXPECT_FALSE(fused_raise_allowed(picks, 90 * MB, true, 45 * MB, false, false, 0.1).allowed) << "unverified";
  EXPECT_TRUE(fused_raise_allowed(picks, 90 * MB, true, 45 * MB, true, true, 0.1).allowed) << "weak line, enough";

  std::vector<FusedPick> six;
  // Six picks 4 s apart span 5 x 4 = 20 s, which fails a minimum spread of 30 s and passes one of
  // 15 s.
  for (int i = 0; i < 6; ++i) six.push_back({1000.0 + 4 * i, 50 * MB, 0.8, false, 48 * MB});
  EXPECT_FALSE(reproducible_cluster(six, 50 * MB, 1100, 0.5, 6, 30, 0.1, 0.15, 1800).ok) << "spread 20 s < 30 s";
  const ReproCheck ok = reproducible_cluster(six, 50 * MB, 1100, 0.5, 6, 15, 0.1, 0.15, 1800);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.spread, 20);
  EXPECT_EQ(ok.median_acked, 48 * MB);
  // 50 / 48 is about 4.2 % above the median acked rate: inside the 0.15 band used before, outside
  // 0.03.
  EXPECT_FALSE(reproducible_cluster(six, 50 * MB, 1100, 0.5, 6, 15, 0.1, 0.03, 1800).ok) << "above the acked band";
}

TEST(FusedPicks, RatesExactlyTheToleranceApartAreNotWithinIt) {
  // 66 / 60 is exactly 1.1; the log difference of the two computes to just below log10(1.1).
  const std::vector<FusedPick> picks = {{100, 60 * MB, 0.6, true, 0}, {110, 66 * MB, 0.6, true, 0}};
  EXPECT_FALSE(find_fused_cluster(picks, 200, 1800, 30, 0.1, 2, 0.5).found);
  EXPECT_FALSE(fused_raise_allowed({picks[1]}, 60 * MB, true, 50 * MB, false, false, 0.1).matched);
  // 66 / 60.01 is about 1.0998, so a pair just inside the limit must still match; a rounding
  // margin in the comparison has to stay smaller than that.
  EXPECT_TRUE(fused_raise_allowed({picks[1]}, 60.01 * MB, true, 50 * MB, false, false, 0.1).matched);
  // One member and zero spread are enough here, so only the tolerance can keep the pick out.
  EXPECT_EQ(reproducible_cluster({picks[1]}, 60 * MB, 200, 0.5, 1, 0, 0.1, 0.15, 1800).members, 0);
}

TEST(CalibrationReadiness, LevelsAndTexts) {
  struct Row {
    int source, onsets;
    bool measured, ladder;
    int percent, kind, n;
    const char* text;
  };
  // A measured or ladder line gives 100 % even without an onset clock (source 0). Otherwise onsets
  // are clamped to 0..3 and percent is 10 + 30 x n: 2 onsets give 70, 5 count as 3 and give 100,
  // and -4 counts as 0 and gives 10.
  const Row rows[] = {
      {0, 5, true, false, 100, 5, 3, "measured rx line committed"},
      {0, 0, false, true, 100, 6, 3, "trusted ladder line measurement"},
      {0, 2, false, false, 0, 0, 0, "no onset clock yet"},
      {2, 5, false, false, 100, 4, 3, "3/3 onset epochs corroborated"},
      {2, 2, false, false, 70, 3, 2, "2/3 onset epochs"},
      {1, 1, false, false, 40, 3, 1, "1/3 onset epochs"},
      {1, -4, false, false, 10, 1, 0, "infrastructure ready (active fingerprint)"},
      {2, 0, false, false, 10, 2, 0, "infrastructure ready (passive cadence)"},
  };
  for (const auto& r : rows) {
    const CalibrationReadiness c = calibration_confidence(r.source, r.onsets, r.measured, r.ladder);
    EXPECT_EQ(c.percent, r.percent) << r.text;
    EXPECT_EQ(c.kind, r.kind) << r.text;
    EXPECT_EQ(c.n, r.n) << r.text;
    EXPECT_EQ(infrastructure_readiness_text(c), r.text);
  }
}

}  // namespace
}  // namespace lineest
