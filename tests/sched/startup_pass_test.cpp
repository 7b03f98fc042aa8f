// The start-up pass's order, progress and stop handling over recording fakes;
// the deferral back-off; the counter-poll-only mode on a fake clock; the
// connection cost's mapping and re-check rule.
#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

#include "lineest/sched/network_cost.h"
#include "lineest/sched/startup_pass.h"

namespace lineest {
namespace {

// Records each step by name; progress as "p<step>" ("p-" when cleared).
class RecordingSteps : public StartupSteps {
 public:
  std::vector<std::string> calls;
  // Compared in add() with the bare step name, so only steps that go through add() can trigger a
  // stop, and a progress entry such as "p2/5" cannot.
  std::string stop_after;  // the running flag clears after this step
  int reruns_wanted = 0;   // the main loop asks for this many re-runs
  bool stopped = false;

  bool running() override { return !stopped; }
  // Written straight to the same list as the steps, so one comparison of calls checks both the
  // step order and where each progress update falls between them.
  void publish_progress(const StartupProgress& p) override {
    calls.push_back(p.running ? "p" + std::to_string(p.step) + "/" + std::to_string(p.steps) : "p-");
  }
  void begin_pass() override { add("begin"); }
  std::string path_flags() override {
    add("path");
    return "198.51.100.9";
  }
  void saturation_gate(const std::string& h) override { add("gate", h); }
  void te_setup(const std::string& h) override { add("te", h); }
  void min_rtt(const std::string& h) override { add("minrtt", h); }
  void nic_law(const std::string& h) override { add("niclaw", h); }
  void nic_calibration(const std::string& h) override { add("niccal", h); }
  void tx_sweep(const std::string& h) override { add("sweep", h); }
  void end_calibration() override { add("end"); }
  void start_monitor(const std::string& h) override { add("monitor", h); }
  // Returns true once for each re-run still wanted and counts down, so run_startup_passes() ends:
  // with reruns_wanted = 1 the first loop asks for another pass and the second does not.
  bool main_loop(const std::string& h) override {
    add("loop", h);
    if (reruns_wanted > 0) {
      --reruns_wanted;
      return true;
    }
    return false;
  }
  void stop_monitor() override { add("monitor-stop"); }
  void reset_for_rerun() override { add("reset"); }

 private:
  // The default host lets steps that take no host pass the check; the others must hand on exactly
  // what path_flags() returned. The stop flag is set after the name is recorded, so the step that
  // stops the pass still shows up in calls.
  void add(const std::string& name, const std::string& host = "198.51.100.9") {
    EXPECT_EQ(host, "198.51.100.9") << name << " got another probe host";
    calls.push_back(name);
    if (name == stop_after) stopped = true;
  }
};

// The law and the calibration of the NIC share step 3, which is why seven measuring and closing
// calls fit into five published steps. "p-" must come before "monitor": the progress is cleared
// before the main loop takes over.
const std::vector<std::string> kFullPass = {"begin", "p0/5",   "path",  "p1/5", "te",    "p2/5",
                                            "minrtt", "p3/5",  "niclaw", "niccal", "p4/5", "sweep",
                                            "end",   "p-",     "monitor", "loop",  "monitor-stop"};

TEST(StartupPass, StepsRunInOrderWithFivePublishedStepsAndTheMonitorAroundTheLoop) {
  RecordingSteps s;
  EXPECT_EQ(run_startup_pass(s, {}), PassEnd::done);
  EXPECT_EQ(s.calls, kFullPass);
}

TEST(StartupPass, TheGateOptionAddsTheGateBeforeStepOne) {
  RecordingSteps s;
  PassOptions o;
  o.saturation_gate = true;
  run_startup_pass(s, o);
  // Must be an ASSERT: the iterator range below reads five entries and would run past the end of a
  // shorter list.
  ASSERT_GE(s.calls.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(s.calls.begin(), s.calls.begin() + 5),
            (std::vector<std::string>{"begin", "p0/5", "path", "gate", "p1/5"}));
}

TEST(StartupPass, AStopEndsThePassWithoutFurtherStepsOrTheMainLoop) {
  // last_call is the final entry expected in the list. For the early steps it is the step itself,
  // so not even a further progress update may follow; for the sweep, "end" and the clearing "p-"
  // still come after it.
  struct Case {
    const char* stop_after;
    const char* last_call;
  };
  // A stop during the gate or the sweep never reaches the main loop; the sweep
  // still ends the calibration so the progress is cleared.
  for (const Case& c : {Case{"path", "path"}, Case{"te", "te"}, Case{"minrtt", "minrtt"}, Case{"niccal", "niccal"},
                        Case{"sweep", "p-"}}) {
    RecordingSteps s;
    s.stop_after = c.stop_after;
    EXPECT_EQ(run_startup_pass(s, {}), PassEnd::stopped) << c.stop_after;
    EXPECT_EQ(s.calls.back(), c.last_call) << c.stop_after;
    for (const std::string& call : s.calls) EXPECT_NE(call, "loop") << c.stop_after;
  }
}

TEST(StartupPass, AReRunRequestRunsTheWholePassAgainAfterTheReset) {
  RecordingSteps s;
  s.reruns_wanted = 1;
  run_startup_passes(s, {});
  std::vector<std::string> two = kFullPass;
  // The reset stands between the two passes only; none follows the last pass.
  two.push_back("reset");
  two.insert(two.end(), kFullPass.begin(), kFullPass.end());
  EXPECT_EQ(s.calls, two);
}

TEST(StartupDeferralTest, BackOffDoublesFromTheCooldownUpToTheCap) {
  struct Case {
    const char* name;
    double base_s, cap_s;
    std::vector<double> waits_s;
  };
  // Each wait is base x 2^n, with n counting deferrals from 1, cut at the cap: 3 s gives 6, 12,
  // ... 192, and the next, 384, becomes 300.
  const Case cases[] = {
      {"defaults", 3.0, 300.0, {6, 12, 24, 48, 96, 192, 300, 300}},
      {"cooldown 0 is 1 s", 0.0, 300.0, {2, 4, 8, 16}},
      {"cap 0 is 300 s", 3.0, 0.0, {6, 12, 24, 48, 96, 192, 300}},
  };
  for (const Case& c : cases) {
    StartupDeferral d;
    double now = 1000;
    for (double want : c.waits_s) {
      d.defer_armed = false;  // each retry of the main loop starts a new episode
      (void)defer_startup(d, now, c.base_s, c.cap_s);
      EXPECT_DOUBLE_EQ(d.retry_at - now, want) << c.name << " deferral " << d.defer_count;
      // The retry time itself counts as due; a millisecond earlier does not.
      EXPECT_FALSE(startup_retry_due(d, d.retry_at - 0.001)) << c.name;
      EXPECT_TRUE(startup_retry_due(d, d.retry_at)) << c.name;
      now = d.retry_at;
    }
  }
}

TEST(StartupDeferralTest, OneEpisodeKeepsItsRetryTimeAndOneTraceLineUntilAQuietCheck) {
  StartupDeferral d;
  EXPECT_TRUE(defer_startup(d, 100, 3, 300));
  const double first = d.retry_at;
  EXPECT_FALSE(defer_startup(d, 105, 3, 300)) << "a second deferral in the episode writes nothing";
  EXPECT_EQ(d.retry_at, first);
  EXPECT_TRUE(d.startup_deferred);
  // Retried while still busy: a new episode, the next exponent, no new line.
  d.defer_armed = false;
  EXPECT_FALSE(defer_startup(d, 106, 3, 300));
  // The second deferral waits 3 x 2^2 = 12 s, counted from the new call at 106 and not from the
  // first deferral at 100.
  EXPECT_DOUBLE_EQ(d.retry_at, 106 + 12);
  // Quiet: resumed once, and the back-off starts again from 2^1.
  EXPECT_TRUE(resume_startup(d));
  EXPECT_FALSE(resume_startup(d));
  EXPECT_FALSE(d.startup_deferred);
  // The time alone is not enough: after a resume even a clock far past the old retry_at must not
  // start another retry.
  EXPECT_FALSE(startup_retry_due(d, 1e9)) << "nothing left to retry";
  d.defer_armed = false;
  EXPECT_TRUE(defer_startup(d, 200, 3, 300));
  EXPECT_DOUBLE_EQ(d.retry_at, 206);
}

TEST(StartupPass, TtlListStartsAtTwo) {
  EXPECT_EQ(startup_ttl_list(0), std::vector<int>{2});
  EXPECT_EQ(startup_ttl_list(1), std::vector<int>{2});
  EXPECT_EQ(startup_ttl_list(2), std::vector<int>{2});
  EXPECT_EQ(startup_ttl_list(4), (std::vector<int>{2, 3, 4}));
  // A ceiling from outside the setup screen's 2..8 never asks for more hops
  // (INT_MAX once looped past the int range and exhausted memory).
  EXPECT_EQ(startup_ttl_list(300), (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(startup_ttl_list(INT_MAX), (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(startup_ttl_list(INT_MIN), std::vector<int>{2});
}

TEST(CounterPoll, PollsEveryFifthOfASecondAndPublishesAboutOnceASecond) {
  double now = 0;
  // Only 256 below 2^32, so the very first step of 25000 wraps the counter to 24744; the unsigned
  // difference is still 25000.
  std::uint32_t rx = 0xFFFFFF00u;  // wraps during the run: 32-bit differences stay right
  int turns = 0, publishes = 0;
  std::vector<double> rates_kbit;
  std::vector<double> waits;
  CounterPollOps ops;
  // The fake wait drives the test: it moves the clock that now_s reads and returns true to end the
  // poll once enough turns are done.
  ops.wait = [&](double s) {
    waits.push_back(s);
    now += s;
    return turns >= 15;
  };
  ops.now_s = [&] { return now; };
  ops.read = [&] {
    CounterPollRead r;
    r.ok = true;
    r.rx_octets = rx;
    rx += 25000;  // 25 kB per 0.2 s = 1 Mbit/s
    return r;
  };
  ops.each_turn = [&] { ++turns; };
  // d carries the octets counted since the previous read, not the raw counter: 25000 / 0.2 s x 8 /
  // 1000 = 1000 kbit/s.
  ops.rates = [&](const CounterPollRead& d, double dt) { rates_kbit.push_back(d.rx_octets / dt * 8 / 1000); };
  ops.publish = [&] { ++publishes; };
  run_counter_poll(ops);
  for (double w : waits) EXPECT_DOUBLE_EQ(w, 0.2);
  ASSERT_EQ(rates_kbit.size(), 15u);
  for (double r : rates_kbit) EXPECT_NEAR(r, 1000, 1e-6);
  // A range, because 0.2 has no exact binary form and the summed clock may land just before or
  // after a whole second.
  EXPECT_GE(publishes, 2);  // 3 s of turns: about three publications
  EXPECT_LE(publishes, 3);
}

TEST(CounterPoll, AFailedReadGivesNoRateForEitherNeighbour) {
  double now = 0;
  int n = 0;
  int rates = 0;
  CounterPollOps ops;
  ops.wait = [&](double s) {
    now += s;
    return n >= 5;
  };
  ops.now_s = [&] { return now; };
  ops.read = [&] {
    CounterPollRead r;
    // n counts reads, failed ones included, and also ends the run through wait after five of them.
    r.ok = n++ != 2;  // reads 0,1 ok; 2 fails; 3,4 ok
    return r;
  };
  ops.each_turn = [] {};
  ops.rates = [&](const CounterPollRead&, double) { ++rates; };
  ops.publish = [] {};
  run_counter_poll(ops);
  // Five reads make four neighbouring pairs; the failed one spoils both 1->2 and 2->3, since
  // neither has two good ends.
  EXPECT_EQ(rates, 2);  // 0->1 and 3->4
}

TEST(NetworkCostTest, ManagerValuesMapToCostsAndUnknownAllows) {
  EXPECT_EQ(network_cost_from_nm_metered(std::nullopt), NetworkCost::unknown);
  EXPECT_EQ(network_cost_from_nm_metered(0u), NetworkCost::unknown);
  EXPECT_EQ(network_cost_from_nm_metered(1u), NetworkCost::metered);
  EXPECT_EQ(network_cost_from_nm_metered(3u), NetworkCost::metered);
  EXPECT_EQ(network_cost_from_nm_metered(2u), NetworkCost::unrestricted);
  EXPECT_EQ(network_cost_from_nm_metered(4u), NetworkCost::unrestricted);
  // A value outside 0 to 4 falls back to unknown, which not_metered() lets through.
  EXPECT_EQ(network_cost_from_nm_metered(9u), NetworkCost::unknown);
  EXPECT_TRUE(not_metered(NetworkCost::unknown));
  EXPECT_FALSE(not_metered(NetworkCost::metered));
  EXPECT_STREQ(network_cost_name(NetworkCost::unrestricted), "unrestricted");
}

TEST(NetworkCostTest, RecheckRuleAndTheLargeMeasurementGate) {
  EXPECT_TRUE(cost_recheck_due(100, 0));
  // The pair is the current time and the last check: 50 s apart is too soon, 60 s is due.
  EXPECT_FALSE(cost_recheck_due(100, 50));
  EXPECT_TRUE(cost_recheck_due(110, 50));
  EXPECT_TRUE(cost_recheck_due(40, 50)) << "the clock went back";
  CostCheck c;
  int queries = 0;
  NetworkCost answer = NetworkCost::metered;
  // Counts its calls, so the test can tell a remembered answer from a fresh one.
  const auto query = [&] {
    ++queries;
    return answer;
  };
  EXPECT_TRUE(large_blocked_by_cost(c, 1000, false, query));
  EXPECT_FALSE(large_blocked_by_cost(c, 1001, true, query)) << "allowed on metered by the user";
  answer = NetworkCost::unknown;
  // The answer has already changed, yet the metered reading from 1000 is still in force 30 s
  // later.
  EXPECT_TRUE(large_blocked_by_cost(c, 1030, false, query)) << "not re-read within a minute";
  EXPECT_FALSE(large_blocked_by_cost(c, 1060, false, query));
  // One query at 1000 and one at 1060; the calls at 1001 and 1030 used the remembered cost.
  EXPECT_EQ(queries, 2);
}

}  // namespace
}  // namespace lineest
