// The line's floor from the gateway's WAN counters over one epoch.
#include "lineest/gateway/wan_meter_floor.h"

#include <gtest/gtest.h>

#include <vector>

namespace lineest {
namespace {

constexpr double kTrigger_Bps = 1e6;  // 8 Mbit/s
constexpr std::int64_t kAnswer_ms = 10;  // a SOAP read answers within 10 ms

// Reads one second apart from t = 0, each answered kAnswer_ms later, with the
// rx bytes of each second (tx stays 0).
std::vector<WanRead> reads(const std::vector<double>& rx_per_s) {
  std::vector<WanRead> out{{0, kAnswer_ms, 0, 0}};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < rx_per_s.size(); ++i) {
    total += static_cast<std::uint64_t>(rx_per_s[i]);
    const auto t = static_cast<std::int64_t>(i + 1) * 1000;
    out.push_back({t, t + kAnswer_ms, total, 0});
  }
  return out;
}

TEST(WanMeterFloor, ReadsASteadyTransferNeverFasterThanItRan) {
  // A 50 Mbit/s line (6.25 MB/s) full for 4 s; the floor counts 4 s of bytes
  // over 4.01 s (first read asked to last answered): 6.234 MB/s, 0.25 % low.
  const MeterFloorResult r = wan_meter_floor(reads({6.25e6, 6.25e6, 6.25e6, 6.25e6}), 0, kTrigger_Bps);
  ASSERT_TRUE(r.floor);
  EXPECT_NEAR(r.floor->rate_Bps, 6.25e6 * 4000 / 4010, 1);
  EXPECT_LE(r.floor->rate_Bps, 6.25e6);
  EXPECT_EQ(r.floor->intervals, 4);
  EXPECT_EQ(r.floor->span_ms, 4010);
}

TEST(WanMeterFloor, TakesTheLongestRunAtOneRate) {
  struct Case {
    const char* name;
    std::vector<double> rx_per_s;
    bool floor;
    double rate_Bps;  // approximate, 1 %
    MeterFloorRefusal refusal;
  };
  const Case cases[] = {
      // The ramp of the first second and the tail of the last are left out:
      // 3 s at 6.25 MB/s over 3.01 s.
      {"ramp and tail dropped", {2e6, 6.25e6, 6.2e6, 6.25e6, 1e6}, true, 6.25e6 * 3 / 3.01, {}},
      // Web pages: bursts that never hold a rate for 2 s.
      {"bursty web fetches", {3e6, 0.2e6, 4e6, 0.5e6, 2.5e6}, false, 0, MeterFloorRefusal::no_plateau},
      // A paced video at 4 Mbit/s is steady but tells nothing of the line.
      {"steady but under the trigger", {0.5e6, 0.5e6, 0.5e6, 0.5e6}, false, 0, MeterFloorRefusal::below_trigger},
      // One second is not a transfer.
      {"one second", {6.25e6}, false, 0, MeterFloorRefusal::few_reads},
      // A router that refreshes its counters every other second: no two
      // consecutive seconds agree, so no floor.
      {"counters refreshed every 2 s", {0, 12.5e6, 0, 12.5e6, 0}, false, 0, MeterFloorRefusal::no_plateau},
  };
  for (const Case& c : cases) {
    const MeterFloorResult r = wan_meter_floor(reads(c.rx_per_s), 0, kTrigger_Bps);
    EXPECT_EQ(r.floor.has_value(), c.floor) << c.name;
    if (r.floor) {
      EXPECT_NEAR(r.floor->rate_Bps, c.rate_Bps, c.rate_Bps * 0.01) << c.name;
    } else {
      EXPECT_EQ(r.refusal, c.refusal) << c.name;
    }
  }
}

TEST(WanMeterFloor, SlowAnswersWidenTheSpanTheBytesMayCover) {
  // The last read took 400 ms to answer: the router's count may come from any
  // time in it, so its second may have lasted 1.41 s and reads 4.4 MB/s, off
  // the run. The floor keeps the first two seconds (2.01 s) and never reads fast.
  std::vector<WanRead> r = reads({6.25e6, 6.25e6, 6.25e6});
  r.back().done_ms += 400;
  const MeterFloorResult out = wan_meter_floor(r, 0, kTrigger_Bps);
  ASSERT_TRUE(out.floor);
  EXPECT_EQ(out.floor->span_ms, 2010);
  EXPECT_LE(out.floor->rate_Bps, 6.25e6);
  // Slow answers everywhere: every second is spread over 1.4 s, still one rate.
  for (auto& e : r) e.done_ms = e.t_ms + 400;
  const MeterFloorResult slow = wan_meter_floor(r, 0, kTrigger_Bps);
  ASSERT_TRUE(slow.floor);
  EXPECT_NEAR(slow.floor->rate_Bps, 6.25e6 * 3000 / 3400, 1);
}

TEST(WanMeterFloor, ReadsEachDirectionApart) {
  std::vector<WanRead> r = reads({6.25e6, 6.25e6, 6.25e6});
  for (auto& e : r) e.total_tx = e.total_rx / 50;  // the download's acknowledgements
  EXPECT_TRUE(wan_meter_floor(r, 0, kTrigger_Bps).floor);
  EXPECT_EQ(wan_meter_floor(r, 1, kTrigger_Bps).refusal, MeterFloorRefusal::below_trigger);
}

TEST(WanMeterFloor, HeldRateIsTheBusiestTwoSecondsWhateverRanBeside) {
  // A housemate's download ramping up behind our upload's queue, then holding
  // the line: the longest run at one rate is the slow start, the mean over the
  // epoch is 60 % of the line; for its last 2 s it held 6 MB/s.
  const std::vector<WanRead> r = reads({0.2e6, 0.2e6, 0.2e6, 2e6, 6e6, 6e6});
  EXPECT_NEAR(wan_held_rate(r, 0), 12e6 / 2.01, 1e3);
  EXPECT_EQ(wan_held_rate(r, 1), 0.0);             // nothing went the other way
  EXPECT_EQ(wan_held_rate(reads({6e6}), 0), 0.0);  // one second of reads holds nothing
}

}  // namespace
}  // namespace lineest
