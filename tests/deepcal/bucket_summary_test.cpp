// The bucket summary of a calibration run: which keys appear, the drain times and
// the upload architecture.
#include "lineest/deepcal/bucket_summary.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(BucketSummary, EmptyRecord) {
  EXPECT_EQ(deepcal_summary_json({}, {}, {}).dump(),
            R"({"have":{"fifo":false,"rx":false,"tx":false},"tx_architecture":"unknown"})");
}

TEST(BucketSummary, Architecture) {
  TxCbs tx;
  tx.method = "timeline";
  tx.cbs_bytes = 25000;
  tx.drain_bps = 12.5e6;  // 2 ms of bucket
  tx.regime = "shaper-delay";
  RouterFifo fifo;
  fifo.method = "knee";
  fifo.q_bytes = 212500;  // 17 ms at the drain rate
  nlohmann::json s = deepcal_summary_json({}, tx, fifo);
  EXPECT_EQ(s["tx_architecture"], "shaper");
  EXPECT_DOUBLE_EQ(s["tx_knee_ms"].get<double>(), 2);
  EXPECT_DOUBLE_EQ(s["fifo_ms"].get<double>(), 17);

  fifo.q_bytes = 25000;  // FIFO time equal to the knee time
  EXPECT_EQ(deepcal_summary_json({}, tx, fifo)["tx_architecture"], "unknown");

  tx.regime = "policer-loss";
  EXPECT_EQ(deepcal_summary_json({}, tx, fifo)["tx_architecture"], "policer");

  // A knee without a drain rate: keys written, tx absent; the FIFO keeps its own time.
  tx.drain_bps = 0;
  fifo.q_delay_ms = 9;
  s = deepcal_summary_json({}, tx, fifo);
  EXPECT_TRUE(s.contains("tx_knee_b"));
  EXPECT_FALSE(s["have"]["tx"].get<bool>());
  EXPECT_EQ(s["fifo_ms"], 9.0);
  EXPECT_EQ(s["tx_architecture"], "unknown");
  EXPECT_FALSE(s.contains("ms_ratio"));
}

TEST(BucketSummary, Ratios) {
  BurstPass bp;
  bp.knee_b = 60000;
  bp.cir_bps = 6e6;  // 10 ms
  TxCbs tx;
  tx.method = "knee_fit";
  tx.cbs_bytes = 30000;
  tx.drain_bps = 6e6;  // 5 ms
  const nlohmann::json s = deepcal_summary_json(bp, tx, {});
  EXPECT_DOUBLE_EQ(s["ms_ratio"].get<double>(), 2);
  EXPECT_DOUBLE_EQ(s["byte_ratio"].get<double>(), 2);
  EXPECT_TRUE(s["have"]["rx"].get<bool>());
}

}  // namespace
}  // namespace lineest
