/*
 * Drives a RealEstimator by hand, with no measurement loop started, to pin down how it arbitrates
 * active measurements, records button presses and reports a missing default route. Each test
 * builds its estimator through make(), calls it directly and reads the outcome back from
 * live_sample(), the press log or the trace. The estimator and the test share one ManualClock, so
 * time moves when a test advances it and stamps can be compared for equality. An active
 * measurement blocks further ones and presses until end_active_measurement() is called.
 */
#include <gtest/gtest.h>

#include "lineest/base/manual_clock.h"
#include "lineest/estimator/real_estimator.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class EstimatorPressTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay declared after dir_: members initialise in declaration order, and this initialiser
  // reads dir_'s path.
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<RealEstimator> make() {
    EstimatorDeps d;
    d.clock = clock_;
    d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};
    Config c;
    c.sat_probe_host = "198.18.0.1";
    return std::make_unique<RealEstimator>(c, d);
  }
};

TEST_F(EstimatorPressTest, OneActiveMeasurementAtATimeAndItsEndIsStamped) {
  auto est = make();
  ASSERT_TRUE(est->begin_active_measurement("tx_burst"));
  EXPECT_FALSE(est->begin_active_measurement("rx_timer"));
  Sample s = est->live_sample();
  EXPECT_EQ(s.active_meas, "tx_burst");
  EXPECT_FALSE(s.rx_burst_avail);
  EXPECT_EQ(s.rx_burst_block, "active");
  EXPECT_EQ(s.tx_burst_block, "active");
  clock_->advance_s(5.0);
  // Read before the call, since the manual clock stands still until advanced and the stamp must
  // equal this value.
  const double end = clock_->steady_s();
  est->end_active_measurement(true);
  EXPECT_DOUBLE_EQ(est->last_active_end(), end);
  s = est->live_sample();
  EXPECT_EQ(s.active_meas, "");
  EXPECT_EQ(s.rx_burst_block, "calibration");  // the rx gate has not run
  EXPECT_EQ(s.tx_burst_block, "no_te");
  EXPECT_TRUE(est->begin_active_measurement("rx_timer"));
  est->end_active_measurement(false);
  EXPECT_DOUBLE_EQ(est->last_active_end(), end);  // no stamp: the last end stands
}

TEST_F(EstimatorPressTest, RefusedPressesFoldIntoOneRecordWithTheirReason) {
  auto est = make();
  est->pressTxBurst();  // before any verdict was published: the initial token
  ASSERT_TRUE(est->begin_active_measurement("rx_burst"));
  est->pressTxBurst();
  est->pressTxBurst();
  const auto recs = est->press_log().snapshot();
  // Three presses give two records: the reason changed from "calibration" to "active" after the
  // first, and the last two share theirs, so they fold into one with n = 2.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].why, "calibration");
  EXPECT_EQ(recs[1].out, "refused");
  EXPECT_EQ(recs[1].why, "active");
  EXPECT_EQ(recs[1].by, "button");
  EXPECT_EQ(recs[1].dir, "tx");
  EXPECT_EQ(recs[1].n, 2);
  EXPECT_TRUE(recs[1].has_after);
  // A refused press leaves no request behind for direction 1, the upload.
  EXPECT_FALSE(est->take_press_request(1));
}

TEST_F(EstimatorPressTest, AButtonPressEndsWithItsResultInTheSample) {
  auto est = make();
  EXPECT_TRUE(est->live_sample().press.dir.empty()) << "no press yet";
  ASSERT_TRUE(est->begin_active_measurement("deepcal"));
  clock_->advance_s(3.0);
  est->pressRxBurst();
  Sample s = est->live_sample();
  EXPECT_EQ(s.press.dir, "rx");
  EXPECT_EQ(s.press.out, "refused");
  EXPECT_EQ(s.press.why, "active");
  EXPECT_EQ(s.press.act, "");
  EXPECT_EQ(s.press.t_ms, clock_->unix_ms());
  // An automatic burst's record leaves the last press's result standing; a button's replaces it.
  PressRecord timer = est->new_press_record(1, "timer");
  est->log_press(timer, "no_reading", "");
  EXPECT_EQ(est->live_sample().press.dir, "rx");
  PressRecord button = est->new_press_record(1, "button");
  button.value_kbit = 8010.5;
  button.act = "hold";
  // The clock moves between creating the record and logging it, so the t_ms check below shows that
  // the sample carries the time of logging.
  clock_->advance_s(2.5);
  est->log_press(button, "committed", "");
  s = est->live_sample();
  EXPECT_EQ(s.press.dir, "tx");
  EXPECT_EQ(s.press.out, "committed");
  EXPECT_EQ(s.press.act, "hold");
  EXPECT_DOUBLE_EQ(s.press.kbit, 8010.5);
  EXPECT_DOUBLE_EQ(s.press.line_kbit, 0.0) << "no line committed in this test";
  EXPECT_EQ(s.press.t_ms, clock_->unix_ms());
}

TEST_F(EstimatorPressTest, NoDefaultRouteIsNoNetworkInTheSampleAndTheTrace) {
  auto est = make();
  EXPECT_FALSE(est->live_sample().no_network);
  est->note_network_presence(LineIdentity{});  // no default route
  EXPECT_TRUE(est->live_sample().no_network);
  est->note_network_presence(LineIdentity{});  // said once
  LineIdentity back;
  back.gateway_ip = "192.168.1.1";
  back.ifindex = 2;
  est->note_network_presence(back);
  EXPECT_FALSE(est->live_sample().no_network);
  std::string trace;
  for (const std::string& line : est->readTrace(50)) trace += line + "\n";
  // Equal first and last positions mean at most one occurrence. Both are npos when the text is
  // absent, so the next check is needed to prove it was traced at all.
  EXPECT_EQ(trace.find("no network: no default route"), trace.rfind("no network: no default route")) << trace;
  EXPECT_NE(trace.find("no network: no default route"), std::string::npos) << trace;
  EXPECT_NE(trace.find("network back: default route via 192.168.1.1"), std::string::npos) << trace;
}

}  // namespace
}  // namespace lineest
