// The press dispatcher and the tx re-measure on a manual clock, on an estimator
// that is not started: what a re-measure request turns into (trace lines, press
// records, the last burst time), where the request waits and where it is refused.
// Nothing here reaches a socket: the rx bursts stop at their gate, and the one
// re-measure that runs searches on an interface index the search refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lineest/base/manual_clock.h"
#include "lineest/estimator/real_estimator.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr int kRx = 0;
constexpr int kTx = 1;

class PressDispatchTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<RealEstimator> est_;
  LineRecord line_;
  double last_burst_s_ = 0;

  void SetUp() override {
    EstimatorDeps d;
    d.meter_watches = true;  // a router that counts the line's bytes
    d.clock = clock_;
    d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};
    d.read_counters = [](int) {
      IfCounters c;
      c.ok = true;
      return c;
    };
    Config c;
    c.sat_probe_host = "198.18.0.1";
    // No fingerprint probe: an rx burst cannot time the counter clock it lacks,
    // so it stops at its gate.
    c.no_nic_fingerprint = true;
    est_ = std::make_unique<RealEstimator>(c, d);
    clock_->advance_s(1000);
    // Both lines committed at line grade: a low cluster can ask for a re-measure.
    const double now = clock_->unix_s();
    for (int dir : {kRx, kTx}) {
      (void)est_->commit_line(dir, 50e6, 1.0, CommitSource::measured, now, 3600, false, line_, 3, -1, true, "test",
                              false);
    }
  }
  void request_remeasure(int direction) {
    ASSERT_TRUE(est_->check_low_cluster(direction, 5e6, "test", nullptr)) << "no re-measure request";
  }
  RealEstimator::DispatchResult dispatch() {
    return est_->run_pressed_bursts("198.18.0.1", 2, false, 3600, line_, last_burst_s_);
  }
  bool traced(const std::string& text) {
    const auto lines = est_->readTrace(500);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  PressRecord last_record() {
    const auto recs = est_->press_log().snapshot();
    return recs.empty() ? PressRecord{} : recs.back();
  }
};

TEST_F(PressDispatchTest, NothingPendingIsNotHandled) {
  const auto r = dispatch();
  EXPECT_FALSE(r.handled);
  EXPECT_FALSE(r.tx_remeasure);
  EXPECT_TRUE(est_->press_log().snapshot().empty());
}

TEST_F(PressDispatchTest, RxRemeasureIsRefusedWhileAnotherMeasurementRuns) {
  request_remeasure(kRx);
  ASSERT_TRUE(est_->begin_active_measurement("tx_burst"));
  const auto r = dispatch();
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.tx_remeasure);
  EXPECT_TRUE(traced("rx re-measure (cross-check) skipped: press blocked (active)"));
  const PressRecord rec = last_record();
  EXPECT_EQ(rec.dir, "rx");
  EXPECT_EQ(rec.by, "remeasure");
  EXPECT_EQ(rec.out, "refused");
  EXPECT_EQ(rec.why, "active");
  EXPECT_EQ(est_->active_measurement_name(), "tx_burst") << "the running measurement keeps its name";
  EXPECT_DOUBLE_EQ(last_burst_s_, 0);
  // The request was taken: the next pass has nothing to do.
  EXPECT_FALSE(dispatch().handled);
}

TEST_F(PressDispatchTest, RxRemeasureIgnoresTheRxGateTokenAndPressesTheBurst) {
  // The rx gate reads "calibration" (no counter clock, no burst pass measured): a press would be
  // refused, the re-measure goes on to the burst, whose own gate then decides.
  est_->update_rx_burst_button();
  ASSERT_EQ(est_->live_sample().rx_burst_block, "calibration");
  request_remeasure(kRx);
  const double end_before = est_->last_active_end();
  const auto r = dispatch();
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(traced("rx re-measure (cross-check): pressing rx burst (automatic)"));
  EXPECT_TRUE(traced("rx burst skipped: gate blocks (calibration)"));
  EXPECT_FALSE(traced("press blocked"));
  const PressRecord rec = last_record();
  EXPECT_EQ(rec.by, "remeasure");
  EXPECT_EQ(rec.out, "refused");
  EXPECT_EQ(rec.why, "calibration");
  // The burst did not run: no last burst time, no end stamp, the name released.
  EXPECT_DOUBLE_EQ(last_burst_s_, 0);
  EXPECT_DOUBLE_EQ(est_->last_active_end(), end_before);
  EXPECT_EQ(est_->active_measurement_name(), "");
}

TEST_F(PressDispatchTest, TxRemeasureRequestIsHandedBackToTheLoop) {
  request_remeasure(kTx);
  const auto r = dispatch();
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.tx_remeasure);
  EXPECT_TRUE(est_->press_log().snapshot().empty()) << "the dispatcher itself runs nothing for it";
  EXPECT_FALSE(dispatch().tx_remeasure) << "taken once";
}

TEST_F(PressDispatchTest, TxRemeasureWithinSixtySecondsOfTheLastBurstIsRefused) {
  last_burst_s_ = clock_->steady_s() - 30;
  const double before = last_burst_s_;
  est_->tx_remeasure("198.18.0.1", 2, false, 3600, line_, last_burst_s_);
  EXPECT_TRUE(traced("tx re-measure skipped: active-duty budget"));
  const PressRecord rec = last_record();
  EXPECT_EQ(rec.dir, "tx");
  EXPECT_EQ(rec.by, "remeasure");
  EXPECT_EQ(rec.out, "refused");
  EXPECT_EQ(rec.why, "duty");
  EXPECT_DOUBLE_EQ(last_burst_s_, before) << "a refusal keeps no state";
  EXPECT_EQ(est_->active_measurement_name(), "");
  EXPECT_FALSE(traced("band search"));
}

TEST_F(PressDispatchTest, TxRemeasureThatFindsNothingStillHoldsTheNextBurst) {
  last_burst_s_ = clock_->steady_s() - 61;
  const double line_before = est_->committed_line(kTx).value;
  // Index -1: the band search returns empty before its first probe.
  est_->tx_remeasure("198.18.0.1", -1, false, 3600, line_, last_burst_s_);
  EXPECT_TRUE(traced("tx re-measure (cross-check): no clean measurement"));
  const PressRecord rec = last_record();
  EXPECT_EQ(rec.dir, "tx");
  EXPECT_EQ(rec.by, "remeasure");
  EXPECT_EQ(rec.out, "no_reading");
  EXPECT_EQ(rec.why, "");
  const double now = clock_->steady_s();
  EXPECT_DOUBLE_EQ(last_burst_s_, now) << "the next automatic burst waits its hold";
  EXPECT_DOUBLE_EQ(est_->last_active_end(), now);
  EXPECT_EQ(est_->active_measurement_name(), "");
  EXPECT_DOUBLE_EQ(est_->committed_line(kTx).value, line_before);
}

}  // namespace
}  // namespace lineest
