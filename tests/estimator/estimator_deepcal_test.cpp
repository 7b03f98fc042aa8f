// The deep calibration inside the estimator, with the battery replaced by a
// fake: the options it hands over for a click and for a background stage, the
// progress and report path it publishes, the tx ballpark it records from the
// outcome, and its cancel test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineest/base/manual_clock.h"
#include "lineest/deepcal/deepcal.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/store/line_store.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class EstimatorDeepCalTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  DeepCalOptions seen_;
  std::vector<std::pair<int, std::string>> progress_;
  bool cancelled_seen_ = false;
  int result_ = 0;
  DeepCalOutcome answer_;
  int runs_ = 0;

  std::unique_ptr<RealEstimator> make(Config c = {}) {
    EstimatorDeps d;
    d.clock = clock_;
    d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};
    d.run_deepcal = [this](const DeepCalOptions& o, const DeepCalCallbacks& cb, DeepCalOutcome* out) {
      seen_ = o;
      cb.progress(3, "3/15 ttl+dp-rtt");
      cancelled_seen_ = cb.cancelled();
      *out = answer_;
      ++runs_;
      return result_;
    };
    d.is_metered = [] { return false; };
    c.sat_probe_host = "198.18.0.1";
    return std::make_unique<RealEstimator>(c, d);
  }
};

TEST_F(EstimatorDeepCalTest, AClickRunsEveryStageAndPublishesTheReport) {
  Config c;
  c.deep_cal_budget_mb = 50;
  c.deep_cal_budget_mb_given = true;
  answer_.overflow_bps = 1e6;
  answer_.t = clock_->unix_s();
  auto est = make(c);
  est->run_deep_calibration("198.18.0.1", 0, "");
  EXPECT_DOUBLE_EQ(seen_.budget_mb, 50);
  EXPECT_TRUE(seen_.stage_ids.empty());
  EXPECT_EQ(seen_.report_path, dir_.file("deepcal_report.json"));
  EXPECT_EQ(seen_.probe_host, "198.18.0.1");
  EXPECT_EQ(seen_.max_ttl, 5);
  EXPECT_DOUBLE_EQ(seen_.organic_window_s, 90);
  EXPECT_TRUE(seen_.extra.contains("store"));
  EXPECT_TRUE(seen_.extra.contains("nic_offload"));
  // The saturation guard's report: its counters grouped as the report reader expects.
  const nlohmann::json& g = seen_.extra["wave_g"];
  const auto keys = [](const nlohmann::json& o) {
    std::vector<std::string> k;
    for (const auto& [key, value] : o.items()) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(g), (std::vector<std::string>{"case4_reads_bps", "enforcing", "epochs", "gate",
                                                "micro_present_vs_size", "peak_ref_bps"}));
  EXPECT_EQ(keys(g["gate"]), (std::vector<std::string>{"by_both", "by_dprtt", "by_micro_macro", "certified",
                                                        "certified_max_bps", "evals", "held_max_bps",
                                                        "held_no_fingerprint", "held_sub_bucket",
                                                        "out_of_scope_not_a_raise", "out_of_scope_off"}));
  EXPECT_EQ(keys(g["micro_present_vs_size"]), (std::vector<std::string>{"sub_bucket", "super_bucket", "unknown"}));
  EXPECT_EQ(keys(g["epochs"]), (std::vector<std::string>{"bursts_in_bracket", "bursts_sub", "bursts_super",
                                                          "bursts_unknown", "case4", "line_shaped", "macro_only",
                                                          "n", "never_queued", "unresolved"}));
  EXPECT_EQ(g["enforcing"], false);
  EXPECT_TRUE(g["case4_reads_bps"].is_array());
  EXPECT_TRUE(cancelled_seen_) << "an estimator that is not running cancels the battery";
  const Sample s = est->live_sample();
  EXPECT_FALSE(s.deepcal.running);
  EXPECT_EQ(s.deepcal.report, dir_.file("deepcal_report.json"));
  // The overflow ballpark is recorded as a line estimate of the current line.
  LineStore& store = est->line_store();
  const auto& est_samples = store.line_record(store.cur_line).line_est;
  ASSERT_FALSE(est_samples.empty());
  EXPECT_DOUBLE_EQ(est_samples.back().first, 1e6);
}

TEST_F(EstimatorDeepCalTest, ABackgroundStageRunsWithItsPrerequisiteIntoItsOwnReport) {
  auto est = make();
  est->run_deep_calibration("198.18.0.1", 0, "tx_cbs");
  EXPECT_EQ(seen_.stage_ids, (std::vector<std::string>{"dprtt", "tx_cbs"}));
  EXPECT_EQ(seen_.reason, "auto (no click; background_cal)");
  EXPECT_EQ(seen_.report_path, dir_.file("deepcal_background.json"));
  EXPECT_DOUBLE_EQ(seen_.budget_mb, 300);
}

TEST_F(EstimatorDeepCalTest, AnAbortedRunPublishesNoReport) {
  result_ = 1;
  answer_.ktrain_bps = 5e5;
  answer_.regime_for = "fast";  // a fast k-train ballpark is not recorded
  auto est = make();
  est->run_deep_calibration("198.18.0.1", 0, "");
  const Sample s = est->live_sample();
  EXPECT_FALSE(s.deepcal.running);
  EXPECT_TRUE(s.deepcal.report.empty());
  LineStore& store = est->line_store();
  EXPECT_TRUE(store.line_record(store.cur_line).ballpark.empty());
}

// A line whose tx_cbs never reaches a verdict, watched a day in minutes.
class BackgroundTriesTest : public EstimatorDeepCalTest {
 protected:
  static constexpr const char* kNic = "aa:bb:cc:00:00:07";
  std::unique_ptr<RealEstimator> est_;

  void SetUp() override {
    answer_.stage_statuses = {{"dprtt", "ok"}, {"tx_cbs", "failed"}};
    // Two networks of one adapter, each with its router's queue on record.
    LineStore store = LineStore::load(line_store_path());
    for (const char* line : {"11:22:33:44:55:66", "11:22:33:44:55:99"}) {
      store.select(kNic, line);
      RouterFifo& fifo = store.line_record(line).router_fifo;
      fifo.q_bytes = 125000;
      fifo.method = "burst_tail";
      fifo.t = clock_->unix_s();
    }
    ASSERT_EQ(store.save(), StoreSaveResult::written);
    est_ = make();
    est_->router_fifo_state().te_ok = true;
  }
  void on_network(const char* line) {
    est_->line_store() = LineStore::load(line_store_path());
    est_->line_store().select(kNic, line);
  }
  // The minutes of the next `minutes` at which a background stage ran.
  std::vector<int> tries(int minutes) {
    std::vector<int> at;
    for (int m = 0; m < minutes; ++m) {
      if (est_->run_background_calibration("198.18.0.1")) at.push_back(m);
      clock_->advance_s(60);
    }
    return at;
  }
};

// Each try without a verdict doubles the wait before the next (30, then 60
// minutes), and the third in a row stops the stage on that network: three
// tries a day, not one every 15 minutes. Another network has its own three;
// a return to the stopped one is no new network; a click of Deep Calibration
// lets the stage try again.
TEST_F(BackgroundTriesTest, AStageWithoutAVerdictIsTriedThreeTimesOnANetwork) {
  on_network("11:22:33:44:55:66");
  EXPECT_EQ(tries(24 * 60), (std::vector<int>{5, 35, 95})) << "300 s after the first decision, then 30 and 60 min";
  EXPECT_EQ(runs_, 3);
  on_network("11:22:33:44:55:99");
  EXPECT_EQ(tries(3 * 60), (std::vector<int>{0, 30, 90})) << "another network: its own tries";
  on_network("11:22:33:44:55:66");
  EXPECT_EQ(tries(24 * 60), std::vector<int>{}) << "back on the stopped network";
  est_->run_deep_calibration("198.18.0.1", 0, "");  // the user's click
  EXPECT_EQ(tries(3 * 60), (std::vector<int>{0, 30, 90}));
  EXPECT_EQ(tries(24 * 60), std::vector<int>{});
}

}  // namespace
}  // namespace lineest
