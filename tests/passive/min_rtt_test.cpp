#include "lineest/passive/min_rtt.h"

#include <gtest/gtest.h>

#include "lineest/passive/organic_obs.h"

namespace lineest {
namespace {

TEST(MinRttFloor, LowersOnlyAndSaysWhenItMoved) {
  struct Case {
    double floor;
    std::vector<double> rtts;
    bool measured;
    double run_min;
    double floor_after;
    bool improved;
  };
  const Case cases[] = {
      {0, {12.0, 9.5, 11.0}, true, 9.5, 9.5, true},    // the first floor
      {9.5, {10.0, 12.0}, true, 10.0, 9.5, false},     // a slower run keeps it
      {9.5, {9.5}, true, 9.5, 9.5, false},             // equal is no improvement
      {9.5, {9.0}, true, 9.0, 9.0, true},
      {9.5, {}, false, 0, 9.5, false},                 // nothing answered
      {9.5, {0.0, -1.0}, false, 0, 9.5, false},        // no RTT is not an RTT of 0
  };
  for (const Case& c : cases) {
    const MinRttFloorStep s = lower_min_rtt_floor(c.floor, c.rtts);
    EXPECT_EQ(s.measured, c.measured) << c.floor;
    EXPECT_DOUBLE_EQ(s.run_min_ms, c.run_min) << c.floor;
    EXPECT_DOUBLE_EQ(s.floor_ms, c.floor_after) << c.floor;
    EXPECT_EQ(s.improved, c.improved) << c.floor;
  }
}

TEST(MinRttFloor, MadsAboveFloor) {
  EXPECT_EQ(mads_above_floor(12, 10, 0.5), 4);
  EXPECT_EQ(mads_above_floor(9, 10, 0.5), 0);
  EXPECT_EQ(mads_above_floor(12, 0, 0.5), -1);
  EXPECT_EQ(mads_above_floor(12, 10, 0), -1);
}

TEST(DpBaseline, RefusesABusyWindowAndTracesOnlyTransitions) {
  // Median 14, MAD 1: 4 MAD above a 10 ms floor (bar 3).
  const std::vector<double> busy = {13, 14, 15, 14, 13};
  DpBaselineStep s = check_dp_baseline(busy, 10, false);
  EXPECT_EQ(s.action, DpBaselineAction::refuse);
  EXPECT_NE(s.line.find("dp-RTT baseline refused: 14.00 ms is 4.0 MAD above this seat's minRTT floor 10.00 ms (bar 3)"),
            std::string::npos)
      << s.line;
  EXPECT_TRUE(check_dp_baseline(busy, 10, true).line.empty()) << "still refused: no new line";
  // An idle window: accepted, the return traced once.
  const std::vector<double> idle = {10, 11, 12, 11, 10};
  s = check_dp_baseline(idle, 10, true);
  EXPECT_EQ(s.action, DpBaselineAction::accept);
  EXPECT_DOUBLE_EQ(s.median_ms, 11);
  EXPECT_DOUBLE_EQ(s.mad_ms, 1);
  EXPECT_EQ(s.line, "dp-RTT baseline accepted again (an idle window returned)");
  EXPECT_TRUE(check_dp_baseline(idle, 10, false).line.empty());
  // A quiet path spreads by microseconds: 0.04 ms above the floor is 4 MAD
  // of 10 us, and still an idle window.
  s = check_dp_baseline({20.61, 20.65, 20.65, 20.66, 20.64}, 20.61, false);
  EXPECT_EQ(s.action, DpBaselineAction::accept) << s.line;
  EXPECT_TRUE(s.line.empty());
  // A busy host's RTTs, 1.1 ms above the floor of a quiet moment: still an
  // idle window (refused, the session's uploads had no baseline to read
  // their queue against).
  s = check_dp_baseline({18.10, 18.23, 18.40, 18.20, 18.30}, 17.14, false);
  EXPECT_EQ(s.action, DpBaselineAction::accept) << s.line;
  // Too few RTTs, or no spread: nothing to judge.
  EXPECT_EQ(check_dp_baseline({10, 11}, 10, false).action, DpBaselineAction::none);
  EXPECT_EQ(check_dp_baseline({10, 10, 10}, 10, false).action, DpBaselineAction::none);
}

TEST(OrganicObs, CountsEpochsAndThoseThatReachedHalfTheLine) {
  OrganicObs o;
  const double rx_ref = 5e6, tx_ref = 1e6;
  // Epoch 1 peaks at 3e6 rx (>= half the rx line): informative.
  o.observe(100.0, 2e6, 1e4, rx_ref, tx_ref);
  o.observe(100.1, 3e6, 1e4, rx_ref, tx_ref);
  EXPECT_TRUE(o.in_epoch);
  o.observe(100.2, 1e3, 1e3, rx_ref, tx_ref);
  // Epoch 2 peaks at 2e5 either way: not informative.
  o.observe(101.0, 2e5, 2e5, rx_ref, tx_ref);
  o.observe(101.1, 0, 0, rx_ref, tx_ref);
  // Epoch 3 reaches half the tx line; closed with no rx line known.
  o.observe(102.0, 1e4, 6e5, 0, tx_ref);
  o.observe(102.1, 0, 0, 0, tx_ref);
  // Exactly 1 Mbit/s is no traffic.
  o.observe(103.0, 125000, 0, rx_ref, tx_ref);
  EXPECT_EQ(o.epochs, 3);
  EXPECT_EQ(o.informative_epochs, 2);
  EXPECT_FALSE(o.in_epoch);
  EXPECT_DOUBLE_EQ(o.rx_peak, 3e6);
  EXPECT_DOUBLE_EQ(o.tx_peak, 6e5);
  EXPECT_DOUBLE_EQ(o.first_t, 100.0);
  EXPECT_DOUBLE_EQ(o.last_t, 103.0);
  EXPECT_EQ(o.epoch_rx_peak, 0);
}

}  // namespace
}  // namespace lineest
