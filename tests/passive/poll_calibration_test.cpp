#include "lineest/passive/poll_calibration.h"

#include <gtest/gtest.h>

#include "lineest/decisions/commit.h"
#include "lineest/passive/counter_basis.h"

namespace lineest {
namespace {

TEST(PollCalibration, ActivePollRate) {
  struct Row {
    double cadence_us, cost_us, hz;
    bool valid;
  };
  const Row rows[] = {
      {300, 5, 10000, true},
      {30000, 2, 200, true},
      {45, 0, 1e6 / 300, true},
      {300, 5, 1000, false},  // no fresh cadence: the fallback
  };
  for (const Row& r : rows) {
    EXPECT_NEAR(active_poll_hz({r.cadence_us, 0, r.valid}, r.cost_us, 1000), r.hz, 1e-6) << r.cadence_us;
  }
  EXPECT_DOUBLE_EQ(active_poll_hz({}, 0, 250), 250);  // --base-poll-hz
}

TEST(PollCalibration, SmallHelpers) {
  EXPECT_EQ(min_positive(0, 7), 7);
  EXPECT_EQ(min_positive(-1, 0), 0);
  EXPECT_EQ(min_positive(4, 7), 4);
  EXPECT_TRUE(within_1_5x(1500, 1000));
  EXPECT_FALSE(within_1_5x(1501, 1000));
  EXPECT_FALSE(within_1_5x(0, 1000));
  EXPECT_TRUE(older_than_30_days(0, 1));
  EXPECT_TRUE(older_than_30_days(5, 2592001));
  EXPECT_FALSE(older_than_30_days(5, 2592000));
  EXPECT_EQ(median_of_costs({3, 1, 2, 10}), 2.5);
  EXPECT_EQ(median_of_costs({3}), 0);
}

std::vector<std::int64_t> ticks(double gap_us, int n) {
  std::vector<std::int64_t> t;
  for (int k = 0; k < n; ++k) t.push_back(static_cast<std::int64_t>(1000 + k * gap_us));
  return t;
}

TEST(PollCalibration, CadenceStatistic) {
  const CadenceStat s = modal_cluster_stat(ticks(1000, 20), 100);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.min_us, 1000);
  EXPECT_EQ(s.modal_us, 1000);
  EXPECT_FALSE(modal_cluster_stat(ticks(1000, 8), 100).valid);    // 7 gaps
  EXPECT_FALSE(modal_cluster_stat(ticks(150, 20), 100).valid);    // exactly 1.5 x the poll period
  EXPECT_TRUE(modal_cluster_stat(ticks(151, 20), 100).valid);
}

PacedPoll capture(double gap_us) {
  PacedPoll p;
  p.median_gap_us = 50;
  p.rx.t_us = ticks(gap_us, 20);
  return p;
}

TEST(PollCalibration, StoredCadenceOnlyMovesDownByMoreThanHalfWhileFresh) {
  const double now = 1e9;
  PollCal stored;
  stored.cadence_min_us = 1000;
  stored.t = now - 10 * 86400;
  EXPECT_FALSE(calibrate_poll_step(capture(600), 0, false, stored, now, 1000).adopted);
  const PollCalStep down = calibrate_poll_step(capture(400), 0, false, stored, now, 1000);
  EXPECT_TRUE(down.adopted);
  EXPECT_EQ(down.cal.cadence_min_us, 400);
  EXPECT_EQ(down.cal.t, now);
  EXPECT_EQ(down.line, "poll cal: NIC cadence min ~400 us (modal ~400 us) -> active poll 3333 Hz");
  stored.t = now - 31 * 86400;  // stale: any valid reading replaces it
  EXPECT_TRUE(calibrate_poll_step(capture(3000), 0, false, stored, now, 1000).adopted);
  // A probe read coarser than 1500 us is refused with its line.
  const PollCalStep probe = calibrate_poll_step(capture(3000), 0, true, PollCal{}, now, 1000);
  EXPECT_FALSE(probe.adopted);
  EXPECT_EQ(probe.line.rfind("poll cal: probe read ~3000 us", 0), 0u);
}

TEST(CounterBasis, WireBoundAndOneRecordPerDirection) {
  EXPECT_EQ(counter_wire_bound(1500), 1522);
  EXPECT_EQ(counter_wire_bound(9000), 9022);
  EXPECT_EQ(counter_wire_bound(0), 1522);
  EXPECT_EQ(counter_wire_bound(576), 1522);
  BasisCert cert;
  EXPECT_TRUE(record_post_merge(cert, 0, 6400, 1522, 5));
  EXPECT_FALSE(record_post_merge(cert, 0, 7000, 1522, 6));
  EXPECT_EQ(cert.bpp_rx, 6400);
  EXPECT_FALSE(cert.tx);
  EXPECT_EQ(post_merge_line(0, 6400, 1522, 6400, 10),
            "counter basis: rx counter is POST-MERGE (avgpkt 6400.0 > wire ub 1522.0, max/step 6400.0, pkts 10) - ml "
            "selector abstains");
}

// A send counter under TCP segmentation offload counts super-packets up to the
// link's GSO maximum: an upload of 64 KB units is not POST-MERGE then, and is
// without the offload (or with it switched off).
TEST(CounterBasis, SendBoundFollowsSegmentationOffload) {
  struct Case {
    int op4, op6;
    double gso_max;
    double bound;
  };
  const Case cases[] = {
      {1, 1, 65536, 65558},   // TSO on both families, the link's GSO maximum
      {0, 1, 0, 65558},       // IPv6 only, the link does not say: the kernel's default
      {1, 0, 196608, 196630}, // a raised GSO maximum (big TCP)
      {0, 0, 65536, 1522},    // TSO off: the wire
      {-1, -1, 65536, 1522},  // offloads never read: the wire
  };
  for (const Case& c : cases) {
    NicOffloads o;
    o.lso.op4 = c.op4;
    o.lso.op6 = c.op6;
    const double ub = send_counter_unit_bound(counter_wire_bound(1500), o, c.gso_max);
    EXPECT_EQ(ub, c.bound) << c.op4 << "/" << c.op6 << " gso " << c.gso_max;
    // 64000 octets in 2 counted packets: a super-packet upload.
    EXPECT_EQ(bytes_per_packet_check({40000, 24000}, {1, 1}, ub).exceeds, c.bound < 32000);
  }
  // The jumbo wire bound stands when it is the larger one.
  NicOffloads tso;
  tso.lso.op4 = 1;
  EXPECT_EQ(send_counter_unit_bound(counter_wire_bound(9000), tso, 4000), 9022);
}

}  // namespace
}  // namespace lineest
