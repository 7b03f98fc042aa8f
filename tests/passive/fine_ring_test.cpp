#include "lineest/passive/fine_ring.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(FineRing, PaceAndSizeFollowThePollRate) {
  struct Case {
    double hz;
    std::int64_t interval_us;
    std::size_t capacity;
    std::int64_t max_gap_us;
  };
  const Case cases[] = {
      {50, 20000, 1024, 120000},  // the idle rate: 6 intervals beyond 20 ms
      {8000, 125, 1080, 20000},   // 135 ms of samples; the gap floor
      {0, 1000, 1024, 20000},     // no rate: 1 kHz pacing, the smallest ring
      {1e6, 1, 32768, 20000},     // a very fast NIC: the ring stops growing
  };
  for (const Case& c : cases) {
    const std::int64_t interval = FineRing::interval_us(c.hz);
    EXPECT_EQ(interval, c.interval_us) << c.hz;
    EXPECT_EQ(FineRing::capacity_for(c.hz), c.capacity) << c.hz;
    EXPECT_EQ(FineRing::max_gap_us(interval), c.max_gap_us) << c.hz;
  }
  FineRing ring;
  ring.reserve_for(8000);
  ring.reserve_for(50);
  EXPECT_EQ(ring.capacity(), 1080u) << "the ring only grows";
}

TEST(FineRing, ReadingsBecomeDeltasExceptAcrossGapsAndGlitches) {
  FineRing ring;
  const std::int64_t gap = FineRing::max_gap_us(FineRing::interval_us(1000));
  EXPECT_EQ(ring.add({1000, 4294967000u, 10, 500, 1}, gap), FineAdd::first);
  // The 32-bit counter wraps: the delta is the distance across the wrap.
  EXPECT_EQ(ring.add({2000, 704, 12, 500, 1}, gap), FineAdd::appended);
  ASSERT_EQ(ring.samples().size(), 1u);
  EXPECT_EQ(ring.samples().back().rx_octets, 1000);
  EXPECT_EQ(ring.samples().back().rx_pkts, 2);
  EXPECT_EQ(ring.samples().back().tx_octets, 0);
  // 0.5 s later: no sample, but the next delta starts from this reading.
  EXPECT_EQ(ring.add({502000, 90704, 80, 500, 1}, gap), FineAdd::gap);
  EXPECT_EQ(ring.add({503000, 91704, 81, 500, 1}, gap), FineAdd::appended);
  EXPECT_EQ(ring.samples().back().rx_octets, 1000);
  // 3e7 bytes in 1 ms is 3e10 B/s: a glitch, dropped; the following delta is normal.
  EXPECT_EQ(ring.add({504000, 30091704u, 82, 500, 1}, gap), FineAdd::glitch);
  EXPECT_EQ(ring.add({505000, 30092704u, 83, 500, 1}, gap), FineAdd::appended);
  EXPECT_EQ(ring.samples().size(), 3u);
  // A new line forgets the base: the next reading adds nothing.
  ring.forget_previous();
  EXPECT_EQ(ring.add({506000, 5, 5, 5, 5}, gap), FineAdd::first);
  ring.live = true;
  ring.clear();
  EXPECT_TRUE(ring.samples().empty());
  EXPECT_FALSE(ring.live);
}

TEST(FineRing, KeepsTheNewestSamplesUpToItsCapacity) {
  FineRing ring;
  const std::int64_t gap = FineRing::max_gap_us(FineRing::interval_us(50));
  for (std::uint32_t i = 0; i <= 1500; ++i) ring.add({1000 + 20000LL * i, i * 100, i, 0, 0}, gap);
  ASSERT_EQ(ring.samples().size(), 1024u);
  EXPECT_EQ(ring.samples().back().t_us, 1000 + 20000LL * 1500);
  EXPECT_EQ(ring.samples().front().t_us, 1000 + 20000LL * (1500 - 1023));
}

TEST(FineRing, PrerollGoesInFrontOfTheCapture) {
  // A quiet ring, then the burst's first ticks; the capture polls after them.
  SampleRing ring;
  for (std::int64_t t = 1000; t <= 10000; t += 1000) ring.push_back({t, 0, 0, 0, 0});
  ring.push_back({11000, 1500, 1, 60, 1});
  ring.push_back({12000, 3000, 2, 0, 0});
  PacedPoll poll;
  poll.rx.t_us = {20000, 21000};
  poll.rx.octets = {5000, 5000};
  poll.rx.pkts = {4, 4};
  poll.rx.late = {0, 1};
  poll.tx.t_us = {20000};
  poll.tx.octets = {120};
  poll.tx.pkts = {2};  // no late marks at all
  const std::int64_t n = prepend_fine_preroll(poll, ring, 12000, 60000);
  // Two quiet samples of context before the first rx tick, then the ticks.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(poll.rx.t_us, (std::vector<std::int64_t>{9000, 10000, 11000, 12000, 20000, 21000}));
  EXPECT_EQ(poll.rx.octets, (std::vector<std::int64_t>{0, 0, 1500, 3000, 5000, 5000}));
  EXPECT_EQ(poll.rx.late, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1})) << "the capture's late marks stay on its polls";
  EXPECT_EQ(poll.tx.t_us.front(), 9000);
  EXPECT_EQ(poll.tx.t_us.back(), 20000);
  EXPECT_EQ(poll.tx.late.size(), poll.tx.t_us.size());
  // A ring without ticks adds nothing.
  PacedPoll empty;
  EXPECT_EQ(prepend_fine_preroll(empty, SampleRing{}, 0, 60000), 0);
  EXPECT_TRUE(empty.rx.t_us.empty());
}

}  // namespace
}  // namespace lineest
