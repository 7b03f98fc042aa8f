// The onset idle gate's batch period: which stored period wins, and the source
// and SHUT lines appear once per change.
#include <gtest/gtest.h>

#include <regex>

#include "lineest/decisions/commit.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/os/clock.h"

namespace lineest {
namespace {

constexpr double kDayS = 86'400.0;

// set() writes all five fields, so a row leaves nothing behind for the next. A period of 0 means
// that source has no measurement.
struct Sources {
  double fp_us = 0;
  std::string law_source;  // "passive" or an active source
  double cadence_us = 0;
  double cal_age_days = 1;
  double grid_us = 0;
};

// GoogleTest builds a new fixture for each test, so the estimator's memory of what it last logged
// starts fresh. Within one test est persists, which the once-per-change checks rely on.
class OnsetGate : public ::testing::Test {
 protected:
  void SetUp() override { est.clearTrace(); }
  void set(const Sources& s) {
    NicRecord& nic = est.line_store().nic_record(est.line_store().cur_nic);
    nic.nic_fp.onset_res_us = s.fp_us;
    nic.nic_fp.law_source = s.law_source;
    // Kept different from cadence_mod_us on purpose: 800 stores a minimum of 400, so a result of
    // 800 shows which field the gate uses.
    nic.poll_cal.cadence_min_us = s.cadence_us > 0 ? s.cadence_us / 2 : 0;
    nic.poll_cal.cadence_mod_us = s.cadence_us;
    // Backdated from the current clock, so the row's age holds whenever the test runs.
    nic.poll_cal.t = unix_time_s() - s.cal_age_days * kDayS;
    est.epoch_state().regime_rx.grid_us = s.grid_us;
  }
  std::vector<std::string> lines() {
    // The clock stamp changes from run to run; with it stripped, whole lines can be compared for
    // equality.
    static const std::regex kStamp(R"(^\[\d\d:\d\d:\d\d\] )");
    std::vector<std::string> out;
    for (const auto& l : est.readTrace(100)) {
      if (l.find("onset idle-gate") != std::string::npos) out.push_back(std::regex_replace(l, kStamp, ""));
    }
    return out;
  }
  RealEstimator est{Config{}};
};

TEST_F(OnsetGate, SourceChoice) {
  struct Row {
    const char* why;
    Sources s;
    bool tx;
    double period_us;
    int source;
  };
  // Source codes: 0 none, 1 active fingerprint, 2 poll cadence, 3 grid, 4 passive fingerprint. An
  // active 700 beats a larger 1000, while passive periods compete by size, so a passive 2000 beats
  // both 1000 and 800.
  const Row rows[] = {
      {"active fingerprint wins", {700, "active", 800, 1, 1000}, false, 700, 1},
      {"largest plausible passive", {0, "", 800, 1, 1000}, false, 1000, 3},
      {"tie goes to the cadence", {0, "", 1000, 1, 1000}, false, 1000, 2},
      {"passive law", {2000, "passive", 800, 1, 1000}, false, 2000, 4},
      {"implausible grid alone", {0, "", 0, 1, 12000}, false, 0, 0},
      {"tx ignores the grid", {0, "", 800, 1, 1000}, true, 800, 2},
      {"tx: nothing but the grid", {0, "", 0, 1, 1000}, true, 0, 0},
      {"cadence of 31 days ago", {0, "", 800, 31, 0}, false, 0, 0},
  };
  for (const Row& r : rows) {
    set(r.s);
    const LineSource got = est.passive_batch_period(r.tx);
    EXPECT_DOUBLE_EQ(got.value, r.period_us) << r.why;
    EXPECT_EQ(got.source, r.source) << r.why;
  }
}

TEST_F(OnsetGate, SourceLineOncePerChangeActiveSilent) {
  set({0, "", 800, 1, 1000});
  EXPECT_DOUBLE_EQ(est.onset_idle_gate_period(false), 1000);
  EXPECT_DOUBLE_EQ(est.onset_idle_gate_period(false), 1000);
  set({700, "active", 800, 1, 1000});
  EXPECT_DOUBLE_EQ(est.onset_idle_gate_period(false), 700);
  set({0, "", 800, 1, 1000});
  est.onset_idle_gate_period(false);
  const std::string line =
      "rx onset idle-gate: no active fingerprint -> passive batch period ~1000 us (source: counter-regime grid)";
  // Four calls give two lines: the repeat at 1000 and the active 700 add none, but falling back
  // from active to passive counts as a change.
  EXPECT_EQ(lines(), (std::vector<std::string>{line, line}));
}

TEST_F(OnsetGate, ShutLineOnceUntilASourceReturns) {
  set({0, "", 0, 1, 12000});
  EXPECT_DOUBLE_EQ(est.onset_idle_gate_period(false), 0);
  EXPECT_DOUBLE_EQ(est.onset_idle_gate_period(false), 0);
  EXPECT_DOUBLE_EQ(est.onset_idle_gate_period(true), 0);  // tx: no grid, every period 0, no line
  const std::string shut =
      "rx onset idle-gate SHUT: no active fingerprint and every passive batch period is implausible "
      "(largest 12000 us > 10000 us max) -> onsets stay diagnostic and cannot commit";
  EXPECT_EQ(lines(), (std::vector<std::string>{shut}));
  set({0, "", 800, 1, 12000});
  est.onset_idle_gate_period(false);
  set({0, "", 0, 1, 12000});
  est.onset_idle_gate_period(false);
  // SHUT, the source line for the 800 us cadence, then SHUT again. The grid stays at 12000
  // throughout, so the cadence alone reopens the gate.
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines().back(), shut);
}

}  // namespace
}  // namespace lineest
