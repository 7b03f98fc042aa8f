// The per-connection byte table: sizing, refusal at the limit, sequence
// wrap-around, backwards sequence numbers, deletion by backward shift and the
// drain window.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "lineest/capture/tcb_byte_table.h"

namespace lineest {
namespace {

// Only kStatRcvNxt is set in present, so the sample offers the table this one counter.
TcpStatsSample rcv(std::uint64_t tcb, std::uint32_t rcv_nxt, std::int64_t time = 1) {
  TcpStatsSample s;
  s.tcb = tcb;
  s.time = time;
  s.rcv_nxt = rcv_nxt;
  s.present = kStatRcvNxt;
  return s;
}

TEST(TcbByteTable, SizingAndLimit) {
  struct Case {
    std::int64_t requested;
    std::uint64_t slots;
    std::int32_t limit;
  };
  // In these cases the slots are the request rounded up to a power of two, at least 8, and the
  // limit is three quarters of them: 9 gives 16 slots and a limit of 12. Zero and negative
  // requests get the smallest table.
  for (const Case& c : {Case{8192, 8192, 6144}, Case{5, 8, 6}, Case{0, 8, 6}, Case{-4, 8, 6}, Case{9, 16, 12}}) {
    TcbByteTable t(c.requested);
    EXPECT_EQ(t.capacity(), c.slots) << c.requested;
    EXPECT_EQ(t.limit(), c.limit) << c.requested;
  }
}

TEST(TcbByteTable, RefusesNewConnectionsAtTheLimitButMergesKnownOnes) {
  TcbByteTable t(8192);
  // Each connection gets a single sample, which only sets its base and adds nothing to the sum.
  // The 250 below is therefore all from connection 17, moving from 100 to 350.
  for (std::uint64_t tcb = 1; tcb <= 6144; ++tcb) ASSERT_TRUE(t.merge_stats(rcv(tcb, 100)));
  EXPECT_FALSE(t.merge_stats(rcv(6145, 100)));
  EXPECT_EQ(t.refusals(), 1u);
  EXPECT_TRUE(t.merge_stats(rcv(17, 350)));
  EXPECT_EQ(t.sum_rcv_nxt(), 250u);
  // Samples without a connection or without fields are refused and not counted.
  EXPECT_FALSE(t.merge_stats(rcv(0, 1)));
  TcpStatsSample empty = rcv(17, 1);
  empty.present = 0;
  EXPECT_FALSE(t.merge_stats(empty));
  EXPECT_EQ(t.refusals(), 1u);
}

TEST(TcbByteTable, SequenceWrapCountsForward) {
  TcbByteTable t(64);
  t.merge_stats(rcv(5, 0xFFFFFFF0u));
  // 16 steps up to the wrap and 16 after it make 32, as the unsigned 32-bit difference gives.
  t.merge_stats(rcv(5, 0x00000010u));
  EXPECT_EQ(t.sum_rcv_nxt(), 32u);
}

TEST(TcbByteTable, BackwardsSeqNoIsFlaggedAndLeftOutOfTheSums) {
  TcbByteTable t(64);
  TcpStatsSample s;
  s.tcb = 9;
  s.present = kStatSeqNo;
  // The step from 3000 to 2000 is the one regression. The later 5000 does not clear the flag, so
  // the connection stays out of the sum although it ends 4000 above its start.
  for (std::uint32_t seq : {1000u, 3000u, 2000u, 5000u}) {
    s.seq_no = seq;
    t.merge_stats(s);
  }
  EXPECT_EQ(t.seq_no_regressions(), 1u);
  EXPECT_EQ(t.sum_seq_no(), 0u);
  EtwByteEntry e;
  ASSERT_TRUE(t.erase(9, &e));
  EXPECT_TRUE(e.seq_no_backwards);
  EXPECT_EQ(t.sum_seq_no(), 0u);  // nothing retired either
}

TEST(TcbByteTable, ErasingTheFirstOfAClusterKeepsTheOthersFindable) {
  TcbByteTable t(8);
  // Three ids with the same home slot.
  std::vector<std::uint64_t> same;
  // The mask 7 fits the table's 8 slots; it has to change together with the capacity, or the ids
  // no longer share a home slot.
  const std::uint64_t home = splitmix64(1) & 7;
  for (std::uint64_t id = 1; same.size() < 3; ++id) {
    if ((splitmix64(id) & 7) == home) same.push_back(id);
  }
  for (std::uint64_t id : same) t.merge_stats(rcv(id, 10));
  // The other two ids were pushed past their home slot by this one. If erasing merely emptied the
  // slot, a search for them would stop at the gap.
  ASSERT_TRUE(t.erase(same[0], nullptr));
  EXPECT_EQ(t.find(same[0]), -1);
  EXPECT_GE(t.find(same[1]), 0);
  EXPECT_GE(t.find(same[2]), 0);
  EXPECT_EQ(t.entries(), 2);
}

TEST(TcbByteTable, RandomInsertsAndErasesAgreeWithAMap) {
  // Backward shift under heavy wrapping: every live id stays findable, every
  // erased one is gone, and the sums match a plain model.
  TcbByteTable t(64);
  std::map<std::uint64_t, std::uint32_t> model;  // tcb -> bytes this window
  std::mt19937_64 rng(7);
  for (int step = 0; step < 20000; ++step) {
    // Ids run from 1 to 80, since 0 is refused as no connection. That is more than the limit of 48
    // for 64 slots, so the table can fill up; the check before inserting keeps refusals from
    // parting it from the model.
    const std::uint64_t tcb = rng() % 80 + 1;
    if (rng() % 3 == 0) {
      EXPECT_EQ(t.erase(tcb, nullptr), model.erase(tcb) == 1);
    } else if (model.count(tcb) || t.entries() < t.limit()) {
      const std::uint32_t was = model.count(tcb) ? model[tcb] : 0;
      // A new connection first needs a sample at 0 as its base, so that the next one counts as 10
      // bytes.
      if (!model.count(tcb)) t.merge_stats(rcv(tcb, 0));
      t.merge_stats(rcv(tcb, was + 10));
      model[tcb] = was + 10;
    }
    if (step % 1000 == 999) {
      for (std::uint64_t id = 1; id <= 80; ++id) ASSERT_EQ(t.find(id) >= 0, model.count(id) == 1) << id;
    }
  }
  EXPECT_EQ(t.entries(), static_cast<std::int32_t>(model.size()));
}

TEST(TcbByteTable, DrainWindowRebasesAndRetiresClosedConnections) {
  TcbByteTable t(64);
  t.merge_stats(rcv(1, 100));
  t.merge_stats(rcv(1, 600));
  t.merge_stats(rcv(2, 0));
  t.merge_stats(rcv(2, 50));
  ASSERT_TRUE(t.erase(2, nullptr));
  EXPECT_EQ(t.sum_rcv_nxt(), 550u);  // 500 live + 50 retired
  t.rebase();
  EXPECT_EQ(t.sum_rcv_nxt(), 0u);
  int active = 0;
  t.for_each_active([&](const EtwByteEntry& e) {
    ++active;
    EXPECT_EQ(e.rcv_nxt_first, e.rcv_nxt_last);
  });
  EXPECT_EQ(active, 1);  // still passed, though nothing moved
}

TEST(TcbByteTable, WakeReasons) {
  struct Case {
    std::int64_t count, threshold;
    double now, last, period;
    int want;
  };
  // 1 means the count reached the threshold, 2 that enough time has passed, 0 neither. With a
  // period of 1, a gap of 3 (10 - 7) is not enough but a gap of 4 is; with a negative period even
  // a gap of 0 wakes. A threshold of 0 is not reached by a count of 0.
  for (const Case& c : {Case{5, 5, 10, 9, 1, 1}, Case{0, 0, 10, 9, 1, 0}, Case{0, 1, 10, 0, 1, 2},
                        Case{1, 5, 10, 6, 1, 2}, Case{1, 5, 10, 7, 1, 0}, Case{1, 5, 10, 10, -3, 2}}) {
    EXPECT_EQ(wake_reason(c.count, c.threshold, c.now, c.last, c.period), c.want)
        << c.count << " " << c.threshold << " " << c.now << " " << c.last << " " << c.period;
  }
  EXPECT_FALSE(reached_threshold(0, 0));
  EXPECT_TRUE(reached_threshold(3, 3));
}

}  // namespace
}  // namespace lineest
