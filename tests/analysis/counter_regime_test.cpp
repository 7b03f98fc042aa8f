/*
 * Feeds synthetic poll series into a CounterRegimeClassifier and checks how it names the way a
 * receive or transmit counter advances. Samples enter through ingest, which maintains the history,
 * the period anchor and the latches; classify then judges that history for direction 0 (rx) or 1
 * (tx), and classify_latched adds the memory of an earlier strong result. Further tests rebuild a
 * poll series from a capture that recorded only changes, and check the clustering, lattice and
 * statistics helpers on small inputs worked out by hand.
 */
#include "lineest/analysis/counter_regime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

// The octet and packet values are increments for one poll, not running totals. The tx fields keep
// their defaults, so tests built on this helper exercise direction 0.
PollSample sample(std::int64_t t_us, std::int64_t octets, std::int64_t pkts) {
  PollSample s;
  s.t_us = t_us;
  s.rx_octets = octets;
  s.rx_pkts = pkts;
  return s;
}

// Polls every 125 us; every fourth (every 500 us) shows 8 packets and 12 112 octets.
SampleRing grid_ring(int ticks, std::int64_t t0 = 0) {
  // With t0 = 0 the polls fall at 125, 250, 375 and 500 us and only the last carries data, so
  // ticks land on multiples of 500 us.
  SampleRing ring;
  for (int i = 0; i < ticks * 4; ++i) {
    const bool tick = i % 4 == 3;
    ring.push_back(sample(t0 + 125 * (i + 1), tick ? 12112 : 0, tick ? 8 : 0));
  }
  return ring;
}

TEST(CounterRegime, GridBatchedAt125usPollsAnd500usTicks) {
  CounterRegimeClassifier c;
  EXPECT_EQ(c.ingest(grid_ring(200)), 800u);
  const CounterRegimeResult r = c.classify(0);
  EXPECT_EQ(r.regime, kRegimeGridBatched);
  EXPECT_EQ(r.reason, 0);
  EXPECT_DOUBLE_EQ(r.poll_us, 125.0);
  EXPECT_DOUBLE_EQ(r.q_bytes, 12112.0);
  EXPECT_DOUBLE_EQ(r.batchpkts, 8.0);
  EXPECT_DOUBLE_EQ(r.lockstep, 1.0);
  EXPECT_DOUBLE_EQ(r.grid_us, 500.0);
  EXPECT_DOUBLE_EQ(r.grid_polls, 4.0);
  EXPECT_DOUBLE_EQ(r.lat, 1.0);
  // All 199 gaps between the 200 ticks fit the grid, a share of 1.0 against 0.5. The binomial
  // variance 0.5 x 0.5 over 199 gaps gives z = sqrt(199), about 14.1.
  EXPECT_NEAR(r.z, 0.5 / std::sqrt(0.25 / 199), 1e-9);
  EXPECT_EQ(r.byte_ticks, 200);
  EXPECT_EQ(r.tick_gaps, 199);
  // The tx side saw nothing: not enough octet changes.
  EXPECT_EQ(c.classify(1).reason, 3);
  // A match at position 0 makes this a prefix check, which leaves the printed confidence free.
  EXPECT_EQ(counter_regime_text(r).rfind("regime=grid_batched (ok) conf=", 0), 0u);
}

TEST(CounterRegime, TooFewPollsUnlessOctetsRunSilent) {
  CounterRegimeClassifier c;
  SampleRing ring;
  for (int i = 0; i < 39; ++i) ring.push_back(sample(1000 * (i + 1), 1514, 1));
  c.ingest(ring);
  EXPECT_EQ(c.classify(0).reason, 1);
  EXPECT_EQ(counter_regime_reason_name(1), "too_few_polls");

  CounterRegimeClassifier s;
  SampleRing silent;
  // The same 39 polls are enough here because 30 of them carry 50 000 octets, 1 500 000 in total,
  // while the packet count never moves.
  for (int i = 0; i < 39; ++i) silent.push_back(sample(1000 * (i + 1), i < 30 ? 50000 : 0, 0));
  s.ingest(silent);
  const CounterRegimeResult r = s.classify(0);
  EXPECT_EQ(r.regime, kRegimeOctetContinuousPktBatched);
  EXPECT_DOUBLE_EQ(r.silent_octets, 1'500'000.0);
  // 39/64 is 0.609 and the bracket is 0.5 + 0.5 x 0.176 = 0.588, so the confidence is about 0.358.
  EXPECT_NEAR(r.conf, 39.0 / 64 * (0.5 + 0.5 * std::log10(1.5)), 1e-12);
}

TEST(CounterRegime, PerPacketDeliveryAndReasonNames) {
  CounterRegimeClassifier c;
  SampleRing ring;
  for (int i = 0; i < 100; ++i) ring.push_back(sample(1000 * (i + 1), 1514, 1));
  c.ingest(ring);
  const CounterRegimeResult r = c.classify(0);
  // The quantum and batch size are still reported when the regime is unknown: one 1514-octet
  // packet per poll is a batch of one.
  EXPECT_DOUBLE_EQ(r.q_bytes, 1514.0);
  EXPECT_DOUBLE_EQ(r.batchpkts, 1.0);
  EXPECT_EQ(r.reason, kRegimeReasonPerPacketDelivery);
  EXPECT_EQ(r.regime, kRegimeUnknown);
  EXPECT_EQ(counter_regime_reason_name(14), "?");
  EXPECT_EQ(counter_regime_reason_name(-1), "?");
  EXPECT_EQ(counter_regime_name(7), "unknown");
  EXPECT_EQ(counter_regime_reason_name(13), "no_lattice_mass");
}

TEST(CounterRegime, IngestAnchorsPeriodResetsAndTrims) {
  CounterRegimeClassifier c;
  SampleRing ring;
  for (int i = 1; i <= 10; ++i) ring.push_back(sample(100 * i, 0, 0));
  EXPECT_EQ(c.ingest(ring), 10u);
  EXPECT_DOUBLE_EQ(c.anchor_us, 100.0);
  EXPECT_EQ(c.ingest(ring), 0u);  // nothing newer
  // 1.9x the anchor: appended.
  SampleRing slower;
  // The first new sample, at 1190 us, continues from the last one at 1000 us, so the 190 us
  // spacing also holds across the join.
  for (int i = 1; i <= 5; ++i) slower.push_back(sample(1000 + 190 * i, 0, 0));
  EXPECT_EQ(c.ingest(slower), 5u);
  EXPECT_EQ(c.history.size(), 15u);
  // 2.5x: the history restarts with a new anchor and clear latches.
  c.latch_rx.latched = true;
  SampleRing much_slower;
  for (int i = 1; i <= 5; ++i) much_slower.push_back(sample(3000 + 250 * i, 0, 0));
  EXPECT_EQ(c.ingest(much_slower), 5u);
  EXPECT_EQ(c.history.size(), 5u);
  EXPECT_EQ(c.period_resets, 1);
  EXPECT_DOUBLE_EQ(c.anchor_us, 250.0);
  EXPECT_FALSE(c.latch_rx.latched);
  // The total is 10 + 0 + 5 + 5: a period reset empties the history but keeps the running count.
  EXPECT_EQ(c.ingested, 20u);
  // Span above 60 s drops the oldest samples.
  SampleRing later;
  later.push_back(sample(3000 + 60'000'000, 0, 0));
  later.push_back(sample(3000 + 60'000'250, 0, 0));
  c.ingest(later);
  EXPECT_LE(c.span_us(), 60'000'000);
  // The entry cap.
  CounterRegimeClassifier capped;
  capped.max_entries = 16;
  // Ten ticks are 40 samples, of which 16 stay; below, 2100 ticks are 8400 samples cut to the
  // default cap of 8192.
  capped.ingest(grid_ring(10));
  EXPECT_EQ(capped.history.size(), 16u);
  CounterRegimeClassifier big;
  big.ingest(grid_ring(2100));
  EXPECT_EQ(big.history.size(), 8192u);
}

TEST(CounterRegime, ResetOnToken) {
  CounterRegimeClassifier c;
  // The first token counts as a change and resets; repeating it does nothing. An explicit reset
  // raises the same counter.
  EXPECT_TRUE(c.reset_on_token(4));
  EXPECT_FALSE(c.reset_on_token(4));
  EXPECT_EQ(c.resets, 1);
  c.reset();
  EXPECT_EQ(c.resets, 2);
}

TEST(CounterRegime, LatchKeepsAStrongRegimeOverWeakerResults) {
  CounterRegimeClassifier c;
  c.ingest(grid_ring(200));
  const CounterRegimeResult first = c.classify_latched(0);  // z 14.1: measure 3.5 passes
  ASSERT_EQ(first.regime, kRegimeGridBatched);
  EXPECT_TRUE(c.latch_rx.latched);
  EXPECT_FALSE(first.latched);
  // A fresh history that shows nothing: the latched grid regime is reported.
  c.history.clear();
  for (int i = 0; i < 10; ++i) c.history.push_back(sample(1'000'000 + i, 0, 0));
  const CounterRegimeResult held = c.classify_latched(0);
  EXPECT_EQ(held.regime, kRegimeGridBatched);
  EXPECT_TRUE(held.latched);
  EXPECT_EQ(held.pooled_regime, kRegimeUnknown);
  EXPECT_EQ(held.pooled_reason, 1);
  EXPECT_NE(counter_regime_text(held).find(
                " [latched grid_batched; pooled classify=unknown(too_few_polls)]"),
            std::string::npos);
  // A passing quantum regime replaces the latch.
  c.history.clear();
  // Every poll carries 6056 octets in 4 packets, 1514 each, so no idle polls separate the batches.
  for (int i = 0; i < 100; ++i) c.history.push_back(sample(2'000'000 + 1000 * i, 6056, 4));
  const CounterRegimeResult q = c.classify_latched(0);
  EXPECT_EQ(q.regime, kRegimeQuantumSerialized) << counter_regime_text(q);
  EXPECT_FALSE(q.latched);
  EXPECT_EQ(c.latch_rx.regime, kRegimeQuantumSerialized);
}

TEST(CounterRegime, CaptureSeriesGiveBackTheIdlePolls) {
  // A 125 us pacer: the rx series moved every fourth poll, tx once in between.
  PacedPoll capture;
  capture.median_gap_us = 125;
  for (int k = 1; k <= 200; ++k) {
    capture.rx.t_us.push_back(500 * k);
    capture.rx.octets.push_back(12112);
    capture.rx.pkts.push_back(8);
    capture.rx.late.push_back(0);
  }
  capture.tx.t_us = {250, 500};
  capture.tx.octets = {66, 66};
  capture.tx.pkts = {1, 1};
  capture.tx.late = {0, 0};
  const SampleRing ring = regime_samples_from_capture(capture);
  ASSERT_EQ(ring.size(), 799u);  // polls 250 .. 100000 us every 125 us (none before the first entry)
  EXPECT_EQ(ring.front().t_us, 250);
  // Index 2 is 500 us (after 250 and 375), where rx and tx both have an entry; they must share one
  // sample.
  EXPECT_EQ(ring[2].t_us, 500);
  EXPECT_EQ(ring[2].rx_octets, 12112);
  EXPECT_EQ(ring[2].tx_octets, 66);
  CounterRegimeClassifier c;
  c.ingest(ring);
  EXPECT_EQ(c.classify(0).regime, kRegimeGridBatched);
}

TEST(RegimeSamples, CraftedTimesCannotMakeTheFillingRunAway) {
  // Each row: two polls whose gap over the median gap asks for an absurd number of
  // idle polls in between (a damaged or crafted epoch record).
  struct Case {
    const char* name;
    std::int64_t t0, t1;
    double median_gap_us;
  };
  // The second row asks for 1e306 polls, beyond any 64-bit integer. In the third the time
  // difference is exactly INT64_MAX, so adding even 1 to it would overflow. The last still asks
  // for 59 999 999 idle polls.
  const Case cases[] = {
      {"10^12 idle polls", 0, 1'000'000'000'000, 1},
      {"a tiny gap", 0, 1'000'000, 1e-300},
      {"times at the ends of the range", INT64_MIN / 2, INT64_MAX / 2, 1},
      {"a gap just inside the window", 0, 60'000'000, 1},
  };
  for (const Case& c : cases) {
    PacedPoll capture;
    capture.median_gap_us = c.median_gap_us;
    capture.rx.t_us = {c.t0, c.t1};
    capture.rx.octets = {1500, 1500};
    capture.rx.pkts = {1, 1};
    capture.rx.late = {0, 0};
    const SampleRing ring = regime_samples_from_capture(capture);
    EXPECT_LE(ring.size(), 65536u) << c.name;
    ASSERT_FALSE(ring.empty()) << c.name;
    EXPECT_EQ(ring.back().t_us, c.t1) << c.name;  // the real polls stay
    for (std::size_t i = 1; i < ring.size(); ++i) EXPECT_LE(ring[i - 1].t_us, ring[i].t_us) << c.name;
  }
}

TEST(SharedSteps, ClustersDivisorsAndLattice) {
  // 5 has no neighbour and is skipped; 100 and 102 form the smallest cluster, with median 101.
  EXPECT_EQ(smallest_recurring_size({5, 100, 102, 300, 301, 302}), 101.0);
  EXPECT_FALSE(smallest_recurring_size({0, 100, 100}).has_value());  // non-positive ends the search
  EXPECT_FALSE(smallest_recurring_size({1, 10, 100}).has_value());
  EXPECT_EQ(largest_cluster_median({100, 101, 300, 301, 302}), 301.0);
  EXPECT_EQ(largest_cluster_median({100, 101, 300, 301}), 100.5);  // ties keep the smaller
  // 250 is 1000 / 4, within the largest divisor of 8. With no values to support a divisor, the
  // base comes back unchanged.
  EXPECT_DOUBLE_EQ(refine_submultiple({1000, 500, 500, 250, 250}, 1000, 8), 250.0);
  EXPECT_DOUBLE_EQ(refine_submultiple({}, 7, 8), 7.0);
  const LatticeFit fit = lattice_fit({100, 200, 150, 1000}, 100);
  EXPECT_EQ(fit.considered, 3);  // 1000 > 8 steps
  EXPECT_DOUBLE_EQ(fit.fraction, 2.0 / 3);
  // 100 and 200 sit on the lattice and 150 lies halfway between steps. The mass divides by the sum
  // of all four values, so 1000 lowers it although the fraction ignores it.
  EXPECT_DOUBLE_EQ(fit.mass, 300.0 / 1450);
  EXPECT_EQ(lattice_fit({1, 2}, 0).considered, 0);
}

TEST(FingerprintStats, PercentileMeanStddev) {
  EXPECT_TRUE(std::isnan(percentile_of({}, 50)));
  // The result is an element of the input, not an interpolation, which would give 4.6 here and 1.4
  // for the 10th percentile.
  EXPECT_DOUBLE_EQ(percentile_of({5, 1, 4, 2, 3}, 90), 5);
  EXPECT_DOUBLE_EQ(percentile_of({5, 1, 4, 2, 3}, 10), 1);
  EXPECT_DOUBLE_EQ(median_of({4, 1, 3, 2}), 3);  // the upper middle value
  EXPECT_DOUBLE_EQ(mean_of({}), 0);
  EXPECT_DOUBLE_EQ(stddev_of({7}), 0);
  // Population form, dividing by n: the mean is 2 and sqrt((1 + 1) / 2) = 1; dividing by n - 1
  // would give 1.41.
  EXPECT_DOUBLE_EQ(stddev_of({1, 3}), 1);
}

}  // namespace
}  // namespace lineest
