// The upload press's cap: one second of the uplink known before it, and the
// prober that holds every stage of the press to it.
#include "lineest/sched/press_cap.h"

#include <gtest/gtest.h>

#include <numeric>

#include "lineest/probes/band_search.h"
#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;
using testing_support::overflow;
using testing_support::train_of;

constexpr double kMbit = 125000.0;  // bytes/s per Mbit/s

TEST(TxPressCap, OneSecondOfTheKnownUplinkUnderTheSearchsOwnWorstCase) {
  const double worst = band_search_worst_case_bytes(0) * 23 / 16;  // 41.8 MB
  struct Case {
    const char* what;
    double known_Bps;
    double want;
  };
  const Case cases[] = {
      {"50/10", 10 * kMbit, 1.25e6},
      {"300/50", 50 * kMbit, 6.25e6},
      {"500/500: the search's own worst case is lower", 500 * kMbit, worst},
      {"no rate known", 0, worst},
      {"a negative rate is none", -1, worst},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(tx_press_cap_bytes(c.known_Bps, worst), c.want) << c.what;
  EXPECT_NEAR(worst, 41.8e6, 0.05e6);
}

// Every burst of a 10 Mbit/s uplink drains short (a bucket, a queue shorter
// than the bursts): the search doubles its bursts to the frame cap and sends
// 5.5 MB, four seconds of the line. Through the capped prober the line gets no burst that
// would take it past 1.25 MB, and every stage after it sees the press
// cancelled.
TEST(CappedProber, NoBurstTakesThePressPastItsCap) {
  const auto short_drains = [] {
    FakeProber p;
    p.train_rule = [](const testing_support::TrainCall&) { return train_of(1, 0, 10.0); };
    p.overflow_rule = [](int) { return overflow(2, 10 * kMbit); };
    return p;
  };
  const auto frames_sent = [](const FakeProber& p) {
    return std::accumulate(p.overflow_frames.begin(), p.overflow_frames.end(), 0);
  };
  FakeProber uncapped = short_drains();
  std::string reason;
  (void)band_search(uncapped, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr);
  EXPECT_GT(frames_sent(uncapped) * kFloodFrameWireBytes, 4e6) << "the fault the cap mends";

  FakeProber inner = short_drains();
  const double cap = tx_press_cap_bytes(10 * kMbit, 41.8e6);
  CappedProber capped(inner, cap);
  (void)band_search(capped, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr);
  // What it counted: the bursts' frames and the trains beside them.
  EXPECT_LE(capped.sent_bytes(), cap);
  EXPECT_GE(capped.sent_bytes(), frames_sent(inner) * kFloodFrameWireBytes);
  EXPECT_GT(frames_sent(inner) * kFloodFrameWireBytes, cap / 2) << "the search used its second";
  EXPECT_TRUE(capped.capped());
  EXPECT_TRUE(capped.cancelled());
  // After the cap nothing more leaves, not even a small burst or a marked one.
  const std::size_t bursts = inner.overflow_frames.size();
  EXPECT_TRUE(capped.burst_overflow_probe("198.51.100.1", 2, 3, 8, 10, "192.0.2.1", 40000).incomplete);
  MarkedBurstPlan plan;
  plan.frames = 8;
  EXPECT_EQ(capped.marked_burst("198.51.100.1", 2, 3, plan, "192.0.2.1", 40000).frames, 0);
  EXPECT_EQ(inner.overflow_frames.size(), bursts);
}

}  // namespace
}  // namespace lineest
