// The flood-marker analysis: steadiness gates, the clump filter, the hinge fit,
// and the shaper / policer / abstain decisions on synthetic marker runs.
#include "lineest/deepcal/timeline_analysis.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double kC = 12.5e6;      // the conditioner's committed rate, 100 Mbit/s
constexpr double kF = 1.2 * kC;    // the flood
constexpr double kBase = 10.0;     // ms

// A run sized like the stage sizes one: markers every spacing_ms, each at the
// bytes the flood injected by its send time; delay = base + queue(bytes).
template <typename Queue>
TimelineAnalysisInput run(int n, double spacing_ms, Queue queue_ms) {
  TimelineAnalysisInput in;
  in.flood_bps = kF;
  in.flood_r2 = 0.9999;
  in.injected_bps = kF;
  in.base_ms = kBase;
  in.disp_ms = 0.1;
  in.te_budget_per_s = 2 * 1000 / spacing_ms;  // markers at exactly half the budget
  in.ref_bps = kC;
  for (int i = 0; i < n; ++i) {
    TimelineMarker m;
    m.t_send_ms = i * spacing_ms;
    m.bytes_at_send = kF * (m.t_send_ms + spacing_ms) / 1000;
    const double jitter = 0.02 * std::sin(i * 1.7);
    m.t_answer_ms = m.t_send_ms + kBase + jitter + queue_ms(m.bytes_at_send);
    m.answered = true;
    in.markers.push_back(m);
  }
  return in;
}

// Shaper: flat until 200 KB are injected, then 1/C - 1/F seconds of delay per byte, capped by a 20 ms FIFO.
double shaper_queue_ms(double bytes) {
  const double per_byte_ms = (1 / kC - 1 / kF) * 1000;
  return std::min(20.0, std::max(0.0, (bytes - 200e3) * per_byte_ms));
}

TEST(FloodMarkers, ShaperDelayReadsRateBucketAndFifo) {
  const TimelineAnalysis a = analyze_flood_markers(run(60, 4, shaper_queue_ms));
  EXPECT_EQ(a.verdict, TimelineVerdict::shaper_delay) << a.abstain;
  EXPECT_TRUE(a.stretched);
  EXPECT_NEAR(a.cir_bps, kC, 0.03 * kC);
  EXPECT_EQ(a.cir_method, "delay_slope");
  ASSERT_TRUE(a.has_knee);
  // The queue starts once 200 KB are injected; the flood drew C x t of them from
  // the refill, so the bucket itself held 200 KB x (1 - C/F) = 33.3 KB.
  const double bucket = 200e3 * (1 - kC / kF);
  EXPECT_NEAR(a.knee_b, bucket, 0.1 * bucket);
  EXPECT_LE(a.knee_lo_b, a.knee_hi_b);
  ASSERT_TRUE(a.has_fifo);
  EXPECT_NEAR(a.fifo_ms, 20, 1);
  EXPECT_EQ(std::string(timeline_verdict_name(a.verdict)), "shaper-delay");
}

TEST(FloodMarkers, PolicerLossAndItsAttribution) {
  // No stretch; markers 10..59 survive one in two after the first loss at marker 10.
  TimelineAnalysisInput in = run(60, 4, [](double) { return 0.0; });
  for (int i = 10; i < 60; i += 2) in.markers[i].answered = false, in.markers[i].t_answer_ms = 0;
  TimelineAnalysis a = analyze_flood_markers(in);
  ASSERT_EQ(a.verdict, TimelineVerdict::policer_loss) << a.abstain;
  EXPECT_NEAR(a.cir_bps, 0.5 * kF, 1);
  EXPECT_EQ(a.knee_method, "loss_onset");
  EXPECT_EQ(a.knee_lo_b, in.markers[9].bytes_at_send);
  EXPECT_EQ(a.knee_hi_b, in.markers[10].bytes_at_send);
  EXPECT_EQ(a.peak_method, "bound");

  // Markers above half the answer budget: a loss may be the hop's limiter.
  in.te_budget_per_s *= 0.99;
  a = analyze_flood_markers(in);
  EXPECT_EQ(a.abstain, "marker loss not attributable (TE budget unknown or exhausted)");

  // First marker lost: a survival rate but no knee.
  in = run(60, 4, [](double) { return 0.0; });
  for (int i = 0; i < 60; i += 3) in.markers[i].answered = false;
  a = analyze_flood_markers(in);
  ASSERT_EQ(a.verdict, TimelineVerdict::policer_loss);
  EXPECT_TRUE(a.has_cir);
  EXPECT_FALSE(a.has_knee);
}

TEST(FloodMarkers, Gates) {
  struct Case {
    const char* name;
    void (*edit)(TimelineAnalysisInput&);
    const char* abstain;  // empty: the gate passes
  };
  const std::vector<Case> cases = {
      {"r2 0.9994", [](TimelineAnalysisInput& in) { in.flood_r2 = 0.9994; },
       "flood not steady (octet counter not linear)"},
      {"rates 10 % apart pass", [](TimelineAnalysisInput& in) { in.injected_bps = 1.0999 * in.flood_bps; }, ""},
      {"rates 10.1 % apart", [](TimelineAnalysisInput& in) { in.injected_bps = 1.101 * in.flood_bps; },
       "counter and injected flood rates disagree"},
      {"no flood rate", [](TimelineAnalysisInput& in) { in.flood_bps = 0; }, "no measured flood rate"},
      {"bytes not ascending",
       [](TimelineAnalysisInput& in) { in.markers[5].bytes_at_send = in.markers[4].bytes_at_send; },
       "marker byte positions not strictly ascending"},
      {"no dispersion", [](TimelineAnalysisInput& in) { in.disp_ms = 0; },
       "no measured baseline dispersion (cannot decide stretch)"},
      // Seven answered markers left out of ten.
      {"too few answered",
       [](TimelineAnalysisInput& in) {
         in.markers.resize(10);
         for (int i : {2, 5, 8}) in.markers[i].answered = false;
       },
       "too few answered markers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineAnalysisInput in = run(60, 4, shaper_queue_ms);
    c.edit(in);
    const TimelineAnalysis a = analyze_flood_markers(in);
    if (*c.abstain) EXPECT_EQ(a.abstain, c.abstain);
    else EXPECT_EQ(a.verdict, TimelineVerdict::shaper_delay) << a.abstain;
  }
}

TEST(FloodMarkers, ClumpFilter) {
  // Spacing 100 ms: an answer 24 ms after the previous one flags both; 25 ms does not.
  const auto with_gap = [](int markers, double gap_ms, std::vector<int> bunched) {
    TimelineAnalysisInput in = run(markers, 100, [](double) { return 0.0; });
    for (int i : bunched) in.markers[i].t_answer_ms = in.markers[i - 1].t_answer_ms + gap_ms;
    return analyze_flood_markers(in);
  };
  EXPECT_EQ(with_gap(12, 24, {5}).n_clumped, 2);
  EXPECT_EQ(with_gap(12, 25, {5}).n_clumped, 0);
  EXPECT_EQ(with_gap(12, 10, {5, 6}).n_clumped, 3);
  // 10 answered, 2 clumped: exactly 8 kept passes the gate; 3 clumped leaves 7.
  EXPECT_NE(with_gap(10, 10, {5}).abstain, "too few markers after the TE clump filter");
  EXPECT_EQ(with_gap(10, 10, {5, 6}).abstain, "too few markers after the TE clump filter");
}

TEST(FloodMarkers, FullRateWithoutStretchOrLossNeverSaysNoBucket) {
  const TimelineAnalysis a = analyze_flood_markers(run(40, 4, [](double) { return 0.0; }));
  EXPECT_EQ(a.verdict, TimelineVerdict::indeterminate);
  EXPECT_EQ(a.abstain,
            "full-rate flood, no marker stretch, no attributable marker loss -- FQ/AQM or a priority-classified "
            "marker; NEVER \"no bucket\"");
}

TEST(HingeFit, NeedsThreeSegmentsAndFindsTheShape) {
  std::vector<double> x;
  std::vector<double> y;
  for (int i = 0; i < 8; ++i) x.push_back(i), y.push_back(i);
  EXPECT_FALSE(fit_flat_ramp_plateau(x, y, 3).ok);
  EXPECT_EQ(fit_flat_ramp_plateau(x, y, 3).ramp_end, 8);

  // Flat to 5, ramp of slope 2 to 12, plateau at 14.
  x.clear();
  y.clear();
  for (int i = 0; i < 20; ++i) {
    x.push_back(i);
    y.push_back(std::min(14.0, std::max(0.0, 2.0 * (i - 5))));
  }
  const HingeFit h = fit_flat_ramp_plateau(x, y, 3);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.ramp_start, 5);
  EXPECT_TRUE(h.has_plateau);
  EXPECT_NEAR(h.plateau, 14, 1e-9);
  EXPECT_NEAR(h.slope, 2, 1e-9);
  EXPECT_NEAR(h.cost, 0, 1e-9);
}

}  // namespace
}  // namespace lineest
