#include <gtest/gtest.h>

#include <cmath>

#include "lineest/sched/auto_burst_sched.h"

namespace lineest {
namespace {

TEST(AutoBurstPeriod, MinutesToSecondsWithFloor) {
  EXPECT_EQ(auto_burst_period_s(240, 60), 14400);
  EXPECT_EQ(auto_burst_period_s(0.5, 60), 60);
  EXPECT_EQ(auto_burst_period_s(0, 60), 0);
  EXPECT_EQ(auto_burst_period_s(std::nan(""), 60), 0);
  EXPECT_EQ(auto_burst_period_s(-3, 60), 0);
}

// Reference times on a manual time line: session start at 100 s, rx every 240
// min, tx every 120 min.
AutoBurstInputs idle_at(double now) {
  AutoBurstInputs in;
  in.now = now;
  in.session_start = 100;
  in.dir[0].period_s = 14400;
  in.dir[1].period_s = 7200;
  return in;
}

TEST(AutoBurstDecide, DeadlineTable) {
  struct Case {
    const char* what;
    AutoBurstInputs in;
    int fire;
    const char* rx_wait;
    const char* tx_wait;
    const char* tx_source;
    double tx_deadline;
  };
  auto with = [](AutoBurstInputs in, auto edit) {
    edit(in);
    return in;
  };
  const Case cases[] = {
      {"nothing due yet", idle_at(7299), 0, "", "", "session start", 7300},
      {"tx due from the session start", idle_at(7300), 2, "", "", "session start", 7300},
      {"a busy second moves the deadline", with(idle_at(7300), [](auto& in) { in.last_busy = 5000; }), 0, "", "", "busy",
       12200},
      {"a measured commit is the newest reference", with(idle_at(20000), [](auto& in) { in.dir[0].last_commit = in.dir[1].last_commit = 12700; }),
       2, "", "", "commit", 19900},
      {"an attempt", with(idle_at(20000), [](auto& in) { in.dir[1].last_press = 15000; in.last_busy = 14000; }), 0, "",
       "", "attempt", 22200},
      {"no reference at all", with(idle_at(7200), [](auto& in) { in.session_start = 0; }), 2, "", "", "session start",
       7200},
      {"metered outranks active", with(idle_at(7400), [](auto& in) { in.metered = true; in.active_name = "deepcal"; }),
       0, "", "metered", "session start", 7300},
      {"another measurement", with(idle_at(7400), [](auto& in) { in.active_name = "startup_cal"; }), 0, "", "active",
       "session start", 7300},
      {"held after a failed attempt", with(idle_at(7400), [](auto& in) { in.dir[1].retry_after = 7460; }), 0, "", "hold",
       "session start", 7300},
      {"the press verdict blocks", with(idle_at(7400), [](auto& in) { in.dir[1].block = "no_te"; }), 0, "", "no_te",
       "session start", 7300},
      {"both due, equal overdue: rx fires",
       with(idle_at(14500), [](auto& in) { in.dir[1].last_press = 7300; }), 1, "", "yield", "attempt", 14500},
      {"both due, tx more overdue", with(idle_at(14600), [](auto& in) { in.dir[1].last_press = 7000; }), 2, "yield", "",
       "attempt", 14200},
      {"rx gate blocks rx, tx fires", with(idle_at(14600), [](auto& in) { in.dir[0].block = "bucket"; }), 2, "bucket",
       "", "session start", 7300},
      {"disabled direction", with(idle_at(99999), [](auto& in) { in.dir[1].period_s = 0; }), 1, "", "", "session start",
       0},
  };
  for (const Case& c : cases) {
    const AutoBurstDecision d = auto_burst_decide(c.in);
    EXPECT_EQ(d.fire, c.fire) << c.what;
    EXPECT_EQ(d.dir[0].wait, c.rx_wait) << c.what;
    EXPECT_EQ(d.dir[1].wait, c.tx_wait) << c.what;
    EXPECT_STREQ(deadline_source_name(static_cast<int>(d.dir[1].source)), c.tx_source) << c.what;
    EXPECT_DOUBLE_EQ(d.dir[1].deadline, c.tx_deadline) << c.what;
  }
}

}  // namespace
}  // namespace lineest
