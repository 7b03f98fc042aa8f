// The bounded stores between the capture thread and the estimator: the UDP
// batch pool, the ICMP witness ring and its line.
#include <gtest/gtest.h>

#include "lineest/capture/flow_stores.h"

namespace lineest {
namespace {

// Tests the stores at their limits and the text made from the witness counters. The UDP pool
// refuses new samples when full and keeps emptied batches for reuse, while the ICMP ring drops its
// oldest record to admit a new one. Both count what they lose, and both hand records back in
// arrival order.
TEST(UdpSampleBatches, CapRefusesThenTakeEmptiesIntoThePoolWhichIsTrimmedAfterThirtyTakes) {
  UdpSampleBatches b;
  const std::uint64_t full = 512 * kUdpBatchSize;  // 349184 samples: the most that is ever queued
  EtwUdpSample s;
  // ASSERT stops at the first refusal, as several hundred thousand further failures would bury it.
  for (std::uint64_t i = 0; i < full; ++i) ASSERT_TRUE(b.push(s));
  EXPECT_FALSE(b.push(s));
  EXPECT_EQ(b.drops(), 1u);
  // That is 512 batches of 682 samples at 96 bytes each, 33,521,664 bytes; the refused sample adds
  // nothing.
  EXPECT_EQ(b.peak_bytes(), 512u * 682u * 96u);
  std::vector<EtwUdpSample> out;
  EXPECT_EQ(b.take(out), full);
  EXPECT_EQ(b.queued_batches(), 0u);
  EXPECT_EQ(b.spare_batches(), 512u);  // the first take that left more than 4 spares
  // With the take above these make 29, one short of the trim.
  for (int take = 1; take <= 28; ++take) b.take(out);
  EXPECT_EQ(b.spare_batches(), 512u);
  b.take(out);  // the 30th in a row
  EXPECT_EQ(b.spare_batches(), 4u);
  // Reused batches keep arrival order.
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // The bytes field serves as a serial number. 1000 samples need a second batch of 682, so the
    // check covers order across a batch boundary.
    s.bytes = i;
    b.push(s);
  }
  out.clear();
  EXPECT_EQ(b.take(out), 1000u);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i].bytes, i);
}

TEST(IcmpWitnessRing, OverwritesTheOldestAndCountsTheDrop) {
  IcmpWitnessRing ring;
  IcmpWitnessCounters c;
  IcmpRecord r;
  r.direction = 1;
  r.ip_version = 4;
  r.witness = 1;
  r.has_hop = true;
  for (int i = 0; i < 1025; ++i) {
    r.time = i;
    // The record has a witness and decodes, so each one enters the ring; the 1025th exceeds its
    // 1024 places by one.
    count_icmp_record(c, ring, r, true);
  }
  EXPECT_EQ(c.ring_drops, 1u);
  EXPECT_EQ(ring.count(), 1024);
  IcmpRecord first;
  EXPECT_EQ(ring.pop(&first, 1), 1);
  EXPECT_EQ(first.time, 1);  // record 0 was overwritten
  // A negative limit takes nothing, and a limit above the content takes the 1023 records left
  // after the first pop. A null target is accepted in both cases.
  EXPECT_EQ(ring.pop(nullptr, -5), 0);
  EXPECT_EQ(ring.pop(nullptr, 5000), 1023);
}

TEST(IcmpWitnessRing, CountersByKind) {
  struct Case {
    const char* why;
    IcmpRecord r;
    bool decoded;
    // A pointer to a member lets each row name the one counter it expects to rise.
    std::uint64_t IcmpWitnessCounters::*field;
  };
  auto rec = [](std::uint8_t dir, std::uint8_t ver, std::uint8_t type, std::uint8_t witness, bool hop) {
    IcmpRecord r;
    r.direction = dir;
    r.ip_version = ver;
    r.type = type;
    r.witness = witness;
    r.has_hop = hop;
    return r;
  };
  const Case cases[] = {
      {"outbound echo request", rec(0, 4, 8, 0, false), true, &IcmpWitnessCounters::echo_requests},
      {"inbound ICMPv6", rec(1, 6, 129, 0, false), true, &IcmpWitnessCounters::v6},
      {"time exceeded", rec(1, 4, 11, 1, true), true, &IcmpWitnessCounters::time_exceeded},
      {"unreachable without a hop", rec(1, 4, 3, 2, false), true, &IcmpWitnessCounters::no_hop},
      {"echo reply", rec(1, 4, 0, 3, true), true, &IcmpWitnessCounters::echo_replies},
      {"undecodable", rec(1, 4, 11, 1, true), false, &IcmpWitnessCounters::undecoded},
  };
  for (const Case& c : cases) {
    IcmpWitnessRing ring;
    IcmpWitnessCounters counters;
    count_icmp_record(counters, ring, c.r, c.decoded);
    EXPECT_EQ(counters.*c.field, 1u) << c.why;
    EXPECT_EQ(counters.records, 1u) << c.why;
    // A record enters the ring only if it was decoded and its witness is not zero. The echo
    // request is therefore counted but not stored, while the unreachable without a hop is stored.
    EXPECT_EQ(ring.count(), c.decoded && c.r.witness != 0 ? 1 : 0) << c.why;
  }
}

TEST(IcmpWitnessText, Line) {
  // Counters start at zero, so only the two set here show other values in the line.
  IcmpWitnessCounters c;
  c.records = 5;
  c.admitted = 2;
  EXPECT_EQ(icmp_witness_text(3, 4, c, 2),
            "etw icmp witness: avail=available lvl=4 kw=on rec=5 tx=0 v6=0 adm=2 te=0 unr=0 rep=0 nohop=0 undec=0 "
            "drop=0 unrd=0 ring=2");
  // An availability code without a name prints as unknown, and level 0 turns kw to off where level
  // 4 gave on.
  EXPECT_NE(icmp_witness_text(7, 0, c, 0).find("avail=unknown lvl=0 kw=off"), std::string::npos);
}

}  // namespace
}  // namespace lineest
