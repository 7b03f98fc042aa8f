// Robust statistics and verdicts, one table per function from the edge cases
// that decide a verdict.
#include "lineest/analysis/robust_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lineest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MedianMad, BaselineAndSpread) {
  const MedianMad m = median_mad({1, 2, 3, 4, 100});
  EXPECT_TRUE(m.present);
  EXPECT_EQ(m.median, 3);
  EXPECT_EQ(m.mad, 1);
  const MedianMad none = median_mad({});
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.median, 0);
}

TEST(JitterMargin, FloorAndSpreads) {
  struct Row {
    const char* why;
    double k, spread, floor, want;
  };
  const Row rows[] = {{"floor wins", 4, 0.1, 1.0, 1.0},
                      {"spreads win", 4, 0.5, 1.0, 2.0},
                      {"negative k counts as 0", -2, 0.5, 1.0, 1.0},
                      {"negative floor counts as 0", 4, 0.1, -3.0, 0.4},
                      {"NaN floor counts as 0", 4, 0.1, kNaN, 0.4},
                      {"NaN k gives 0 spreads", kNaN, 0.5, 1.0, 1.0}};
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(jitter_margin(r.k, r.spread, r.floor), r.want) << r.why;
  EXPECT_TRUE(std::isnan(jitter_margin(4, kNaN, 1.0))) << "a NaN spread product is taken";
  EXPECT_EQ(jitter_bar(10, 4, 0.5, 1.0), 12);
  EXPECT_FALSE(above_jitter_margin(12, 10, 4, 0.5, 1.0)) << "strict";
  EXPECT_TRUE(above_jitter_margin(12.001, 10, 4, 0.5, 1.0));
}

TEST(RttInflated, RatioOrDelta) {
  EXPECT_TRUE(rtt_inflated(15, 10, 1.5, 100));
  EXPECT_TRUE(rtt_inflated(13, 10, 2.0, 3));
  EXPECT_FALSE(rtt_inflated(12.9, 10, 2.0, 3));
  // Decimal boundaries count as reached (3 x 1.1 and 11.1 - 10 both round off them).
  EXPECT_TRUE(rtt_inflated(3.3, 3, 1.1, 100));
  EXPECT_TRUE(rtt_inflated(11.1, 10, 100, 1.1));
  EXPECT_FALSE(rtt_inflated(11.09, 10, 100, 1.1));
}

TEST(ClassifyRttRise, Verdicts) {
  // base 10, spread 1, k 4, floor 1 -> bar 14.
  const std::vector<RttLoadSample> contended = {{20, 1e6}, {20, 9e6}, {30, 10e6}};
  const std::vector<RttLoadSample> rose = {{11, 1e6}, {20, 9e6}, {30, 10e6}};
  struct Row {
    const char* why;
    std::vector<RttLoadSample> s;
    double base;
    bool check_base;
    double ref_base;
    bool check_load;
    double ref_load;
    RttRiseState want;
  };
  const Row rows[] = {
      {"high even at low load", contended, 10, false, 0, false, 0, RttRiseState::contended},
      {"rose under own load", rose, 10, false, 0, false, 0, RttRiseState::rose},
      {"load never reached half the reference", rose, 10, false, 0, true, 25e6, RttRiseState::contended},
      {"reference load reached", rose, 10, false, 0, true, 15e6, RttRiseState::rose},
      {"baseline above the reference baseline", rose, 10, true, 5, false, 0, RttRiseState::contended},
      {"NaN reference baseline counts as set", rose, 10, true, kNaN, false, 0, RttRiseState::rose},
      {"under the bar", {{12, 1e6}, {13, 9e6}}, 10, false, 0, false, 0, RttRiseState::no_rise},
  };
  for (const auto& r : rows) {
    const RttRiseVerdict v =
        classify_rtt_rise(r.s, r.base, 1, r.check_base, r.ref_base, r.check_load, r.ref_load, 4, 1, 0.5);
    EXPECT_EQ(v.state, static_cast<std::int32_t>(r.want)) << r.why;
  }
  const RttRiseVerdict v = classify_rtt_rise(contended, 10, 1, false, 0, false, 0, 4, 1, 0.5);
  EXPECT_EQ(v.bar, 14);
  EXPECT_EQ(v.high_median, 25);
  EXPECT_EQ(v.low_median, 20);
  EXPECT_EQ(v.max_load, 10e6);
  const RttRiseVerdict empty = classify_rtt_rise({}, 10, 1, false, 0, false, 0, 4, 1, 0.5);
  EXPECT_EQ(empty.state, 3);
  EXPECT_EQ(empty.bar, 0);
  // Non-positive loads: nothing is high-load, so every sample counts as high.
  const RttRiseVerdict zero = classify_rtt_rise({{20, -1}, {30, -5}}, 10, 1, false, 0, false, 0, 4, 1, 0.5);
  EXPECT_FALSE(zero.has_low);
  EXPECT_EQ(zero.high_median, 25);
}

TEST(LeastSquaresFit, DegenerateInput) {
  double s = 7, i = 7, r2 = 7;
  EXPECT_FALSE(least_squares_fit({1, 1, 1}, {1, 2, 3}, s, i, r2));
  EXPECT_EQ(s, 7);
  EXPECT_FALSE(least_squares_fit({1}, {1}, s, i, r2));
  EXPECT_FALSE(least_squares_fit({1, 2}, {1}, s, i, r2));
  ASSERT_TRUE(least_squares_fit({1, 2, 3}, {5, 5, 5}, s, i, r2));
  EXPECT_EQ(r2, 1);
  EXPECT_EQ(s, 0);
  ASSERT_TRUE(least_squares_fit({0, 1, 2}, {1, 3, 5}, s, i, r2));
  EXPECT_DOUBLE_EQ(s, 2);
  EXPECT_DOUBLE_EQ(i, 1);
}

// A standing queue draining at drain_Bps while the sender offers offer_Bps: each
// probe's RTT = base + queued bytes / drain.
std::vector<BacklogSample> queue_series(int n, double base, double offer_Bps, double drain_Bps, double q0_bytes) {
  std::vector<BacklogSample> s;
  for (int i = 0; i < n; ++i) {
    const double t = i * 100.0;
    const double q = q0_bytes + (offer_Bps - drain_Bps) * t / 1000.0;
    s.push_back({t, base + q / drain_Bps * 1000.0, offer_Bps * t / 1000.0});
  }
  return s;
}

TEST(ClassifyBacklog, Verdicts) {
  EXPECT_EQ(classify_backlog(queue_series(4, 20, 2e6, 1e6, 50'000), 20, 1).verdict, "short");
  auto back = queue_series(5, 20, 2e6, 1e6, 50'000);
  for (std::size_t i = 1; i < back.size(); ++i) back[i].rtt_ms = 20;
  EXPECT_EQ(classify_backlog(back, 20, 1).verdict, "not_backlogged");

  // A growing queue: offered 2 MB/s, drained 1 MB/s; RTT grows 100 ms per second.
  const BacklogVerdict slope = classify_backlog(queue_series(10, 20, 2e6, 1e6, 50'000), 20, 1);
  EXPECT_EQ(slope.verdict, "slope");
  EXPECT_TRUE(slope.has_slope);
  EXPECT_NEAR(slope.slope_Bps, 1e6, 1e6 * 0.2);
  EXPECT_EQ(slope.bar_ms, 3);
  EXPECT_NEAR(slope.offer_Bps, 2e6, 1);

  // A queue that stopped growing: constant high RTT.
  auto flat = queue_series(10, 20, 2e6, 1e6, 50'000);
  for (auto& x : flat) x.rtt_ms = 80;
  EXPECT_EQ(classify_backlog(flat, 20, 1).verdict, "plateau");

  // Noisy cumulative bytes: the drain fit is weak (r2 < 0.8).
  auto noisy = queue_series(10, 20, 2e6, 1e6, 50'000);
  const double jitter[] = {0, 9e5, -9e5, 9e5, -9e5, 9e5, -9e5, 9e5, -9e5, 0};
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i].bytes += jitter[i];
  const BacklogVerdict weak = classify_backlog(noisy, 20, 1);
  EXPECT_EQ(weak.verdict, "inconclusive");
  EXPECT_LT(weak.r2, 0.8);
}

// A sender that grows its window into a standing queue sends more than the
// line drains; the drain fit over the probes' leave times reads the line. The
// first probe may meet an empty queue (the upload just began): it is left out.
TEST(ClassifyBacklog, DrainReadsTheLineNotTheOffer) {
  auto s = queue_series(12, 20, 1.05e6, 1e6, 200'000);
  s[0].rtt_ms = 20;  // the first probe met no queue
  const BacklogVerdict v = classify_backlog(s, 20, 1);
  EXPECT_NEAR(v.offer_Bps, 1.05e6, 1);
  EXPECT_NEAR(v.drain_Bps, 1e6, 1);
  EXPECT_NEAR(v.drain_span_ms, 1000 * 1.05, 1e-6);

  // A queue draining after the sender slowed: the line still carried 1 MB/s.
  EXPECT_NEAR(classify_backlog(queue_series(12, 20, 0.9e6, 1e6, 400'000), 20, 1).drain_Bps, 1e6, 1);

  // No standing queue, no drain.
  auto idle = s;
  for (auto& x : idle) x.rtt_ms = 20;
  EXPECT_EQ(classify_backlog(idle, 20, 1).drain_Bps, 0);
}

TEST(Percentile25, NoInterpolation) {
  EXPECT_EQ(percentile25({5, 1, 4, 2, 3, 6}), 2);
  EXPECT_EQ(percentile25({5, 1, 4, 2, 3}), 0);
  EXPECT_EQ(percentile25({9, 8, 7, 6, 5, 4, 3, 2, 1}), 3);
}

TEST(SharedLineUnavailableReason, FirstFailingCondition) {
  struct Row {
    bool te;
    double base, disp;
    bool foreign;
    const char* want;
  };
  const Row rows[] = {{false, 12.5, 1, false, "no TTL answered Time-Exceeded"},
                      {true, 0, 1, false, "no idle dp-RTT baseline"},
                      {true, kNaN, 1, false, "no idle dp-RTT baseline"},
                      {true, 12.5, 0, false, "no dp-RTT dispersion (no guard bar)"},
                      {true, 12.5, kNaN, true, "no dp-RTT dispersion (no guard bar)"},
                      {true, 12.5, 1, true, "foreign traffic on the interface"},
                      {true, 12.5, 1, false, ""}};
  for (const auto& r : rows) EXPECT_EQ(shared_line_unavailable_reason(r.te, r.base, r.disp, r.foreign), r.want);
}

}  // namespace
}  // namespace lineest
