// The estimator's upload decision on the recorded lab upload (20 Mbit/s uplink):
// with an rx line committed it reads the ACK clock, traces the funnel and, with
// no ranker model in the build, abstains with its ACK-gate line; with the
// historic floor in force it raises the floor only with a TCP witness. A
// recorded 50 Mbit/s upload replays with the gateway WAN meter's reads.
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

// A lab upload alone on a cable 300/50 line, an 8 s upload captured for 5 s
// from its onset with the gateway WAN meter's reads up to the evaluation's end
// (tests/fixtures/upload_300_50_alone.json): the reads that enclose the
// capture counted 1.26 times the client's bytes, every one of them the
// client's own upload before and after the polls. The uplink queue stood, so
// the line held the sender and its bytes read the line. The same record with
// another device's upload in the router's counts does not read the held queue
// as the line's.
TEST(EstimatorTx, AnUploadAloneOnTheLineIsNotReadAsShared) {
  const auto record = read_epoch_record(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/upload_300_50_alone.json");
  ASSERT_TRUE(record.has_value());
  ASSERT_GE(record->wan_reads.size(), 2u);
  EpochRecord shared = *record;
  // Another device sends 20 Mbit/s beside it all along.
  const std::int64_t first_ms = shared.wan_reads[0].t_ms;
  for (WanRead& r : shared.wan_reads) r.total_tx += static_cast<std::uint64_t>((r.t_ms - first_ms) * 2500);
  for (const bool others : {false, true}) {
    SCOPED_TRACE(others ? "another device's upload beside it" : "the upload alone");
    TempDir dir;
    ScopedEnv config_dir("TEQO_CONFIG_DIR", dir.path().c_str());
    RealEstimator est{Config{}};
    // The lab client's NIC sends with segmentation offload: its send counter counts super-packets.
    LineStore& store = est.line_store();
    store.cur_nic = "02:00:00:00:07:02";
    store.nic_record(store.cur_nic).coalescing.offloads.lso.op4 = 1;
    LineRecord& line = store.line_record(store.cur_line);
    ASSERT_NE(est.commit_line(0, 37.5e6, 0.9, CommitSource::measured, unix_time_s(), 0, false, line, 3, 1, true, "",
                              false),
              CommitVerdict::hold);
    const auto lines = replay_epoch_record(est, others ? shared : *record);
    EXPECT_EQ(has(lines, "the uplink queue stood (queue-slope plateau), so the line held the sender"), !others)
        << ::testing::PrintToString(lines);
    if (!others) {
      ASSERT_TRUE(est.committed_line(1).set);
      EXPECT_NEAR(est.committed_line(1).value * 8e-6, 50.0, 2.5);
    }
  }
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
