#include "lineest/probes/bucket_slope.h"

#include <gtest/gtest.h>

#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;
using testing_support::overflow;
using testing_support::train_of;

constexpr double kLine_Bps = 2.5e6;     // 20 Mbit/s up
constexpr double kBucket_B = 10000;     // the shaper's bucket: 4 ms of tokens
constexpr double kFrame_B = 1514;

// What a burst of n frames reads on that line: the bucket passes unqueued,
// the rest drains at the line; a late burst drains `late_ms` longer.
OverflowProbeResult burst(int n, double late_ms = 0) {
  const double bytes = n * kFrame_B;
  const double excess_ms = (bytes - kBucket_B) / kLine_Bps * 1000 + late_ms;
  return overflow(excess_ms, bytes / (excess_ms / 1000));
}

OverflowReading reading(int n) {
  const OverflowProbeResult r = burst(n);
  return {n, r.excess_ms, r.rate_Bps * r.excess_ms / 1000};
}

// Every reading of the search had one size (40 frames, inflated by the bucket):
// the bursts at 80 frames give the slope, which is the line even when one of
// them drained 10 ms late (a sender held up on a busy host).
TEST(BucketSlope, SecondSizeBurstsGiveTheLineDespiteOneLateBurst) {
  struct Case {
    const char* what;
    double late_ms[3];
  };
  const Case cases[] = {
      {"three clean bursts", {0, 0, 0}},
      {"the first drains 10 ms late", {10, 0, 0}},
      {"the last drains 10 ms late", {0, 0, 10}},
  };
  for (const Case& c : cases) {
    FakeProber p;
    p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
    for (const double late : c.late_ms) p.overflows.push_back(burst(80, late));
    std::vector<OverflowReading> readings(5, reading(40));
    double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
    EXPECT_GT(rate, 1.15 * kLine_Bps) << c.what << ": one size reads the bucket too";
    const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000}, readings, rate);
    EXPECT_EQ(p.overflow_frames, (std::vector<int>{80, 80, 80})) << c.what;
    EXPECT_NEAR(rate, kLine_Bps, 0.02 * kLine_Bps) << c.what << ": " << text;
    EXPECT_NE(text.find("drain slope over two burst sizes"), std::string::npos) << c.what;
  }
}

TEST(BucketSlope, NoRoomForALargerBurstLeavesTheReading) {
  FakeProber p;
  p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
  std::vector<OverflowReading> readings(3, reading(40));
  double rate = 3e6;
  // A queue of 60 KB holds no more than the 40 frames already sent.
  const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 60000}, readings, rate);
  EXPECT_TRUE(p.overflow_frames.empty());
  EXPECT_DOUBLE_EQ(rate, 3e6);
  EXPECT_EQ(text, "one burst size only; the reading stands (a token bucket would inflate it)");
}

}  // namespace
}  // namespace lineest
