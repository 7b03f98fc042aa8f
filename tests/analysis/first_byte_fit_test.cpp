// First-byte and size-ladder fits: the robust regressions on hand-worked points,
// the residual-rate rule, the ladder verdicts and notes on synthetic ladders
// (honest path, reassembler, token-bucket knee) and the stored summary.
#include "lineest/analysis/first_byte_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace lineest {
namespace {

TEST(TheilSen, OutlierDoesNotMoveTheLine) {
  // Ten pairwise slopes: six 1s, then 10, 13, 19, 37 (the pairs with (4, 40)).
  // C = 1.96 x sqrt(4 x 5 x 15 / 18) = 8.0015: indices floor(0.999 + 0.5) = 1 and
  // floor(9.0007 + 0.5) = 9.
  const TheilSenFit f = theil_sen_fit({0, 1, 2, 3, 4}, {0, 1, 2, 3, 40});
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.n_slopes, 10);
  EXPECT_DOUBLE_EQ(f.slope, 1);
  EXPECT_DOUBLE_EQ(f.intercept, 0);
  EXPECT_DOUBLE_EQ(f.slope_lo, 1);
  EXPECT_DOUBLE_EQ(f.slope_hi, 37);
  ASSERT_TRUE(f.has_r2);
  EXPECT_LT(f.r2, 1);
}

TEST(TheilSen, DegenerateInputs) {
  EXPECT_FALSE(theil_sen_fit({1, 1, 1}, {1, 2, 3}).ok) << "all x equal";
  EXPECT_FALSE(theil_sen_fit({1}, {1}).ok) << "one point";
  EXPECT_FALSE(theil_sen_fit({1, 2, 3}, {1, 2}).ok) << "lengths differ";
  const TheilSenFit flat = theil_sen_fit({1, 2, 3}, {5, 5, 5});
  EXPECT_TRUE(flat.ok);
  EXPECT_FALSE(flat.has_r2) << "no variance in y";
}

TEST(KneeFit, SplitsAndKneePlacement) {
  // Four collinear points: only split 2 exists, and 1 - line_r2 = 0 means no knee.
  const KneeFit line = robust_line_fit({1, 2, 3, 4}, {2, 4, 6, 8});
  ASSERT_TRUE(line.ok);
  EXPECT_EQ(line.split, 2);
  EXPECT_FALSE(line.knee_found);
  EXPECT_DOUBLE_EQ(line.line_r2, 1);

  // y = x on 0..2, y = 2x + 10 on 3..5: the lines cross at x = -10, outside
  // (2, 3], so the knee sits at the midpoint.
  const KneeFit jump = robust_line_fit({0, 1, 2, 3, 4, 5}, {0, 1, 2, 16, 18, 20});
  EXPECT_EQ(jump.split, 3);
  EXPECT_DOUBLE_EQ(jump.knee_x, 2.5);
  EXPECT_DOUBLE_EQ(jump.two_r2, 1);
  EXPECT_TRUE(jump.knee_found);

  // A flattening line (right slope below left) is never a knee.
  const KneeFit flatter = robust_line_fit({0, 1, 2, 3, 4, 5}, {0, 2, 4, 5, 6, 7});
  EXPECT_FALSE(flatter.knee_found);
  EXPECT_FALSE(robust_line_fit({1, 2, 3}, {1, 2, 3}).ok) << "three points";
}

TEST(ResidualRate, MinimumFraction) {
  // 10 us/byte = 1e-5 s/byte; minus 9e-6 leaves 1e-6 < 0.15 x 1e-5.
  const ResidualRate small = residual_rate(10, 1e-6, 9e-6, 0.15);
  EXPECT_FALSE(small.ok);
  EXPECT_DOUBLE_EQ(small.rate, 0);
  EXPECT_NEAR(small.remainder, 1e-6, 1e-18);
  const ResidualRate whole = residual_rate(10, 1e-6, 0, 0.15);
  EXPECT_TRUE(whole.ok);
  EXPECT_NEAR(whole.rate, 100000, 1e-6);
  EXPECT_FALSE(residual_rate(-1, 1e-6, 0, 0.15).ok) << "negative slope";
}

// A ladder of sizes 200 .. 1400 bytes; first byte and span from per-byte terms
// in us per byte.
FirstByteLadder ladder(double fb_us_per_byte, double span_us_per_byte, double tx_Bps, double band_lo = 0,
                       double band_hi = 0, double span_base_us = 0) {
  FirstByteLadder l;
  l.tx_Bps = tx_Bps;
  l.band_lo_Bps = band_lo;
  l.band_hi_Bps = band_hi;
  for (int k = 1; k <= 7; ++k) {
    const double size = 200.0 * k;
    l.rungs.push_back({size, 1000 + fb_us_per_byte * size, span_base_us + span_us_per_byte * size});
  }
  return l;
}

TEST(FirstByteLadder, Verdicts) {
  // Sender 1.25 MB/s = 0.8 us/byte. Honest: the first byte carries only that; the
  // span reads 12.5 MB/s (0.08 us/byte), above the band's 0.033 us/byte of doubt.
  // Reassembler: the first byte also carries the 12.5 MB/s crossing (0.88).
  struct Row {
    const char* why;
    FirstByteLadder l;
    int verdict;
    const char* note;
  };
  const Row rows[] = {
      {"honest path", ladder(0.8, 0.08, 1.25e6, 1.2e6), 1, ""},
      {"reassembler", ladder(0.88, 0.1, 1.25e6), 2, ""},
      {"a wide band swallows the span term", ladder(0.8, 0.08, 1.25e6, 1.0e6), 0,
       "rx term inside measured uncertainty (asymmetric/noisy)"},
      {"spans shrink with size: no span rate", ladder(0.8, -0.08, 1.25e6, 1.2e6, 0, 2000), 0,
       "no span reading; first-byte term unresolvable"},
  };
  for (const auto& r : rows) {
    const FirstByteFit f = analyze_first_byte_ladder(r.l);
    EXPECT_EQ(f.verdict, r.verdict) << r.why;
    EXPECT_EQ(f.note, r.note) << r.why;
    EXPECT_EQ(f.sizes, 7) << r.why;
  }

  const FirstByteFit honest = analyze_first_byte_ladder(rows[0].l);
  EXPECT_NEAR(honest.span_Bps, 12.5e6, 1);
  EXPECT_NEAR(honest.rate_Bps, 12.5e6, 1);
  EXPECT_FALSE(honest.crossing_valid);
  EXPECT_FALSE(honest.knee_found);
  const BurstPass hp = first_byte_summary(honest, 1700.5, 1400.9);
  EXPECT_EQ(hp.verdict, "honest");
  EXPECT_NEAR(hp.bps, 12.5e6, 1);
  EXPECT_DOUBLE_EQ(hp.nic_bps, hp.bps);
  EXPECT_DOUBLE_EQ(hp.slope_bps, 0);
  EXPECT_DOUBLE_EQ(hp.probe_bytes, 1400);
  EXPECT_DOUBLE_EQ(hp.t, 1700.5);

  const FirstByteFit re = analyze_first_byte_ladder(rows[1].l);
  ASSERT_TRUE(re.crossing_valid);
  EXPECT_NEAR(re.crossing_Bps, 12.5e6, 10);
  EXPECT_NEAR(re.span_Bps, 10e6, 1);
  EXPECT_NEAR(re.rate_Bps, 10e6, 1) << "the smaller of crossing and span";
  ASSERT_TRUE(re.ratio_valid);
  EXPECT_NEAR(re.ratio, 0.8, 1e-6);
  const BurstPass rp = first_byte_summary(re, 1, 1400);
  EXPECT_EQ(rp.verdict, "reassembler");
  EXPECT_NEAR(rp.slope_bps, 12.5e6, 10);
  EXPECT_NEAR(rp.lo_bps, 12.5e6, 10) << "exact data: the interval closes on the rate";
  EXPECT_NEAR(rp.hi_bps, 12.5e6, 10);
  EXPECT_DOUBLE_EQ(rp.ratio, re.ratio) << "not rounded";
}

TEST(FirstByteLadder, RungMergingAndDroppedSpans) {
  // Three sizes, however many rungs: too few.
  FirstByteLadder three;
  for (double size : {100.0, 200.0, 300.0, 300.0, 100.0}) three.rungs.push_back({size, size, size});
  const FirstByteFit f3 = analyze_first_byte_ladder(three);
  EXPECT_EQ(f3.verdict, 0);
  EXPECT_EQ(f3.note, "too few sizes (<4)");
  EXPECT_EQ(f3.sizes, 3);

  // Five sizes; size 400 appears twice with spans 500 and 0 (merged: 0), and 600
  // has no span: two of five sizes without span drop the span component; the
  // honest-looking first byte cannot decide without it.
  FirstByteLadder l = ladder(0.8, 0.08, 1.25e6, 1.2e6);
  l.rungs.resize(5);
  l.rungs.push_back({400, 1000 + 0.8 * 400, 500});
  l.rungs[1].span_us = 0;
  l.rungs[2].span_us = 0;
  // Make the repeat the slower one on the first byte: the faster one is kept.
  l.rungs.back().first_byte_us = 5000;
  l.rungs.push_back({600, 1000 + 0.8 * 600, 500});
  const FirstByteFit f = analyze_first_byte_ladder(l);
  EXPECT_EQ(f.sizes, 5);
  EXPECT_EQ(f.span_zero, 2);
  EXPECT_EQ(f.verdict, 0);
  EXPECT_EQ(f.note, "span component dropped: 2 of 5 rungs had span_us=0");
  EXPECT_FALSE(f.span_ok);
  EXPECT_NEAR(f.fb_slope, 0.8, 1e-12) << "the repeat's slower first byte was dropped";
  const BurstPass none = first_byte_summary(f, 99, 1000);
  EXPECT_EQ(none.verdict, "");
  EXPECT_DOUBLE_EQ(none.bps, 0);
  EXPECT_DOUBLE_EQ(none.t, 0);
  EXPECT_DOUBLE_EQ(none.probe_bytes, 0);
}

TEST(FirstByteLadder, TokenBucketKneeOnAReassembler) {
  // Sender 0.8 us/byte. Up to 5500 bytes the path crosses at 5 MB/s (0.2 us/byte
  // more), beyond it at 1/0.6e-6 = 1.67 MB/s: first byte = 300 + 1.0 x up to 5500,
  // then 1.4 per byte. Spans are not read.
  FirstByteLadder l;
  l.tx_Bps = 1.25e6;
  for (int k = 1; k <= 10; ++k) {
    const double x = 1000.0 * k;
    const double y = x <= 5500 ? 300 + x : 5800 + 1.4 * (x - 5500);
    l.rungs.push_back({x, y, 0});
  }
  const FirstByteFit f = analyze_first_byte_ladder(l);
  EXPECT_EQ(f.verdict, 2);
  EXPECT_EQ(f.note, "span component dropped: 10 of 10 rungs had span_us=0");
  EXPECT_TRUE(f.crossing_valid);
  EXPECT_FALSE(f.span_valid);
  EXPECT_DOUBLE_EQ(f.rate_Bps, f.crossing_Bps);
  ASSERT_TRUE(f.knee_found);
  // Split 5 fits exactly; the lines cross at 5500, inside (5000, 6000].
  EXPECT_NEAR(f.knee_bytes, 5500, 1e-6);
  ASSERT_TRUE(f.pre_knee_valid);
  ASSERT_TRUE(f.post_knee_valid);
  EXPECT_NEAR(f.pre_knee_Bps, 5e6, 1);
  EXPECT_NEAR(f.post_knee_Bps, 1e6 / 0.6, 1);
  const BurstPass bp = first_byte_summary(f, 5, 10000);
  EXPECT_EQ(bp.verdict, "reassembler");
  EXPECT_NEAR(bp.knee_b, 5500, 1e-6);
  EXPECT_NEAR(bp.peak_bps, 5e6, 0.11);
  EXPECT_NEAR(bp.cir_bps, 1666666.7, 0.11);
  EXPECT_DOUBLE_EQ(bp.nic_bps, 0);
  EXPECT_TRUE(bp.hist.empty());
  EXPECT_DOUBLE_EQ(bp.bps, std::round(f.crossing_Bps * 10) / 10);
}

// A reassembler's straight ladder whose two largest rungs came in a little late
// (20 us to 0.4 ms, echo scatter): the split removes nearly all of the little
// spread there is, yet both sides cross at the same rate, so no bucket is read
// (a knee would close the download burst on this line for good).
TEST(FirstByteLadder, ABendInsideTheScatterIsNoKnee) {
  for (const double bend_us : {20.0, 400.0}) {
    FirstByteLadder l;
    l.tx_Bps = 1.25e6;
    std::vector<double> xs, ys;
    for (int k = 1; k <= 8; ++k) {
      const double x = 8000.0 * k;
      const double y = 300 + x + (k >= 7 ? bend_us * (k - 6) : 0);
      l.rungs.push_back({x, y, 0});
      xs.push_back(x);
      ys.push_back(y);
    }
    ASSERT_TRUE(robust_line_fit(xs, ys).knee_found) << bend_us << ": the split alone passes";
    const FirstByteFit f = analyze_first_byte_ladder(l);
    EXPECT_EQ(f.verdict, 2) << bend_us;
    EXPECT_FALSE(f.knee_found) << bend_us;
    EXPECT_NEAR(f.crossing_Bps, 5e6, 0.01 * 5e6) << bend_us;
    EXPECT_DOUBLE_EQ(first_byte_summary(f, 1, 64000).knee_b, 0) << bend_us;
  }
}

TEST(FirstByteLadder, BandFasterThanTheSenderReadsNoCrossingRate) {
  // The band's low end (2 MB/s, 0.5 us/byte) is faster than the sender (1 MB/s,
  // 1 us/byte): a 0.9 us/byte first byte passes the reassembler test against the
  // band but leaves s - p_tx negative, so no crossing rate is read.
  const FirstByteFit f = analyze_first_byte_ladder(ladder(0.9, 0, 1e6, 2e6, 2e6));
  EXPECT_EQ(f.verdict, 2);
  EXPECT_FALSE(f.crossing_valid);
  EXPECT_DOUBLE_EQ(f.crossing_Bps, 0);
  EXPECT_FALSE(f.rate_valid);
  EXPECT_GT(f.crossing_hi_Bps, 0) << "the interval ends keep their own sign tests";
  EXPECT_EQ(first_byte_summary(f, 1, 1).verdict, "") << "nothing to store";
}

TEST(FirstByteLadder, VerdictNames) {
  EXPECT_STREQ(first_byte_verdict_name(0), "indeterminate");
  EXPECT_STREQ(first_byte_verdict_name(1), "honest");
  EXPECT_STREQ(first_byte_verdict_name(2), "reassembler");
  EXPECT_STREQ(first_byte_verdict_name(7), "indeterminate");
}

}  // namespace
}  // namespace lineest
