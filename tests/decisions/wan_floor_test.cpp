// The WAN floor hold on a scripted ledger and byte lane: once per byte window,
// never below a standing line, silent for an acknowledgement-only direction,
// held by a raise guard, and committed as a ballpark value otherwise.
#include "lineest/decisions/wan_floor.h"

#include <gtest/gtest.h>

#include <regex>

#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"

namespace lineest {
namespace {

// Unix seconds passed as the time of holds, commits and the epoch's close, so no time passes
// between two calls in a test; a second hold differs only in what the lane reports.
constexpr double kNow = 1'700'000'000.0;
constexpr double kMbit = 125'000.0;  // bytes/s per Mbit/s

// Index 0 is rx and index 1 is tx in the arrays. Tests overwrite the fields between calls to
// script what the estimator reads next.
struct FakeLane : WanFloorSource {
  // No value means no reading for that direction. It differs from a reading of 0, which a test
  // below scripts separately and which wan_floor also refuses.
  std::optional<std::uint64_t> gateway[2] = {std::nullopt, std::nullopt};
  std::optional<std::uint64_t> other[2] = {std::nullopt, std::nullopt};
  // This count tells one byte window from the next. While it stays the same, a second hold does
  // nothing, so a test must raise it to have the lane judged again.
  int windows = 1;
  // The rate's time span is this window plus carried_ms; 1000 + 500 gives 1500 ms. A negative
  // carried_ms stands for an unknown lag.
  int window_ms = 1000;
  int carried_ms = 0;
  int percent[2] = {90, 90};
  // The last value takes 54 bytes off each of 700 packets: 1,000,000 - 37,800 = 962,200, so about
  // 96% is payload.
  LaneTotals totals[2] = {{true, 0, 1e6, 700, 1e6 - 54 * 700}, {true, 0, 1e6, 700, 1e6 - 54 * 700}};
  bool ledger_present() override { return true; }
  std::optional<std::uint64_t> wan_gateway_bytes(int d) override { return gateway[d]; }
  std::optional<std::uint64_t> wan_other_bytes(int d) override { return other[d]; }
  int byte_windows() override { return windows; }
  int window_span_ms() override { return window_ms; }
  int carried_span_ms() override { return carried_ms; }
  int lane_payload_percent(int d) override { return percent[d]; }
  LaneTotals etw_lane_totals(int d) override { return totals[d]; }
};

class WanFloorHold : public ::testing::Test {
 protected:
  void SetUp() override {
    // notes() reads back the trace and the tests assert exact counts, so it has to start empty.
    est.clearTrace();
    auto l = std::make_unique<FakeLane>();
    // Take the raw pointer before the move. The guard state owns the lane afterwards, and this
    // pointer lasts only as long as wan_source keeps it.
    lane = l.get();
    g.wan_source = std::move(l);
    g.hooks.raise.flow_source = [] { return 1; };
    est.line_commit().set_line_event_listener([this](const LineEvent& e) {
      if (e.tag == "wan.floor") reasons.push_back(e.reason);
    });
  }
  // Returns true in these tests when a floor was committed, and false when it was held, silent or
  // skipped.
  bool hold() { return est.wan_floor_hold(kNow, 0, false, line); }
  // The epoch note, written out and read back without its time stamp.
  std::vector<std::string> notes() {
    // The pending note must be flushed before the trace is read. Reading does not clear the trace,
    // so later calls return earlier notes too.
    est.flush_note();
    static const std::regex kStamp(R"(^\[\d\d:\d\d:\d\d\] )");
    std::vector<std::string> out;
    for (const auto& l : est.readTrace(100)) {
      if (l.find("wan floor") != std::string::npos) out.push_back(std::regex_replace(l, kStamp, ""));
    }
    return out;
  }
  void commit_rx(double value) {
    est.commit_line(0, value, 1.0, CommitSource::measured, kNow, 0, false, line, 3, 1, true, "test", false);
  }
  RealEstimator est{Config{}};
  // This reference binds to state inside est, so est must stay declared above it.
  DecisionGuardState& g = est.guard_state();
  FakeLane* lane = nullptr;
  LineRecord line;
  std::vector<std::string> reasons;
};

TEST_F(WanFloorHold, CommitsOncePerByteWindowAsABallpark) {
  lane->gateway[0] = 10'000'000;  // over 1000 ms: 80 Mbit/s
  EXPECT_TRUE(hold());
  const CommittedLine c = est.committed_line(0);
  EXPECT_TRUE(c.set);
  EXPECT_DOUBLE_EQ(c.value, 80 * kMbit);
  EXPECT_DOUBLE_EQ(c.confidence, 0.5);
  EXPECT_EQ(est.line_commit().tier(0), 2);
  const auto first = notes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("rx wan floor >= 80 Mbit/s (gateway-attributed over 1000 ms; 0 B unplaced) ", 0), 0u);
  // A second epoch in the same byte window: nothing at all.
  lane->gateway[0] = 20'000'000;
  // The count of windows is still 1, so the doubled byte count must neither raise the line to 160
  // Mbit/s nor add a note.
  EXPECT_FALSE(hold());
  EXPECT_EQ(notes().size(), 1u);
}

TEST_F(WanFloorHold, NeverBelowAStandingLine) {
  commit_rx(100 * kMbit);
  lane->gateway[0] = 10'000'000;
  // 80 Mbit/s lies under the standing 100, so the hold leaves the line alone and writes no note.
  EXPECT_FALSE(hold());
  EXPECT_TRUE(notes().empty());
  EXPECT_DOUBLE_EQ(est.committed_line(0).value, 100 * kMbit);
}

TEST_F(WanFloorHold, AcknowledgementsOnlyIsSilent) {
  // 54-byte frames: the payload is almost nothing of the octets.
  lane->gateway[1] = 400'000;
  lane->percent[1] = 2;
  // 20,000 frames of 56 octets carry 2 payload bytes each: 40,000 of 1,120,000. The 400,000
  // gateway bytes make 3.2 Mbit/s, which the note prints as 3.
  lane->totals[1] = {true, 0, 20000 * 56.0, 20000, 20000 * 2.0};
  lane->other[1] = 1234;
  EXPECT_FALSE(hold());
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "tx wan floor >= 3 Mbit/s [silent; direction not exercised, bcap=2; 1234 B unplaced]"}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"hold:not-exercised"}));
  EXPECT_FALSE(est.committed_line(1).set);
  // A lane too small for a payload share reads "-".
  lane->percent[1] = -1;
  // A new byte window is needed here, or the second hold would return early and notes().back()
  // would still be the first note.
  lane->windows = 2;
  EXPECT_FALSE(hold());
  EXPECT_NE(notes().back().find("bcap=-; 1234 B unplaced]"), std::string::npos);
}

TEST_F(WanFloorHold, RaiseGuardHoldsAndTheFloorBecomesTheHeldCandidate) {
  g.link_wireless = true;
  g.wifi_veto = {true, false, false, true, false, false};  // an own-radio scan
  lane->gateway[0] = 10'000'000;
  EXPECT_FALSE(hold());
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "rx wan floor >= 80 Mbit/s [held; drain-veto: own-radio scan active; 0 B unplaced]"}));
  EXPECT_EQ(reasons.back(), "hold:wanfloor");
  // The refused 80 Mbit/s is kept as the held candidate, while the committed line stays unset.
  EXPECT_DOUBLE_EQ(est.line_commit().held_candidate(0), 80 * kMbit);
  EXPECT_FALSE(est.committed_line(0).set);
}

TEST_F(WanFloorHold, SpanCarriesTheLaneLag) {
  lane->gateway[0] = 1'000'000;
  lane->window_ms = 1000;
  lane->carried_ms = 500;
  const WanFloor f = est.wan_floor(0);
  EXPECT_TRUE(f.ok);
  // 1,000,000 bytes over 1.5 s; leaving out the carried lag would give 1,000,000 bytes/s.
  EXPECT_NEAR(f.rate_Bps, 666'666.67, 0.01);
  EXPECT_TRUE(hold());
  EXPECT_NE(notes()[0].find("(gateway-attributed over 1500 ms; 0 B unplaced)"), std::string::npos);
}

TEST_F(WanFloorHold, NothingWithoutTheLedgerTheTierOrAUsableWindow) {
  lane->gateway[0] = 10'000'000;
  g.hooks.raise.flow_source = [] { return 0; };
  EXPECT_FALSE(hold());
  // Each input is put back before the next one is spoiled, so every refusal has a single cause.
  g.hooks.raise.flow_source = [] { return 1; };
  lane->carried_ms = -1;  // no lane lag known
  EXPECT_FALSE(est.wan_floor(0).ok);
  lane->carried_ms = 0;
  lane->window_ms = 0;
  EXPECT_FALSE(est.wan_floor(0).ok);
  lane->window_ms = 1000;
  lane->gateway[0] = 0;
  EXPECT_FALSE(est.wan_floor(0).ok);
  EXPECT_FALSE(hold());
  EXPECT_TRUE(notes().empty());
}

TEST_F(WanFloorHold, TheEpochHubRunsIt) {
  lane->gateway[0] = 10'000'000;
  est.epoch_state().measurability_traced = true;
  MainLoopArgs args;
  EpochTiming timing;
  timing.flag = true;
  timing.close_unix_s = kNow;
  double last_active = 0;
  // The floor comes from the lane and not from the epoch's samples, so an empty captured epoch is
  // enough to get a commit.
  EXPECT_TRUE(est.evaluate_epoch(CapturedEpoch{}, args, false, &last_active, timing));
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_TRUE(est.committed_line(0).set);
}

}  // namespace
}  // namespace lineest
