// The pure tests of the shared-line verdicts: window patterns against an idle
// baseline, the WAN-meter excess test, the ping-log windows and the settle time.
#include "lineest/gateway/shared_line_verdicts.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// k = 4, floor = 1 ms; B = 12 ms, M = 0.5 ms: margin(M) = 2 ms.
const MarginParams kMargin{4.0, 1.0};

TEST(SharedLineVerdicts, ClassifyPattern) {
  struct Case {
    const char* name;
    std::vector<double> samples;
    std::optional<double> baseline;
    RttPattern expect;
  };
  const Case cases[] = {
      // median 20, MAD 3: margin(3.5) = 14, 20 <= 26 is no rise, but 3 > margin(0.5) = 2 jitters
      {"wide window jitters without rising", {17, 20, 23}, 12.0, RttPattern::jittering},
      // median 30.5, MAD 0.5: 30.5 > 12 + margin(1.0) = 16
      {"whole window moved up", {30, 30.5, 31}, 12.0, RttPattern::rising},
      {"idle window", {11.5, 12, 12.5}, 12.0, RttPattern::none},
      // median 13.9 < 12 + margin(0.5 + 0.5) = 16, MAD 0 < 2
      {"small rise inside the margin", {13.9, 13.9}, 12.0, RttPattern::none},
      {"one sample has no spread to judge", {40}, 12.0, RttPattern::none},
      {"no baseline", {30, 31, 32}, std::nullopt, RttPattern::none},
      {"empty window", {}, 12.0, RttPattern::none},
      // Seen on an unshared line: "data-path RTT 52 ms vs idle 70 ms". A wide
      // window around a median far below idle is a stale baseline, not a queue.
      {"spread below the idle baseline", {46, 52, 58}, 70.0, RttPattern::none},
      // median 12, MAD 3: spread, but all of it within idle + margin(0.5) + 1
      {"spread that does not reach above idle", {9, 12, 15}, 14.0, RttPattern::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_pattern(c.samples, c.baseline, 0.5, kMargin), c.expect);
  }
}

// The measured idle spread lifts the margin's floor: rises of 2-5 ms over a
// path whose idle samples already scatter by that much are no verdict.
TEST(SharedLineVerdicts, IdleSpreadLiftsTheMarginFloor) {
  const std::vector<double> calm{19.0, 19.1, 19.0, 18.9, 19.0, 19.1};
  const std::vector<double> scattered{19, 20, 23, 19, 18, 24, 19, 21, 19, 22};
  EXPECT_NEAR(idle_spread_ms(calm), 0.15, 1e-9);
  EXPECT_NEAR(idle_spread_ms(scattered), 4.2, 1e-9);
  EXPECT_EQ(idle_spread_ms({19, 30}), 0.0) << "too few to say";
  const std::vector<double> window{21, 21.5, 22};  // 2-3 ms above idle
  EXPECT_EQ(classify_pattern(window, 19.0, 0.1, kMargin.with_idle_spread(idle_spread_ms(calm))), RttPattern::rising);
  EXPECT_EQ(classify_pattern(window, 19.0, 0.1, kMargin.with_idle_spread(idle_spread_ms(scattered))),
            RttPattern::none);
  // A housemate's queue (tens of ms) still shows over the scattered path.
  EXPECT_EQ(classify_pattern({45, 50, 48}, 19.0, 0.1, kMargin.with_idle_spread(idle_spread_ms(scattered))),
            RttPattern::rising);
  EXPECT_TRUE(below_baseline({46, 52, 58}, 70.0, 0.5, kMargin));
  EXPECT_FALSE(below_baseline({69, 70, 71}, 70.0, 0.5, kMargin));
}

TEST(SharedLineVerdicts, DirectionText) {
  EXPECT_EQ(shared_direction_text(0, true, true), "path RTT");  // ICMP-only path
  EXPECT_EQ(shared_direction_text(3, true, true), "up+download (housemate up/download)");
  EXPECT_EQ(shared_direction_text(3, true, false), "uplink (housemate uploading)");
  EXPECT_EQ(shared_direction_text(3, false, true), "downstream (housemate downloading)");
  EXPECT_EQ(shared_direction_text(3, false, false), "path RTT");
}

TEST(SharedLineVerdicts, OtherDevicesBusy) {
  struct Case {
    const char* name;
    double wan, own, line;
    bool expect;
  };
  const Case cases[] = {
      {"excess 100000 over max(5% of 1e6, 37500)", 150000, 50000, 1e6, true},
      {"excess 40000 under 5% of 1e6", 90000, 50000, 1e6, false},
      {"no committed line: floor 37500 exactly is not above", 87500, 50000, 0, false},
      {"no committed line: just above the floor", 87501, 50000, 0, true},
      {"own above the gateway is no excess", 10000, 50000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(other_devices_busy(c.wan, c.own, c.line, 0.05, 37500), c.expect);
  }
}

TEST(SharedLineVerdicts, IdleWindowSkipsSamplesWithinTheSettleTime) {
  const std::deque<PingSample> log = {
      {1000, 12, false}, {2000, 30, true}, {2200, 25, false}, {2400, 13, false}, {2500, 12.5, false}};
  // 2200 lies 200 ms after a loaded sample: skipped with 300 ms settle, kept with 100 ms.
  EXPECT_EQ(idle_rtt_window(log, 4, 300), (std::vector<double>{12, 13, 12.5}));
  EXPECT_EQ(idle_rtt_window(log, 4, 100), (std::vector<double>{12, 25, 13, 12.5}));
  EXPECT_EQ(idle_rtt_window(log, 2, 300), (std::vector<double>{13, 12.5}));  // the newest n, oldest first
}

TEST(SharedLineVerdicts, LoadedWindowEndsAtItsSpan) {
  const std::deque<PingSample> log = {{1000, 50, true}, {4000, 40, true}, {6000, 12, false}, {8000, 45, true}};
  EXPECT_EQ(loaded_rtt_window(log, 4, 4000), (std::vector<double>{40, 45}));
  EXPECT_EQ(loaded_rtt_window(log, 1, 4000), (std::vector<double>{45}));
  EXPECT_TRUE(loaded_rtt_window({}, 4, 4000).empty());
}

TEST(SharedLineVerdicts, SettleTime) {
  struct Case {
    const char* name;
    std::deque<PingSample> log;
    std::int64_t expect_ms;
  };
  const Case cases[] = {
      {"empty log", {}, 300},
      {"no loaded samples", {{1000, 80, false}}, 300},
      {"small rise stays at the minimum", {{1000, 112, true}}, 300},
      {"rise of 1200.7 ms truncates", {{1000, 1212.7, true}}, 1200},
      {"5000 ms rise is capped", {{1000, 5012, true}}, 3000},
      {"rise older than 15 s is forgotten", {{1000, 2012, true}, {17000, 12, false}}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle_time_ms(c.log, 12.0), c.expect_ms);
  }
}

}  // namespace
}  // namespace lineest
