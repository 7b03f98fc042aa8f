#include "lineest/passive/counter_history.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

IfCounters poll(std::uint32_t rx, std::uint32_t tx, std::uint32_t rp = 0, std::uint32_t tp = 0) {
  IfCounters c;
  c.in_octets = rx;
  c.out_octets = tx;
  c.in_pkts = rp;
  c.out_pkts = tp;
  c.ok = true;
  return c;
}

TEST(CounterTotals, WrapsAddTheTrueDifferenceAndBackwardsCountersStartANewBase) {
  constexpr double kGigabit_Bps = 125e6;
  struct Row {
    const char* why;
    std::uint32_t first, second;
    std::int64_t dt_us;
    double link_Bps;
    std::uint64_t added;
    bool rebased;
  };
  const Row rows[] = {
      {"plain step", 1000, 5000, 100000, kGigabit_Bps, 4000, false},
      {"32-bit wrap", 0xFFFFFF00u, 0x100u, 100000, kGigabit_Bps, 0x200, false},
      {"wrap, link speed unknown", 0xFFFFFF00u, 0x100u, 100000, 0, 0x200, false},
      {"counter reset to near zero", 3000000000u, 1000, 100000, kGigabit_Bps, 0, true},
      {"reset, link speed unknown", 3000000000u, 1000, 100000, 0, 0, true},
      {"interface re-created, small backwards step", 5000, 4000, 100000, kGigabit_Bps, 0, true},
      {"wrap after a pause long enough to wrap twice", 0xFFFFFF00u, 0x100u, 60'000'000, kGigabit_Bps, 0, true},
  };
  for (const Row& r : rows) {
    CounterTotalsFold fold;
    fold.set_link_speed(r.link_Bps);
    fold.add(poll(r.first, 0), 1'000'000);
    const CounterFold f = fold.add(poll(r.second, 0), 1'000'000 + r.dt_us);
    EXPECT_EQ(fold.totals().rx_octets, r.added) << r.why;
    EXPECT_EQ(f.rebased, r.rebased) << r.why;
    // After a new base the next step counts again from the new value.
    fold.add(poll(r.second + 10, 0), 1'100'000 + r.dt_us);
    EXPECT_EQ(fold.totals().rx_octets, r.added + 10) << r.why;
  }
}

TEST(CounterTotals, AFailedPollOnlyTakesABaselineNext) {
  CounterTotalsFold fold;
  fold.add(poll(100, 100), 1000);
  fold.add(IfCounters{}, 2000);
  fold.add(poll(900, 900), 3000);
  EXPECT_EQ(fold.totals().rx_octets, 0u);
  fold.add(poll(1000, 950), 4000);
  EXPECT_EQ(fold.totals().rx_octets, 100u);
  EXPECT_EQ(fold.totals().tx_octets, 50u);
}

TEST(CounterHistoryRing, KeepsSpacingSlidesTheNewestAndDropsTheOldest) {
  CounterHistory ring(250);
  // Samples every 100: entries stay at least 250 apart, the newest slides forward.
  for (int k = 1; k <= 10; ++k) ring.push(k * 100, k * 1000, 0);
  const CounterWindow w = ring.window(100, 1000);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.t_last, 1000);  // the newest carries the latest sample
  EXPECT_EQ(w.rx_octets, 9000u);
  EXPECT_FALSE(ring.window(100, 1001).ok);  // t1 after the newest entry
  EXPECT_FALSE(ring.window(0, 500).ok);
  EXPECT_FALSE(ring.window(500, 400).ok);

  CounterHistory full(0);
  for (int k = 1; k <= 1443; ++k) full.push(k, k, k);
  EXPECT_EQ(full.size(), kCounterHistorySlots);
  EXPECT_FALSE(full.window(1, 1443).ok);  // sample 1 was dropped
  EXPECT_TRUE(full.window(2, 1443).ok);

  // Totals that go backwards restart the ring with the one sample.
  full.push(2000, 0, 0);
  EXPECT_EQ(full.size(), 1u);
  EXPECT_FALSE(full.window(2, 1443).ok);
}

TEST(SpanLanShare, VetoesOnlyAFullyCoveredSpanAtTheShare) {
  CounterHistory ring(0);
  ring.push(1'000'000, 0, 0);
  ring.push(2'000'000, 0, 500'000);
  ring.push(3'000'000, 0, 1'000'000);
  std::deque<LanCaptureSample> samples;
  samples.push_back({1'000'000, 2'000'000, 2.0, 0, 100'000});
  samples.push_back({2'000'000, 3'000'000, 3.0, 0, 100'000});  // 20 % of the tx octets
  SpanLanInput in;
  in.per_flow = true;
  in.samples = &samples;
  in.ring = &ring;
  in.ticks_per_s = 1e6;
  in.floor_kbit = {0, 100};
  const int kind = 0;  // watches tx
  EXPECT_FALSE(span_lan_share_allows(kind, 1, 1.0, 3.0, in));
  // Counter tier, a kind watching nothing, a span starting before the oldest sample.
  SpanLanInput counters = in;
  counters.per_flow = false;
  EXPECT_TRUE(span_lan_share_allows(kind, 1, 1.0, 3.0, counters));
  EXPECT_TRUE(span_lan_share_allows(7, 1, 1.0, 3.0, in));
  EXPECT_TRUE(span_lan_share_allows(kind, 1, 0.5, 3.0, in));
  // A floor above the LAN bytes keeps them noise.
  SpanLanInput high_floor = in;
  high_floor.floor_kbit = {0, 1000};
  EXPECT_TRUE(span_lan_share_allows(kind, 1, 1.0, 3.0, high_floor));
  // A hole between samples: no veto.
  samples[1].start = 2'100'000;
  EXPECT_TRUE(span_lan_share_allows(kind, 1, 1.0, 3.0, in));
}

}  // namespace
}  // namespace lineest
