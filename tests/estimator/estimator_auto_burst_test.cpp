// The automatic-burst timer of the estimator on a manual clock: which
// reference times move a direction's deadline, as seen in its "waiting:" lines
// (on a fresh estimator both buttons are blocked, so a due direction waits).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lineest/base/manual_clock.h"
#include "lineest/estimator/real_estimator.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr const char* kRxWaits = "auto rx burst due, waiting: calibration";
constexpr const char* kTxWaits = "auto tx burst due, waiting: no_te";

class EstimatorAutoBurstTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<RealEstimator> est_;
  LineRecord line_;
  double prev_s_ = 0;
  double last_fire_s_ = 0;

  void SetUp() override {
    EstimatorDeps d;
    d.clock = clock_;
    d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};
    Config c;
    c.sat_probe_host = "198.18.0.1";
    c.auto_rx_burst_min = 1;
    c.auto_rx_burst_min_given = true;
    c.auto_tx_burst_min = 1;
    c.auto_tx_burst_min_given = true;
    est_ = std::make_unique<RealEstimator>(c, d);
    clock_->advance_s(1000);
    prev_s_ = clock_->steady_s();
  }
  // One quiet pass of the main loop, `after_s` seconds after the previous one.
  void tick(double after_s) {
    clock_->advance_s(after_s);
    const double now = clock_->steady_s();
    est_->tick_auto_burst_timer("", 0, false, 3600, line_, 0, prev_s_, now, false, last_fire_s_);
    prev_s_ = now;
  }
  int count(const std::string& text) {
    std::ifstream f(dir_.path() + "/trace.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string trace = ss.str();
    int n = 0;
    for (auto at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
    return n;
  }
};

// A measured commit of the line decisions restarts its direction's period,
// whichever path committed it; the other direction keeps its own deadline.
TEST_F(EstimatorAutoBurstTest, AMeasuredCommitRestartsItsDirectionsPeriod) {
  tick(1);  // session start
  tick(29);
  est_->mark_measured_commit(0);  // an rx line measured 30 s after the start
  tick(32);                       // 61 s: tx due, rx not (its deadline is 90 s)
  EXPECT_EQ(count(kTxWaits), 1);
  EXPECT_EQ(count(kRxWaits), 0);
  tick(30);  // 91 s
  EXPECT_EQ(count(kRxWaits), 1);
  EXPECT_EQ(count(kTxWaits), 1) << "a wait is traced once";
}

// Another burst holds a waiting direction for 60 s; when the hold ends the
// direction still waits for the same reason, which is not traced again.
TEST_F(EstimatorAutoBurstTest, AWaitIsTracedOnceAcrossTheHoldsOfOtherBursts) {
  tick(1);
  tick(60);
  ASSERT_EQ(count(kRxWaits), 1);
  for (int burst = 0; burst < 3; ++burst) {
    last_fire_s_ = clock_->steady_s();  // a press or the other direction's burst just ran
    tick(1);                            // held
    tick(61);                           // the hold is over: still due, still blocked
  }
  EXPECT_EQ(count(kRxWaits), 1);
  EXPECT_EQ(count(kTxWaits), 1);
}

// A history reset forgets the commits made before it: the period counts from
// the loop's first tick after the reset, not from a commit of the line that
// was cleared (due at 60 s after it) nor from the session's start.
TEST_F(EstimatorAutoBurstTest, AResetForgetsEarlierCommits) {
  tick(1);
  tick(50);
  est_->mark_measured_commit(0);
  est_->reset_auto_burst_timers();
  tick(11);  // the first tick after the reset
  tick(50);  // 61 s after the commit
  EXPECT_EQ(count(kRxWaits), 0);
  tick(10);  // 60 s after that first tick
  EXPECT_EQ(count(kRxWaits), 1);
}

// The start-up run again (the interface or the line changed, a deep
// calibration finished) in a session older than the period: no burst is due
// at once; the period counts from the loop's return.
TEST_F(EstimatorAutoBurstTest, AStartUpRunAgainMakesNoBurstDueAtOnce) {
  tick(1);
  tick(600);
  ASSERT_EQ(count(kRxWaits), 1);
  est_->startup_reset_for_rerun();
  tick(1);
  EXPECT_EQ(count(kRxWaits), 1) << "not due at once";
  tick(59);
  EXPECT_EQ(count(kRxWaits), 1);
  tick(1);
  EXPECT_EQ(count(kRxWaits), 2) << "a period after the loop came back";
  EXPECT_EQ(count(kTxWaits), 2);
}

// A busy pass only moves the busy time: nothing is traced while busy, and the
// period then counts from that second.
TEST_F(EstimatorAutoBurstTest, ABusySecondMovesBothDeadlines) {
  tick(1);
  clock_->advance_s(30);
  const double now = clock_->steady_s();
  est_->tick_auto_burst_timer("", 0, false, 3600, line_, 10e6, prev_s_, now, true, last_fire_s_);
  prev_s_ = now;
  tick(31);  // 61 s after the start, 31 s after the busy second
  EXPECT_EQ(count(kRxWaits) + count(kTxWaits), 0);
  tick(30);
  EXPECT_EQ(count(kRxWaits), 1);
  EXPECT_EQ(count(kTxWaits), 1);
}

}  // namespace
}  // namespace lineest
