#include "lineest/analysis/live_rate.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr std::int64_t kStep_us = 100000;
constexpr std::int64_t kSecond_us = 1000000;

// A 1700-byte exchange once a second, read every 0.1 s: whatever the exchange's
// phase against the reads, the mean over a second is 1700 B/s, never the ten
// times larger rate of the one step that holds it, and never zero.
TEST(LiveRateWindow, PeriodicSmallExchangeReadsAsItsMeanAtEveryPhase) {
  for (int phase = 0; phase < 10; ++phase) {
    LiveRateWindow w;
    std::uint64_t rx = 0;
    for (int step = 0; step <= 40; ++step) {
      if (step % 10 == phase) rx += 1700;
      w.add(step * kStep_us, rx, rx / 2);
      if (step < 10) continue;
      const auto r = w.rates(kSecond_us);
      ASSERT_TRUE(r.has_value());
      EXPECT_NEAR(r->rx_Bps, 1700.0, 1e-6) << "phase " << phase << " step " << step;
      EXPECT_NEAR(r->span_s, 1.0, 1e-9);
    }
  }
}

TEST(LiveRateWindow, EdgesOfTheWindow) {
  LiveRateWindow w;
  EXPECT_FALSE(w.rates(kSecond_us).has_value()) << "no read";
  w.add(0, 1000, 0);
  EXPECT_FALSE(w.rates(kSecond_us).has_value()) << "one read";
  // Younger than the span: the mean over what there is.
  w.add(500000, 2000, 500);
  auto r = w.rates(kSecond_us);
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->rx_Bps, 2000.0);
  EXPECT_DOUBLE_EQ(r->tx_Bps, 1000.0);
  // A long gap (a capture without reads): the newest read at least a span old
  // is the one before the gap, so the mean covers the gap.
  w.add(6000000, 13000, 500);
  r = w.rates(kSecond_us);
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->span_s, 5.5);
  EXPECT_DOUBLE_EQ(r->rx_Bps, 2000.0);
  // Totals that went backwards (a new counter base) or a read out of order
  // start again: no rate from across the break.
  w.add(6100000, 10, 10);
  EXPECT_FALSE(w.rates(kSecond_us).has_value());
  w.add(6200000, 110, 10);
  w.add(6200000, 120, 10);
  EXPECT_FALSE(w.rates(kSecond_us).has_value());
  // More reads than the ring holds: the oldest are dropped, the mean stays right.
  LiveRateWindow full;
  for (int i = 0; i < 200; ++i) full.add(i * kStep_us, static_cast<std::uint64_t>(i) * 100, 0);
  r = full.rates(100 * kSecond_us);
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->rx_Bps, 1000.0);
  EXPECT_LT(r->span_s, 7.0);
}

}  // namespace
}  // namespace lineest
