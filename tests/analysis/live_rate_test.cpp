#include "lineest/analysis/live_rate.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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


// The estimator thread publishes at 0 s and then not again before 37 s (a
// start-up step, a calibration stage or a capture holds it). The heartbeat's own
// reads every 0.2 s put a sample out every second, each with the rate of that
// second: a 40 Mbit/s download that starts at 6 s reads 40 Mbit/s from 7 s on,
// across a wrap of the 32-bit counter, never the mean since the last publication.
TEST(SampleHeartbeat, SampleEverySecondWithTheRatesOfThatSecondWhileTheEstimatorIsHeld) {
  SampleHeartbeat hb;
  const double start_rx = 4294967296.0 - 3e6;  // wraps during the download
  hb.published(0.0);
  std::vector<std::pair<double, double>> samples;  // time, rx B/s
  for (int i = 1; i <= 185; ++i) {
    const double now = i * 0.2;
    const double rx = start_rx + (now > 6.0 ? (now - 6.0) * 5e6 : 0.0);
    hb.read(now, true, static_cast<std::uint32_t>(static_cast<std::uint64_t>(rx)), 1000u * i);
    if (!hb.due(now)) continue;
    const auto r = hb.rates(now);
    ASSERT_TRUE(r.has_value()) << now;
    samples.emplace_back(now, r->rx_Bps);
    hb.published(now);
  }
  ASSERT_GE(samples.size(), 35u);
  double prev = 0;
  for (const auto& [t, rate] : samples) {
    EXPECT_LE(t - prev, 1.0 + 1e-9) << t;
    prev = t;
    if (t <= 6.0) EXPECT_NEAR(rate, 0.0, 1.0) << t;
    if (t >= 7.0) EXPECT_NEAR(rate, 5e6, 5e6 * 0.01) << t;
  }
}

TEST(SampleHeartbeat, DueAndStaleReads) {
  SampleHeartbeat hb;
  EXPECT_FALSE(hb.due(5.0)) << "before the estimator's first publication";
  hb.published(10.0);
  EXPECT_FALSE(hb.due(10.9));
  EXPECT_TRUE(hb.due(11.0));
  hb.published(9.0);  // an older stamp from the other thread does not move it back
  EXPECT_FALSE(hb.due(10.5));
  EXPECT_FALSE(hb.rates(10.0).has_value()) << "no read";
  hb.read(10.0, true, 0, 0);
  EXPECT_FALSE(hb.rates(10.0).has_value()) << "one read";
  hb.read(10.2, true, 2000, 0);
  ASSERT_TRUE(hb.rates(10.2).has_value());
  EXPECT_NEAR(hb.rates(10.2)->rx_Bps, 10000.0, 1e-6);
  EXPECT_FALSE(hb.rates(11.0).has_value()) << "the newest read is too old to be this second's rate";
  hb.read(10.4, false, 0, 0);
  EXPECT_FALSE(hb.rates(10.4).has_value()) << "a failed read forgets the window";
  hb.read(10.6, true, 5000, 0);
  hb.read(10.8, true, 5400, 0);
  ASSERT_TRUE(hb.rates(10.8).has_value());
  EXPECT_NEAR(hb.rates(10.8)->rx_Bps, 2000.0, 1e-6) << "no rate from across the failed read";
}

}  // namespace
}  // namespace lineest
