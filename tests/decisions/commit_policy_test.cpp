// Commit policy functions: reconcile_rx paths with their notes, candidate
// clusters, self-heal, windowed rates and the predicates. Rates in MB/s
// (1e6 bytes/s); notes print Mbit/s.
#include "lineest/decisions/commit.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double MB = 1e6;

TEST(ReconcileRx, Paths) {
  struct Row {
    const char* why;
    ReconcileRxInput in;
    double want;
    bool anchored;
    const char* note;
  };
  auto in = [](double c, double a, bool corr) {
    ReconcileRxInput r;
    r.candidate = c * MB;
    r.anchor = a * MB;
    r.anchor_corroborated = corr;
    return r;
  };
  ReconcileRxInput phy = in(300, 100, false);
  phy.link = 200 * MB;
  ReconcileRxInput weak = in(108, 105, false);
  weak.committed = true;
  weak.committed_value = 100 * MB;
  weak.committed_measured = true;
  ReconcileRxInput wan = in(200, 100, true);
  wan.wan_cap = 80 * MB;
  ReconcileRxInput fresh = in(110, 0, false);
  fresh.fresh_ceiling = 100 * MB;
  fresh.fresh_ceiling_valid = true;
  // A 500 line: the onset mode read 510 and the pick 524; the epoch held 499.
  ReconcileRxInput onset_high = in(65.5, 63.75, false);
  onset_high.sustained = 62.4 * MB;
  // The transfer fell off after its start: its held rate is no reading of the line.
  ReconcileRxInput fell_off = in(105, 100, true);
  fell_off.sustained = 80 * MB;
  ReconcileRxInput fresh_high = in(110, 0, false);
  fresh_high.fresh_ceiling = 102 * MB;
  fresh_high.fresh_ceiling_valid = true;
  fresh_high.sustained = 100 * MB;
  // A line that dropped from 100 to 50: the pick 53 over a held 50, the onset
  // anchor still the old line's.
  ReconcileRxInput dropped = in(53, 99, false);
  dropped.sustained = 50 * MB;
  dropped.committed = true;
  dropped.committed_value = 100 * MB;
  dropped.committed_measured = true;
  // Pages under a bound of 55: the pick 53, their best second 37.
  ReconcileRxInput pages = in(53, 55, false);
  pages.sustained = 37 * MB;
  pages.committed = true;
  pages.committed_value = 55 * MB;
  // Pages under a measured 55 line: six connections fetching small objects
  // read 54, their best second 45, and nothing showed the line held them.
  ReconcileRxInput pages_measured = in(54, 55, false);
  pages_measured.sustained = 45 * MB;
  pages_measured.committed = true;
  pages_measured.committed_value = 55 * MB;
  pages_measured.committed_measured = true;
  pages_measured.line_unheld = true;
  ReconcileRxInput pages_unjudged = pages_measured;
  pages_unjudged.line_unheld = false;
  ReconcileRxInput dropped_near = dropped;
  dropped_near.candidate = 51.4 * MB;
  ReconcileRxInput capped = in(110, 100, true);
  capped.link = 90 * MB;
  const Row rows[] = {
      {"within tolerance of the anchor: bounded", in(110, 100, true), 100 * MB, true,
       "  [raise bounded by observed ceiling 800 Mbit/s; candidate 880 Mbit/s was within tolerance but above it]"},
      {"exactly 1.15 x the anchor is within tolerance", in(115, 100, true), 100 * MB, true,
       "  [raise bounded by observed ceiling 800 Mbit/s; candidate 920 Mbit/s was within tolerance but above it]"},
      {"weak anchor far below: no ceiling, held", in(300, 100, false), 0, false,
       "  [HELD: no valid ceiling and no binding cap -- candidate 2400 Mbit/s unverifiable]"},
      {"weak anchor far below with a PHY: the PHY", phy, 200 * MB, false,
       "  [no valid ceiling; candidate 2400 Mbit/s exceeds PHY 1600 Mbit/s -> PHY]"},
      {"weak anchor withholds a raise of a measured line", weak, 0, true,
       "  [raise bounded by observed ceiling 840 Mbit/s; candidate 864 Mbit/s was within tolerance but above it]"
       "  [weak anchor: raise to 840 Mbit/s withheld, incumbent 800 Mbit/s stands, epoch commits nothing "
       "(single-epoch onset, no sustained-1s corroboration)]"},
      {"corroborated anchor far below: clamp", in(200, 100, true), 100 * MB, true,
       "  [clamped to observed ceiling 800 Mbit/s; rx mode 1600 Mbit/s > onset/sustained-1s => host-side "
       "coalescing burst]"},
      {"clamp under a WAN cap", wan, 80 * MB, true,
       "  [clamped to observed ceiling 800 Mbit/s; rx mode 1600 Mbit/s > onset/sustained-1s => host-side "
       "coalescing burst]"},
      {"weak anchor within the weak band: clamp (weak onset)", in(200, 100, false), 100 * MB, true,
       "  [clamped to observed ceiling (weak onset) 800 Mbit/s; rx mode 1600 Mbit/s > onset/sustained-1s => "
       "host-side coalescing burst]"},
      {"fresh seat agrees with its ceiling", fresh, 100 * MB, true,
       "  [fresh seat: candidate agrees with observed ceiling 800 Mbit/s (diag onset/sustained); acquired]"
       "  [raise bounded by observed ceiling 800 Mbit/s; candidate 880 Mbit/s was within tolerance but above it]"},
      {"anchored but above the PHY cap", capped, 90 * MB, true, "  [capped to wan/phy 720 Mbit/s]"},
      {"below the line, above what the epoch held: the held rate", dropped, 50 * MB, true,
       "  [no raise, but above what the epoch held for 1 s: 400 Mbit/s, candidate 424 Mbit/s]"},
      {"below the line, within 3 % of the held rate: the candidate", dropped_near, 51.4 * MB, true, ""},
      {"pages the line was seen not to hold: their held second is no bound", pages_measured, 54 * MB, true, ""},
      {"pages with nothing judged: the held rate", pages_unjudged, 45 * MB, true,
       "  [no raise, but above what the epoch held for 1 s: 360 Mbit/s, candidate 432 Mbit/s]"},
      {"under a bound, far above what the epoch held: nothing", pages, 0, true,
       "  [no reading: the epoch held 296 Mbit/s for 1 s, under the candidate 424 Mbit/s and the value in "
       "parentheses: no transfer filled the line]"},
      {"an onset within 3 % above the held rate: the held rate", onset_high, 62.4 * MB, true,
       "  [raise bounded by observed ceiling 499 Mbit/s; candidate 524 Mbit/s was within tolerance but above it]"},
      {"an onset far above the held rate stands", fell_off, 100 * MB, true,
       "  [raise bounded by observed ceiling 800 Mbit/s; candidate 840 Mbit/s was within tolerance but above it]"},
      {"a fresh seat's diagnostic onset just above the held rate", fresh_high, 100 * MB, true,
       "  [fresh seat: candidate agrees with observed ceiling 800 Mbit/s (diag onset/sustained); acquired]"
       "  [raise bounded by observed ceiling 800 Mbit/s; candidate 880 Mbit/s was within tolerance but above it]"},
  };
  for (const auto& r : rows) {
    std::string note;
    bool anchored = !r.anchored;
    EXPECT_DOUBLE_EQ(reconcile_rx(r.in, note, anchored), r.want) << r.why;
    EXPECT_EQ(anchored, r.anchored) << r.why;
    EXPECT_EQ(note, r.note) << r.why;
  }
}

TEST(RecentTopClusterMedian, KeepsTheTopCluster) {
  const CandidateHistory h = {{100, 40 * MB}, {200, 48 * MB}, {300, 50 * MB}, {-5000, 500 * MB}, {310, 0}};
  const TopCluster c = recent_top_cluster_median(h, 400, 0.15, 2);
  EXPECT_TRUE(c.valid);
  EXPECT_TRUE(c.enough);
  EXPECT_DOUBLE_EQ(c.value, 49 * MB);
  EXPECT_FALSE(recent_top_cluster_median(h, 400, 0.15, 3).enough);
  EXPECT_FALSE(recent_top_cluster_median({}, 400, 0.15, 1).valid);
  // The boundary 1.15 belongs to the cluster.
  EXPECT_DOUBLE_EQ(recent_top_cluster_median({{1, 50 * MB}, {2, 57.5 * MB}}, 10, 0.15, 2).value, 53.75 * MB);
}

TEST(SelfHealCluster, DemotesAfterAgreeingLowReadings) {
  CommittedLine l;
  l.set = true;
  l.value = 100 * MB;
  l.confidence = 0.5;
  CandidateHistory h;
  EXPECT_FALSE(self_heal_cluster(l, h, 80 * MB, 10, 2, 0.25, 0.15, 0)) << "80 % is inside the 25 % drop";
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(self_heal_cluster(l, h, 60 * MB, 10, 2, 0.25, 0.15, 70 * MB)) << "below the floor";
  EXPECT_FALSE(self_heal_cluster(l, h, 60 * MB, 10, 2, 0.25, 0.15, 0));
  EXPECT_TRUE(self_heal_cluster(l, h, 64 * MB, 20, 2, 0.25, 0.15, 0));
  EXPECT_DOUBLE_EQ(l.value, 62 * MB);
  EXPECT_EQ(l.confidence, 0.85);
  EXPECT_TRUE(h.empty());
}

TEST(WindowedRates, PeakAndSustained) {
  // 1 ms samples of 1000 bytes for 2 s, then 100 ms of 30 000 bytes per ms.
  std::vector<std::int64_t> t, b;
  for (int i = 0; i < 2000; ++i) {
    t.push_back(i * 1000);
    b.push_back(1000);
  }
  for (int i = 0; i < 100; ++i) {
    t.push_back(2'000'000 + i * 1000);
    b.push_back(30'000);
  }
  EXPECT_DOUBLE_EQ(peak_window_rate(t, b, 100'000), 30'000.0 * 100 * 10);
  // The spike is no held rate: only windows that end within 34 ms of its start
  // keep every quarter at 1/8 of their bytes, too few to reach the 90th percentile.
  // A flat window reads 999 samples over the 1000 ms from the poll before the
  // sample ahead of its first.
  EXPECT_DOUBLE_EQ(sustained_share_rate(t, b, 1'000'000, 4, 0.5, 0), 999'000);
  // A floor of 2.1 MB/s asks 262 500 bytes of each quarter: no window qualifies.
  EXPECT_EQ(sustained_share_rate(t, b, 1'000'000, 4, 0.5, 2.1e6), 0);
  EXPECT_EQ(peak_window_rate({}, {}, 1000), 0);
  EXPECT_EQ(sustained_share_rate(t, b, 0, 4, 0.5, 0), 0);
}

// Delivery at exactly 1 MB/s polled every ms, read the ways a busy host and a
// lumpy link read it. The held rate may sit a little below the line, never above.
TEST(WindowedRates, SustainedRateNeverReadsAboveTheDelivery) {
  constexpr double kRate = 1000;  // bytes per ms
  struct Series {
    std::vector<std::int64_t> t, b;
  };
  // Arrivals stall for `stall_ms` every `every_ms`; the backlog arrives at the next poll.
  const auto stalls = [&](int stall_ms, int every_ms) {
    Series s;
    std::int64_t last = 0;
    for (int ms = 1; ms <= 4000; ++ms) {
      if (ms % every_ms > 0 && ms % every_ms <= stall_ms) continue;
      s.t.push_back(ms * 1000LL);
      s.b.push_back(static_cast<std::int64_t>(kRate) * (ms - last));
      last = ms;
    }
    return s;
  };
  // Every `every` polls one poll is held up `late_ms` between its read and its
  // clock; the next poll is due 1 ms after the late clock and counts the bytes
  // since the read.
  const auto late_clock = [&](int late_ms, int every) {
    Series s;
    std::int64_t read_us = 0, clock_us = 0;
    for (int i = 1; i <= 4000; ++i) {
      const std::int64_t next_read = clock_us + 1000;
      s.b.push_back(static_cast<std::int64_t>(kRate * static_cast<double>(next_read - read_us) / 1000.0));
      read_us = next_read;
      clock_us = read_us + (i % every == 0 ? late_ms * 1000LL : 0);
      s.t.push_back(clock_us);
    }
    return s;
  };
  struct Row {
    const char* why;
    Series s;
  };
  const Row rows[] = {
      {"a plain line", stalls(0, 1000)},
      {"a relay stalls 20 ms every 230 ms", stalls(20, 230)},
      {"Wi-Fi lumps: 3 ms of nothing every 4 ms", stalls(3, 4)},
      {"a poll's clock 15 ms late every 300 polls", late_clock(15, 300)},
  };
  for (const Row& r : rows) {
    const double held = sustained_share_rate(r.s.t, r.s.b, 1'000'000, 4, 0.5, 0);
    EXPECT_LE(held, kRate * 1000) << r.why;
    EXPECT_GE(held, kRate * 1000 * 0.99) << r.why;
  }
}

TEST(CommitPredicates, Table) {
  EXPECT_TRUE(ratio_at_least(57.5, 50, 1.15));
  EXPECT_FALSE(ratio_at_least(57.5, 0, 1.15));
  EXPECT_FALSE(ratio_at_least(-1, -2, 0.1));
  EXPECT_TRUE(claim_is_delivery_backed(1.522e6, 1000, 1522, 1'000'000));
  EXPECT_FALSE(claim_is_delivery_backed(1.6e6, 1000, 1522, 1'000'000));
  EXPECT_FALSE(claim_is_delivery_backed(1e6, 1000, 1522, 0));
  const BppCheck b = bytes_per_packet_check({3000, 64000, -5, 100}, {2, 1, 1}, 1522);
  EXPECT_EQ(b.octets, 67000);
  EXPECT_EQ(b.packets, 3);
  EXPECT_DOUBLE_EQ(b.largest, 64000);
  EXPECT_TRUE(b.exceeds);
  EXPECT_FALSE(bytes_per_packet_check({100}, {0}, 1522).exceeds);
  struct Row {
    double a, b, c, d;
    double value;
    int source;
  };
  const Row rows[] = {{5, 9, 9, 9, 5, 1}, {0, 3, 7, 7, 7, 3}, {0, 20000, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  for (const auto& r : rows) {
    const LineSource s = best_line_source(r.a, r.b, r.c, r.d);
    EXPECT_EQ(s.value, r.value);
    EXPECT_EQ(s.source, r.source);
  }
}

}  // namespace
}  // namespace lineest
