// The estimator's upload decision on the recorded lab upload (20 Mbit/s uplink):
// with an rx line committed it reads the ACK clock, traces the funnel and, with
// no ranker model in the build, abstains with its ACK-gate line; with the
// historic floor in force it raises the floor only with a TCP witness.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lineest/core/config.h"
#include "lineest/estimator/epoch_record.h"
#include "lineest/os/clock.h"
#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(EstimatorTx, AnUploadAfterAnRxLineReadsTheAckClock) {
  const auto record = read_epoch_record(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/epoch_upload.json");
  ASSERT_TRUE(record.has_value());
  TempDir dir;
  ScopedEnv config_dir("TEQO_CONFIG_DIR", dir.path().c_str());
  RealEstimator est{Config{}};
  LineRecord& line = est.line_store().line_record(est.line_store().cur_line);
  ASSERT_NE(est.commit_line(0, 5e6, 0.9, CommitSource::measured, unix_time_s(), 0, false, line, 3, 1, true, "", false),
            CommitVerdict::hold);
  EpochRecord hwm_on = *record;
  hwm_on.hwm = true;
  const auto lines = replay_epoch_record(est, hwm_on);
  EXPECT_TRUE(has(lines, "tx onset (ACK): 20 Mbit/s (not idle-gated -> diagnostic)")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "tx onset funnel: stage=diag read_mbit=19.")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "tx: abstain (no usable tx candidates)  \xE2\x80\x94  tx_ackgate: rst="));
  // A fresh estimator has no TCP statistics for a replayed epoch.
  EXPECT_TRUE(has(lines, "tx historic floor: raise held [not delivery-backed: no TCP-egress witness this epoch]"));
  EXPECT_FALSE(est.committed_line(1).set);
}

// No flood of the estimator's (top-up, band search) before the user accepted
// the terms: the refusal is traced once, whatever the target.
TEST(EstimatorTx, FloodsWaitForTheTerms) {
  TempDir dir;
  ScopedEnv config_dir("TEQO_CONFIG_DIR", dir.path().c_str());
  RealEstimator est{Config{}};
  EXPECT_FALSE(est.flood_permitted("192.0.2.1"));
  EXPECT_FALSE(est.flood_permitted("198.51.100.7"));
  std::ofstream(dir.path() + "/window.json") << R"({"prefs":{"consent":{"licenseAccepted":false}}})";
  EXPECT_FALSE(est.flood_permitted("192.0.2.1"));
  const std::string trace = read_file(dir.path() + "/trace.txt");
  const std::string refusal = "flood refused: the terms are not accepted";
  const auto first = trace.find(refusal);
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_EQ(trace.find(refusal, first + 1), std::string::npos) << trace;
}

}  // namespace
}  // namespace lineest
