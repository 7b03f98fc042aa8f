#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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
      // Attempts that ran and gave no value: the period doubles with each.
      {"one attempt without a value waits twice the period",
       with(idle_at(20000), [](auto& in) { in.dir[1].last_press = 7300; in.dir[1].no_value = 1; }), 1, "", "",
       "attempt", 21700},
      {"two without a value wait four periods, due then",
       with(idle_at(36100), [](auto& in) { in.dir[1].last_press = 7300; in.dir[1].no_value = 2; in.dir[0].period_s = 0; }),
       2, "", "", "attempt", 36100},
      {"the third without a value stops the direction, whatever else holds",
       with(idle_at(99999), [](auto& in) {
         in.dir[1].last_press = 7300;
         in.dir[1].no_value = kAutoBurstNoValueStop;
         in.metered = true;
         in.dir[0].period_s = 0;
       }),
       0, "", "no_value", "attempt", 7300 + 8 * 7200.0},
      {"a stopped tx leaves rx its own schedule",
       with(idle_at(14500), [](auto& in) { in.dir[1].no_value = kAutoBurstNoValueStop; }), 1, "", "", "session start",
       100 + 8 * 7200.0},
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

// A line whose bursts never give a value: every attempt that ran and read
// nothing doubles the wait, the third in a row stops the direction, each with
// its trace line; a value ends the back-off (and says so), one without a
// back-off to end says nothing.
TEST(AutoBurstBackoff, AttemptsWithoutAValueBackOffThenStop) {
  struct Case {
    const char* what;
    int direction;
    int no_value;
    bool gave_value;
    int after;
    const char* text;  // a part of the trace line; empty: no line
  };
  const Case cases[] = {
      {"a value, nothing to undo", 1, 0, true, 0, ""},
      {"the first without a value", 1, 0, false, 1, "auto tx burst: no value, 1 in a row - backing off: the next after 240 min"},
      {"the second", 1, 1, false, 2, "auto tx burst: no value, 2 in a row - backing off: the next after 480 min"},
      {"the third stops it", 1, 2, false, 3, "auto tx burst: no value, 3 in a row - stopped: no automatic tx burst on this network"},
      {"a stopped direction stays stopped", 1, 3, false, 3, "3 in a row - stopped"},
      {"rx backs off on its own period", 0, 0, false, 1, "auto rx burst: no value, 1 in a row - backing off: the next after 480 min"},
      {"a value after two without", 1, 2, true, 0, "auto tx burst: a tx value after 2 without - back to every 120 min"},
  };
  for (const Case& c : cases) {
    const double period_s = c.direction == 0 ? 14400 : 7200;
    const AutoBurstAfter a = auto_burst_after_attempt(c.direction, period_s, c.no_value, c.gave_value);
    EXPECT_EQ(a.no_value, c.after) << c.what;
    if (*c.text == '\0') {
      EXPECT_EQ(a.text, "") << c.what;
    } else {
      EXPECT_NE(a.text.find(c.text), std::string::npos) << c.what << ": " << a.text;
    }
  }
  EXPECT_EQ(auto_burst_backoff_cleared_text(1, 7200, 0), "");
}

// A day and more of a quiet line whose tx bursts never give a value, on the
// default period: the scheduler fires at 2 h, 6 h and 14 h after the start and
// never again.
TEST(AutoBurstBackoff, ALineThatNeverGivesAValueGetsThreeBursts) {
  AutoBurstInputs in = idle_at(0);
  in.dir[0].period_s = 0;
  std::vector<double> fired;
  for (double now = 100; now <= 100 + 7 * 86400.0; now += 60) {
    in.now = now;
    const AutoBurstDecision d = auto_burst_decide(in);
    if (d.fire != 2) continue;
    fired.push_back((now - 100) / 3600);
    in.dir[1].last_press = now;
    in.dir[1].no_value = auto_burst_after_attempt(1, in.dir[1].period_s, in.dir[1].no_value, false).no_value;
  }
  EXPECT_EQ(fired, (std::vector<double>{2, 6, 14}));
}

}  // namespace
}  // namespace lineest
