/*
 * Checks how rx_onset turns a measured rate and its context into a line candidate or nothing, and
 * what it reports through the gate flag, the funnel record, the peak callback and the text sink.
 * Rates go in as bytes per second and notes come out in Mbit/s, so 10 MB/s reads as 80. Separate
 * cases pin the ratio limits of the shaping verdict and the carried bytes a historic floor needs.
 */
#include "lineest/decisions/rx_onset.h"

#include <gtest/gtest.h>

#include "lineest/decisions/shaping_verdict.h"

namespace lineest {
namespace {

constexpr double MB = 1e6;

TEST(RxOnset, IdleGateNeedsThreeBatchPeriods) {
  RxOnsetContext ctx;
  ctx.idle_period_us = 1000;
  struct Case {
    double gap_us;
    bool gated;
  };
  // The gate needs 3 x 1000 us of idle, so 2900 falls short and exactly 3000 passes.
  for (const Case c : {Case{2900, false}, Case{3000, true}, Case{0, false}}) {
    ctx.pre_idle_us = c.gap_us;
    // Starts as the wrong answer, so the test fails if rx_onset leaves the flag unwritten.
    bool gated = !c.gated;
    EXPECT_TRUE(rx_onset(5 * MB, ctx, 100, &gated, nullptr, {}).has_value());
    EXPECT_EQ(gated, c.gated) << c.gap_us;
  }
}

TEST(RxOnset, FunnelContextWithoutAStamp) {
  OnsetFunnel f;
  RxOnsetContext ctx;
  ctx.idle_period_us = 250;
  ctx.period_source = 2;
  EXPECT_FALSE(rx_onset(std::nullopt, ctx, 100, nullptr, &f, {}).has_value());
  EXPECT_EQ(f.pi_age_s, -1);
  EXPECT_EQ(onset_funnel_text(false, f),
            "rx onset funnel: stage=no-reading read_mbit=0.00 floor_mbit=0.00 pre_idle_us=0 pi_dir=none "
            "pi_age_s=-1.0 bp_us=250 bp_src=poll-cal need_us=750");
  // Stage 9 has no name, so the text must fall back to a question mark.
  f.stage = 9;
  f.has_acks = true;
  f.acks = 12;
  EXPECT_NE(onset_funnel_text(true, f).find("tx onset funnel: stage=? "), std::string::npos);
  EXPECT_TRUE(onset_funnel_text(true, f).ends_with(" acks=12 mode=pkt"));
}

TEST(RxOnset, PeakClassFeedsThePeakRecordAndNoCandidate) {
  RxOnsetContext ctx;
  ctx.bursts.klass = BucketClass::all_sub;
  ctx.bursts.value = 400000;
  ctx.bracket = {500000, 500000, 0, 0};
  double peak = 0;
  ctx.update_rx_peak = [&](double r) { peak = r; };
  std::string note;
  OnsetFunnel f;
  EXPECT_FALSE(rx_onset(10 * MB, ctx, 100, nullptr, &f, [&](const std::string& t) { note = t; }).has_value());
  EXPECT_EQ(note,
            "rx onset 80 Mbit/s is PEAK-CLASS (from-idle burst 400000 B < bucket 500000 B) - measures the bucket "
            "peak, not the line: no line candidate");
  EXPECT_EQ(peak, 10 * MB);
  EXPECT_EQ(f.stage, kOnsetPeakClass);
}

TEST(RxOnset, PortNotchOnATolerantLine) {
  RxOnsetContext ctx;
  ctx.burst_pass_Bps = 100 * MB;
  // 100 / 50 = 2.0 is a tolerant verdict, which puts the notch at 0.75 x 100 = 75 MB/s.
  ctx.line_ref_Bps = 50 * MB;
  std::string note;
  const auto sink = [&](const std::string& t) { note = t; };
  EXPECT_FALSE(rx_onset(80 * MB, ctx, 0, nullptr, nullptr, sink).has_value());
  EXPECT_EQ(note, "rx onset 640 Mbit/s notched (port-class; burst-pass ~800, line 400, tolerant)");
  EXPECT_TRUE(rx_onset(70 * MB, ctx, 0, nullptr, nullptr, sink).has_value());
  EXPECT_TRUE(rx_onset(75 * MB, ctx, 0, nullptr, nullptr, sink) == std::nullopt) << "0.75 x burst pass is notched";
  ctx.no_port_notch = true;
  EXPECT_TRUE(rx_onset(80 * MB, ctx, 0, nullptr, nullptr, sink).has_value());
  ctx.no_port_notch = false;
  // 60 MB/s lies above 0.75 x 65 = 48.75, so with the notch enabled again only the unknown verdict
  // at ratio 1.3 lets it through.
  ctx.burst_pass_Bps = 1.3 * 50 * MB;  // "unknown": no notch
  EXPECT_TRUE(rx_onset(60 * MB, ctx, 0, nullptr, nullptr, sink).has_value());
}

TEST(RxOnset, ShapingVerdictBoundaries) {
  EXPECT_STREQ(shaping_verdict_name(150, 100), "tolerant");
  EXPECT_STREQ(shaping_verdict_name(120, 100), "shaped");
  EXPECT_STREQ(shaping_verdict_name(130, 100), "unknown");
  EXPECT_STREQ(shaping_verdict_name(150, 0), "unknown");
  EXPECT_STREQ(shaping_verdict_name(0.3 * 5, 1), "tolerant") << "1.5 computed as 0.3 x 5";
}

TEST(RxHistoricFloor, SubBucketWindowIsHeldAndAVetoJoinsIt) {
  const BucketBracket bracket{200000, 200000, 0, 0};
  HistoricFloorPlan p = historic_floor_plan(500000, bracket, true, "");
  EXPECT_FALSE(p.raise);
  // 200000 x 1.15 / 0.15 = 1533333: from there on, the carried bytes exceed the carried bytes
  // minus one bucket by at most 15%.
  EXPECT_EQ(p.held_reason,
            "sub-bucket window (carried 500000 B, needs 1533333 B to dilute a 200000 B bucket to within 15%)");
  EXPECT_TRUE(historic_floor_plan(500000, BucketBracket{}, true, "").raise) << "no bucket known";
  p = historic_floor_plan(500000, bracket, false, "LAN share");
  EXPECT_EQ(p.held_reason.rfind("LAN share; sub-bucket window", 0), 0u);
  p = historic_floor_plan(500000, BucketBracket{}, false, "LAN share");
  EXPECT_EQ(p.held_reason, "LAN share");
}

}  // namespace
}  // namespace lineest
