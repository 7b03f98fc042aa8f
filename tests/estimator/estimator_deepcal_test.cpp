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

  std::unique_ptr<RealEstimator> make(Config c = {}) {
    EstimatorDeps d;
    d.clock = clock_;
    d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};
    d.run_deepcal = [this](const DeepCalOptions& o, const DeepCalCallbacks& cb, DeepCalOutcome* out) {
      seen_ = o;
      cb.progress(3, "3/15 ttl+dp-rtt");
      cancelled_seen_ = cb.cancelled();
      *out = answer_;
      return result_;
    };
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

}  // namespace
}  // namespace lineest
