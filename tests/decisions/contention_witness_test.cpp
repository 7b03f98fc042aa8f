/*
 * Checks how busy a medium is judged to be, whether foreign messages contend for it, and which
 * limiter a set of counts points to. A MediumSample becomes a MediumUtilisation, which
 * fills_headroom and occupancy_text then read. A WitnessSample goes through
 * credit_foreign_messages together with a CreditPool, which carries unmatched own requests from
 * one call to the next. The order of those calls and the seconds in each sample therefore matter,
 * and a new pool starts a scenario without leftovers.
 */
#include "lineest/decisions/contention_witness.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double kMB = 1e6;

TEST(MediumUtilisation, FullAndHalfDuplex) {
  MediumSample s;
  s.rx_present = s.tx_present = true;
  s.rx_bytes = 50 * kMB;
  s.tx_bytes = 30 * kMB;
  s.seconds = 10;
  s.rx_capacity = s.tx_capacity = 10 * kMB;
  s.duplex = 1;
  // 50 MB in 10 s is 5 MB/s, half of the 10 MB/s capacity, which leaves 5 MB/s of headroom; tx is
  // judged alone at 3 MB/s.
  MediumUtilisation fd = medium_utilisation(s);
  ASSERT_TRUE(fd.rx_valid && fd.tx_valid);
  EXPECT_DOUBLE_EQ(fd.rx_util, 0.5);
  EXPECT_DOUBLE_EQ(fd.rx_headroom, 5 * kMB);
  EXPECT_DOUBLE_EQ(fd.tx_util, 0.3);
  s.duplex = 2;
  // In half duplex both directions share the air, so each reports the sum: 5 + 3 MB/s over 10 is
  // 0.8.
  const MediumUtilisation hd = medium_utilisation(s);
  EXPECT_DOUBLE_EQ(hd.rx_util, 0.8);
  EXPECT_DOUBLE_EQ(hd.tx_util, 0.8);
  s.rx_bytes = 500 * kMB;  // above capacity
  // The load works out at 53 MB/s on a 10 MB/s medium; utilisation is capped at 1 and headroom
  // stops at 0 instead of going negative.
  const MediumUtilisation full = medium_utilisation(s);
  EXPECT_DOUBLE_EQ(full.rx_util, 1.0);
  EXPECT_DOUBLE_EQ(full.rx_headroom, 0.0);
  s.tx_present = false;  // half duplex with a missing tx count: both invalid
  const MediumUtilisation missing = medium_utilisation(s);
  EXPECT_FALSE(missing.rx_valid);
  EXPECT_FALSE(missing.tx_valid);
  s.tx_present = true;
  s.duplex = 1;
  s.rx_bytes = 1000;
  s.rx_floor = 1001;  // below the floor: zero
  EXPECT_DOUBLE_EQ(medium_utilisation(s).rx_util, 0.0);
  s.duplex = 0;
  // Without a known duplex mode there is no telling whether the directions share capacity, so no
  // estimate is given.
  EXPECT_FALSE(medium_utilisation(s).rx_valid);
  EXPECT_EQ(duplex_name(2), "hd");
  EXPECT_EQ(duplex_name(9), "-");
}

TEST(MediumUtilisation, FillsHeadroom) {
  MediumUtilisation mu;
  mu.tx_valid = true;
  mu.tx_util = 0.5;
  mu.tx_headroom = 100;
  // A rate equal to the headroom already fills it. The refusals below cover a direction with no
  // valid estimate, an index that is no direction, and a medium at zero utilisation, where even
  // 1000 against a headroom of 100 does not count.
  EXPECT_TRUE(fills_headroom(mu, 1, 100));
  EXPECT_FALSE(fills_headroom(mu, 1, 99));
  EXPECT_FALSE(fills_headroom(mu, 0, 1000));
  EXPECT_FALSE(fills_headroom(mu, 2, 1000));
  mu.tx_util = 0;
  EXPECT_FALSE(fills_headroom(mu, 1, 1000));
}

TEST(MediumUtilisation, OccupancyText) {
  MediumUtilisation mu;
  EXPECT_EQ(occupancy_text(2, mu), "-") << "no direction estimated";
  mu.rx_valid = true;
  // 40.6 % prints rounded as 41. Once one direction is valid the other shows as a dash, instead of
  // the whole text shrinking to one.
  mu.rx_util = 0.406;
  EXPECT_EQ(occupancy_text(2, mu), "hd,rx41,tx-");
  mu.tx_valid = true;
  mu.tx_util = 1;
  EXPECT_EQ(occupancy_text(0, mu), "-,rx41,tx100");
}

// Builds a sample in which one 1500-byte frame takes 12 us on the link, so a handful of messages
// stays far from contention.
WitnessSample witness(std::uint64_t seen, std::uint64_t creditable, std::uint64_t own, double seconds) {
  WitnessSample s;
  s.seen = seen;
  s.creditable = creditable;
  s.own = own;
  s.seconds = seconds;
  s.link_rate = 125e6;  // 1 Gbit/s
  s.frame_bytes = 1500;
  s.period_us = 1000;
  s.max_age = 4.0;
  return s;
}

TEST(ContentionWitness, CreditsAgeAndMerge) {
  CreditPool pool;
  // Nothing of our own is in the pool, so creditable messages find no match and all five stay
  // foreign.
  const ContentionWitness none = credit_foreign_messages(witness(5, 5, 0, 1), pool);
  EXPECT_EQ(none.foreign, 5u);
  EXPECT_EQ(none.credited, 0u);
  EXPECT_EQ(none.cont, 1);
  // Own requests left unmatched for more than 4 s expire.
  CreditPool aging;
  credit_foreign_messages(witness(0, 0, 3, 1), aging);
  EXPECT_EQ(aging.n, 1);
  std::uint64_t expired = 0;
  // Summing over the calls proves that the three requests are reported as expired once, not again
  // on the call after.
  for (int i = 0; i < 4; ++i) expired += credit_foreign_messages(witness(0, 0, 0, 1.5), aging).credit_expired;
  EXPECT_EQ(aging.n, 0);
  EXPECT_EQ(expired, 3u);  // aged 4.5 s on the third call: expired once
  // Matched credits come from the oldest entry first.
  CreditPool p;
  credit_foreign_messages(witness(0, 0, 2, 0.1), p);
  credit_foreign_messages(witness(0, 0, 3, 0.1), p);
  // Four matches use up the entry of 2 and take 2 from the entry of 3. The emptied entry is
  // removed, so the remaining 1 moves to index 0. The five available exceed the four seen, which
  // sets own_exceeds.
  const ContentionWitness m = credit_foreign_messages(witness(4, 4, 0, 0.1), p);
  EXPECT_EQ(m.credited, 4u);
  EXPECT_EQ(m.own_avail, 5u);
  EXPECT_TRUE(m.own_exceeds);
  EXPECT_EQ(m.credit_left, 1u);
  ASSERT_EQ(p.n, 1);
  EXPECT_EQ(p.entries[0].count, 1u);
  // A ninth entry merges the two oldest first.
  CreditPool full;
  // The steps are 10 ms each, so nothing comes near the 4 s limit and only the pool's eight slots
  // force the merge.
  for (int i = 1; i <= 9; ++i) credit_foreign_messages(witness(0, 0, static_cast<std::uint64_t>(i), 0.01), full);
  EXPECT_EQ(full.n, 8);
  EXPECT_EQ(full.entries[0].count, 3u);  // 1 + 2, the older age kept
  EXPECT_EQ(full.entries[7].count, 9u);
}

TEST(ContentionWitness, ExpiredCountAndRhoBoundary) {
  CreditPool pool;
  credit_foreign_messages(witness(0, 0, 3, 1), pool);
  const ContentionWitness w = credit_foreign_messages(witness(0, 0, 0, 5), pool);
  EXPECT_EQ(w.credit_expired, 3u);
  // rho exactly 1: 1000 foreign messages/s x 1000 us of serialization.
  WitnessSample s = witness(1000, 0, 0, 1);
  s.link_rate = 1.5e6;  // 1500 bytes take 1000 us
  CreditPool empty;
  const ContentionWitness c = credit_foreign_messages(s, empty);
  EXPECT_DOUBLE_EQ(c.rho, 1.0);
  // A rho of exactly 1 already counts as contended; the text prints it in thousandths, as 1000pm.
  EXPECT_EQ(c.cont, 2);
  EXPECT_EQ(contention_witness_text(c),
            " fgn=1000 own=0 cred=0 cexp=0 oex=0 rho=1000pm ser=1000us q=1000us cont=contended");
  // Zero seconds allow no rate, so the class is unknown even though a message was seen.
  WitnessSample unknown = witness(1, 0, 0, 0);
  EXPECT_EQ(credit_foreign_messages(unknown, empty).cont, 0);
  EXPECT_EQ(contention_name(0), "unknown");
}

TEST(LimiterVerdicts, Table) {
  struct Case {
    std::uint64_t a, b, c;
    int limiter, basis;
  };
  // The largest count names the limiter. A tie leaves it undecided but keeps basis 2, since there
  // was evidence; basis 0 is for no counts at all.
  const Case cases[] = {{5, 1, 1, 1, 2}, {1, 1, 1, 0, 2}, {0, 0, 0, 0, 0}, {1, 1, 3, 3, 2}, {0, 4, 1, 2, 2}};
  for (const auto& k : cases) {
    const LimiterVerdict v = tx_limiter_verdict(k.a, k.b, k.c);
    EXPECT_EQ(v.limiter, k.limiter) << k.a << "," << k.b << "," << k.c;
    EXPECT_EQ(v.basis, k.basis);
  }
  // The second flag matters only once the first is set: both give limiter 2, the first alone gives
  // basis 1, and neither gives basis 0.
  EXPECT_EQ(rx_limiter_verdict(true, true).limiter, 2);
  EXPECT_EQ(rx_limiter_verdict(true, false).basis, 1);
  EXPECT_EQ(rx_limiter_verdict(false, false).basis, 0);
  EXPECT_EQ(limiter_name(3), "line");
  EXPECT_EQ(limiter_name(0), "undec");
  EXPECT_EQ(window_limit_name(2), "split");
  EXPECT_EQ(window_limit_name(0), "-");
}

}  // namespace
}  // namespace lineest
