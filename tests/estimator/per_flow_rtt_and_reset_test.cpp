// The per-flow tier's smoothed RTT stays a full-path figure beside the
// first-hop floor, and a byte-lane reset forgets what the old windows fed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"

namespace lineest {
namespace {

// Returns the matching lines among those readTrace(200) yields, in the same order. Counts are
// therefore cumulative over an estimator's life, so a test that compares them must keep its trace
// within 200 lines.
std::vector<std::string> lines_with(RealEstimator& est, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : est.readTrace(200))
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// Packs a report as one word: the sample count in the high 32 bits, the smoothed RTT in
// microseconds in the low 32. The count is widened before the shift, because shifting a 32-bit
// value by 32 is undefined. report(14200, 7) is traced as 14.2 ms with n=7.
std::uint64_t report(std::uint32_t srtt_us, std::uint32_t samples) {
  return static_cast<std::uint64_t>(samples) << 32 | srtt_us;
}

TEST(EtwSrtt, OnlyALowerReportIsACandidateAndTheFloorStaysUntouched) {
  RealEstimator est{Config{}};
  const std::string cand = "minRTT candidate (etw srtt)";
  struct Row {
    const char* why;
    std::uint64_t report;
    int flows;
    // Running total after this row, not the lines it adds, because the rows share one estimator.
    std::size_t lines_after;
  };
  // Order matters: each row is judged against the lowest report before it. 14200 is traced first,
  // 14200 and 20000 add nothing, then 11500 is lower and brings the total to 2.
  const Row rows[] = {
      {"no samples: nothing offered", report(14200, 0), 1, 0},
      {"no RTT: nothing offered", report(0, 5), 1, 0},
      {"the first report", report(14200, 7), 2, 1},
      {"equal: not lower", report(14200, 9), 2, 1},
      {"higher: kept apart", report(20000, 9), 2, 1},
      {"lower", report(11500, 3), 1, 2},
  };
  for (const Row& r : rows) {
    est.note_etw_srtt(r.report, r.flows);
    EXPECT_EQ(lines_with(est, cand).size(), r.lines_after) << r.why;
  }
  EXPECT_NE(lines_with(est, cand).front().find(
                "minRTT candidate (etw srtt) 14.2 ms (n=7, flows=2) - full-path band, kept apart from first-hop minRTT"),
            std::string::npos);
  EXPECT_EQ(est.live_sample().min_rtt, 0) << "the first-hop floor is never the smoothed RTT";

  // A run with no first-hop answer names the smoothed RTT as standing apart.
  est.measure_min_rtt("127.0.0.1", 0, true);
  // Names 11.5 ms, the lowest report offered above, and not the 20 ms one.
  EXPECT_EQ(lines_with(est, "minRTT (first-hop band) unavailable; etw srtt 11.5 ms stands apart (full-path band, "
                            "not served)")
                .size(),
            1u);
  EXPECT_TRUE(lines_with(est, "minRTT unavailable (no TTL path").empty());
  // With no report ever offered there is no smoothed RTT to name, so the same failed run ends in
  // the other message.
  RealEstimator fresh{Config{}};
  fresh.measure_min_rtt("127.0.0.1", 0, true);
  EXPECT_EQ(lines_with(fresh, "minRTT unavailable (no TTL path, no usable first hop)").size(), 1u);
}

TEST(ByteLaneReset, ClearsTheVetoAndOccupancyCountsAndTheWanFloorWindowCount) {
  RealEstimator est{Config{}};
  // A reference to the estimator's own state: values planted through it are what the reset must
  // clear, and the checks read the same object afterwards.
  DecisionGuardState& g = est.guard_state();
  g.lan_span_vetoes = {3, 1};
  g.lan_phi_vetoes = {2, 4};
  g.wan_floor_assessed_windows = 17;  // a fresh lane counts from 1 again: 17 would skip its 17th window
  EpochEvaluationState& st = est.epoch_state();
  st.medium_duplex = 2;
  st.medium_util.rx_valid = true;
  st.medium_util.rx_util = 0.4;
  st.medium_util_seen = true;
  est.reset_byte_lanes();
  EXPECT_EQ(g.lan_span_vetoes, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(g.lan_phi_vetoes, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(g.wan_floor_assessed_windows, 0);
  EXPECT_EQ(st.medium_duplex, 0);
  EXPECT_FALSE(st.medium_util.rx_valid);
  EXPECT_FALSE(st.medium_util_seen);
}

TEST(SessionReset, ForgetsTheWarmFlightAndAssessesTheCounterRegimeAgain) {
  RealEstimator est{Config{}};
  RxMembers& m = est.rx_members();
  // Engages the optional with a default value, so that has_value() turning false can come from the
  // reset alone.
  m.warm_flight = ModerationRate{};
  m.warm.epochs_used = 3;
  est.epoch_state().regime_token = 42;
  est.epoch_state().regime_token_set = true;
  est.reset_session_state(1);
  EXPECT_FALSE(m.warm_flight.has_value());
  EXPECT_EQ(m.warm.epochs_used, 0);
  EXPECT_FALSE(est.epoch_state().regime_token_set) << "the next epoch's regime is assessed, not skipped as unchanged";
}

}  // namespace
}  // namespace lineest
