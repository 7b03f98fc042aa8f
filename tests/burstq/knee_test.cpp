// The radio knee: sizing rules, the knee verdict on hand-made passes, a whole
// run on a simulated FIFO, and the deferral rules of a wireless seat.
#include <gtest/gtest.h>

#include <vector>

#include "lineest/burstq/knee_engine.h"
#include "lineest/burstq/knee_verdict.h"
#include "lineest/sched/radio_knee_gate.h"
#include "tests/burstq/fake_queue_net.h"

namespace lineest {
namespace {

// Pins the knee code at three levels: pure sizing and gate functions at their limits, the verdict
// on hand-built pass summaries, and whole runs over a simulated FIFO. The summaries from
// clean_pass are the common starting point of the verdict tests, each bent in one respect to
// provoke one outcome. The run tests hand the net references to a local clock and octet counter,
// so these must be declared before the net and outlive it. Simulated time moves through the net's
// own calls, so results do not depend on the speed of the machine.
TEST(KneeSizing, RulesAtTheirEdges) {
  EXPECT_EQ(knee_pkts_for_prior(0), 96);
  // 3072 is the upper limit; the same limit stops the doubling from 2000 further down.
  EXPECT_EQ(knee_pkts_for_prior(1e7), 3072);
  // b_hop 40: divisor 1, tau = body, plan_m 10 = the allowance of 10.
  const double body = knee_body_ms(96, 3e6);
  EXPECT_DOUBLE_EQ(knee_marker_tau(body, 40), body);
  EXPECT_EQ(knee_plan_markers(body, knee_marker_tau(body, 40)), 10);
  EXPECT_EQ(knee_plan_markers(body, knee_marker_tau(body, 39)), 10);  // against an allowance of 9
  // The gap doubles from one step to the next and stops at 2.4 s, so 1.2 gives 2.4 and 2.4 stays
  // there.
  EXPECT_DOUBLE_EQ(next_gap_s(0.3), 0.6);
  EXPECT_DOUBLE_EQ(next_gap_s(1.2), 2.4);
  EXPECT_DOUBLE_EQ(next_gap_s(2.4), 2.4);
  // The flag is passed by reference and carried from call to call, so the order of the next calls
  // matters: the clean code has to come before the last one, which expects no change.
  bool frozen = false;
  EXPECT_EQ(adjust_pkts_by_code(96, kKneeNoPlateau, 10, 10, frozen), 192);
  // Doubling 2000 would give 4000, so the result is held at 3072.
  EXPECT_EQ(adjust_pkts_by_code(2000, kKneeNoPlateau, 10, 10, frozen), 3072);
  // A missing tail moves the other way and halves the count.
  EXPECT_EQ(adjust_pkts_by_code(192, kKneeNoTail, 5, 10, frozen), 96);
  EXPECT_EQ(adjust_pkts_by_code(192, kKneeClean, 5, 10, frozen), 192);
  EXPECT_TRUE(frozen);
  EXPECT_EQ(adjust_pkts_by_code(192, kKneeNoPlateau, 5, 10, frozen), 192);  // frozen after a clean pass
  // With no entries there is nothing to wait for, so the result is zero and not a negative or
  // undefined time.
  EXPECT_DOUBLE_EQ(marker_window_wait({}, 100, 10, 40), 0);
}

// A clean pass: 20 markers among 40 bodies at 1 MB/s, answers growing with the
// queue; the last answer d_tail after the last body completion.
BqkPassSummary clean_pass(double d_tail, double base = 30) {
  BqkPassSummary s;
  s.klass = 0;
  s.rate = 1e6;
  // Five base markers 60 ms apart, each answered exactly base ms later, give the pass its own base
  // delay to set against the idle one.
  for (int j = 0; j < 5; ++j) {
    s.base_sends.push_back(j * 60.0);
    s.base_arrivals.push_back(j * 60.0 + base);
  }
  double t = 1000;
  // One 1514-byte body each 1.514 ms is 1e6 bytes/s, matching s.rate. Even indexes add a marker,
  // which makes 20, and the last packet, index 39, is a body without one.
  for (int i = 0; i < 40; ++i) {
    s.packets.push_back({false, 1514, t, t});
    if (i % 2 == 0) s.packets.push_back({true, 43, t, t});
    t += 1.514;
  }
  // The loop has already stepped t past the last body, so one step is taken back: 1000 + 39 x
  // 1.514 = 1059.046.
  const double last_done = t - 1.514;
  // These answers run from 1000 + base to 1033 + base. With the two below, 14 answers stand
  // against 20 markers; some must be missing, because a pass with all of them answered shows no
  // plateau.
  for (int i = 0; i < 12; ++i) s.body_arrivals.push_back(1000 + base + 3.0 * i);  // 8 markers lost
  s.body_arrivals.push_back(last_done + base + d_tail - 0.5);
  // The latest answer fixes the reading: less the last completion and the base delay, exactly
  // d_tail is left.
  s.body_arrivals.push_back(last_done + base + d_tail);
  return s;
}

TEST(KneeVerdict, ReasonsAndTheReading) {
  KneeInput in{{30, 30.1, 29.9}, 0, 1e6, "ref"};
  // Two idle delays are too few where three are enough. The pass list is empty here and on the
  // next line, yet neither reason is too_few_clean, so the idle and rate checks come first.
  EXPECT_EQ(burst_knee_verdict({{30, 30.1}, 0, 1e6, "ref"}, {}).why, "no_idle_control");
  EXPECT_EQ(burst_knee_verdict({{30, 30.1, 29.9}, 0, 0, "ref"}, {}).why, "no_c_use");
  EXPECT_EQ(burst_knee_verdict(in, {}).why, "too_few_clean");
  const BurstKneeVerdict ok = burst_knee_verdict(in, {clean_pass(30), clean_pass(32), clean_pass(31)});
  ASSERT_TRUE(ok.ok) << ok.why;
  EXPECT_EQ(ok.method, "burst_knee");
  // The median of 30, 32 and 31 ms is 31, and at 1e6 bytes/s that is 31000 bytes. The smallest and
  // largest tails give the 30000 and 32000 bounds in the same way.
  EXPECT_NEAR(ok.d_tail_ms, 31, 1e-6);
  EXPECT_NEAR(ok.q_bytes, 31000, 1e-3);
  EXPECT_NEAR(ok.q_min_bytes, 30000, 1e-3);
  EXPECT_NEAR(ok.q_max_bytes, 32000, 1e-3);
  // A band of about 20 ms against a median D_tail of 41: too noisy.
  const BurstKneeVerdict noisy =
      burst_knee_verdict({{30, 37, 23, 30, 44, 16}, 0, 1e6, "ref"}, {clean_pass(40), clean_pass(41), clean_pass(80)});
  EXPECT_EQ(noisy.why, "too_noisy");
}

TEST(KneeVerdict, PassCodes) {
  // The idle median is 30 ms, equal to the default base of clean_pass, so only the row that raises
  // its base shows a slower path.
  const KneeBaseline base = idle_baseline({30, 30.1, 29.9}, 0);
  BqkPassSummary foreign = clean_pass(30);
  foreign.body_arrivals.assign(30, 1040);  // more answers than the 20 markers
  BqkPassSummary slow = clean_pass(30, 35);  // base delay 5 ms above the idle median
  // Six more answers 0.1 ms apart bring the 14 up to 20, one for each marker.
  BqkPassSummary all = clean_pass(30);
  while (all.body_arrivals.size() < 20) all.body_arrivals.push_back(all.body_arrivals.back() + 0.1);
  BqkPassSummary stalled = clean_pass(30);
  // The last packet is a body, so its late completion stretches the span of the bodies from about
  // 59 ms to 79 ms.
  stalled.packets.back().t_done += 20;  // completions span far longer than the pace allows
  struct Row {
    const char* name;
    BqkPassSummary pass;
    int code;
  };
  for (const Row& r : std::vector<Row>{{"foreign replies", foreign, kKneeForeignReplies},
                                       {"stalled body", stalled, kKneeStalled},
                                       {"slow base", slow, kKneeSlowPath},
                                       {"every marker answered", all, kKneeNoPlateau},
                                       {"clean", clean_pass(30), kKneeClean}}) {
    // The code is read after both steps, and both get the same idle baseline.
    EXPECT_EQ(finish_knee_pass(analyze_knee_pass(base, r.pass), base).code, r.code) << r.name;
  }
}

TEST(KneeRun, ReadsTheQueueOfASimulatedFifo) {
  testing::QueueLine line;  // 100 KB drained at 1 MB/s
  double clock = 1000;
  std::uint64_t octets = 0;
  testing::FakeQueueNet net(line, clock, octets);
  BqkConfig c;
  // The pace equals the true drain rate of the line. The reading is a delay multiplied by this
  // rate, so another value here would scale the bytes expected below.
  c.c_use = line.C_Bps;
  c.cap_b = 50e6;
  const BqkResult r = bqk_run(net, c);
  ASSERT_TRUE(r.ok) << r.why << " stop " << r.stop << " " << bqk_summary_text(r);
  // The tolerance is 10,000 bytes. The simulated queue admits a packet only while 1514 bytes are
  // free, so it does not fill to the exact byte.
  EXPECT_NEAR(r.q_bytes, line.cap_bytes, 0.1 * line.cap_bytes);
  // All 1024 probe markers fit: at 43 bytes each they take 44,032 of the 100,000 bytes even if
  // nothing drains.
  EXPECT_EQ(r.b_hop, 1024);
  EXPECT_EQ(r.stop, "clean7");
}

// With a trace the run hands out every pass record with its series log: the
// idle pass's markers, the probe's answer count, and for each scheduled pass its
// schedule, quiet-line, base, pre-roll, status and end lines, in that order.
TEST(KneeRun, TheTraceCarriesEachPassWithItsSeriesLog) {
  testing::QueueLine line;
  double clock = 1000;
  std::uint64_t octets = 0;
  testing::FakeQueueNet net(line, clock, octets);
  BqkConfig c;
  c.c_use = line.C_Bps;
  c.cap_b = 50e6;
  BqkTrace trace;
  const BqkResult r = bqk_run(net, c, &trace);
  ASSERT_TRUE(r.ok) << r.why;
  // The idle pass and the probe come before the scheduled passes, so trace.passes[2] pairs with
  // index 0 of the vectors in the result.
  ASSERT_EQ(trace.passes.size(), 2 + r.passes.size());
  const auto tags = [](const BqkPassRecord& p) {
    std::vector<std::string> t;
    // The tag is the text before the first comma; a line without a comma would be kept whole.
    for (const std::string& l : p.lines) t.push_back(l.substr(0, l.find(',')));
    return t;
  };
  const BqkPassRecord& idle = trace.passes[0];
  EXPECT_EQ(idle.lines.size(), 16u);  // 15 markers and the end
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // line begins with this text.
  EXPECT_EQ(idle.lines.front().rfind("ctl,0,0,", 0), 0u) << idle.lines.front();
  EXPECT_EQ(idle.lines.back().rfind("end,0,", 0), 0u);
  EXPECT_NE(idle.lines.back().find(",idle,0,15"), std::string::npos) << idle.lines.back();
  const BqkPassRecord& probe = trace.passes[1];
  ASSERT_EQ(probe.lines.size(), 2u);
  EXPECT_EQ(probe.lines[0].rfind("probe,1,1024,1024,", 0), 0u) << probe.lines[0];
  EXPECT_NE(probe.lines[1].find(",probe,0,1024"), std::string::npos) << probe.lines[1];
  const BqkPassRecord& sent = trace.passes[2];
  ASSERT_EQ(sent.status, "sent");
  EXPECT_EQ(tags(sent), (std::vector<std::string>{"sched", "gap", "basec", "fidle", "pre", "status", "end"}));
  EXPECT_EQ(sent.lines[5].rfind("status,2,sent,", 0), 0u) << sent.lines[5];
  EXPECT_NE(sent.lines[5].find(",5,0"), std::string::npos) << "five base answers: " << sent.lines[5];
  EXPECT_NE(sent.lines[6].find(",pkts,"), std::string::npos) << sent.lines[6];
  EXPECT_EQ(sent.lines[2].find("nan"), std::string::npos) << "base delays measured: " << sent.lines[2];
  for (const auto& [key, value] : trace.results)
    if (key == "b_hop") EXPECT_EQ(value, "1024");
  ASSERT_EQ(trace.anchors.size(), 1u);

  // Each pass opens its pairs with its plan; a scheduled pass adds the
  // pre-roll's g_need and the settle's hold time.
  const auto keys = [](const BqkPassRecord& p) {
    std::vector<std::string> k;
    for (const auto& kv : p.pairs) k.push_back(kv.first);
    return k;
  };
  const auto value = [](const BqkPassRecord& p, const std::string& key) {
    for (const auto& [k, v] : p.pairs)
      if (k == key) return v;
    // The placeholder makes a missing key fail a text comparison with a readable message, and
    // makes std::stod throw where a number is expected.
    return std::string("(none)");
  };
  const std::vector<std::string> plan_keys{"cmd",  "body",      "mark",     "gap_ms",  "busy_mbit",  "base_n",
                                           "base_spacing_ms", "tau_ms", "pkts", "pace_mbit", "window", "pre",
                                           "pre_mbit", "pre_window", "pre_k", "pre_cap", "g_hold_ms", "mark_cap",
                                           "sched_cap", "plan_m"};
  EXPECT_EQ(keys(idle), plan_keys);
  EXPECT_EQ(value(idle, "cmd"), "idle b=0 f=0 pace=0 tau=0.5");
  EXPECT_EQ(value(probe, "cmd"), "probe b=1 f=0 pace=0 tau=0.5");
  EXPECT_EQ(value(probe, "pre"), "1");
  std::vector<std::string> sent_keys = plan_keys;
  sent_keys.insert(sent_keys.end(), {"pre_g_need_ms", "hold_ms"});
  EXPECT_EQ(keys(sent), sent_keys);
  EXPECT_EQ(value(sent, "cmd").rfind("burst b=2 f=" + std::to_string(r.pkts[0]) + " pace=", 0), 0u) << value(sent, "cmd");
  EXPECT_EQ(value(sent, "body"), "knee");
  EXPECT_EQ(value(sent, "sched_cap"), "256");  // b_hop 1024 / 4
  // The value is parsed back from text and compared to within a few units in the last place, so
  // the trace has to print enough digits to restore the double.
  EXPECT_DOUBLE_EQ(std::stod(value(sent, "g_hold_ms")), r.g_hold_ms[0]);
  EXPECT_DOUBLE_EQ(std::stod(value(sent, "pre_g_need_ms")), r.g_need_ms[0]);
  // This compares the hold time with the t of a mark, so the two have to stay on one time scale.
  EXPECT_GT(std::stod(value(sent, "hold_ms")), sent.marks.front().t);
}

TEST(KneeRun, Refusals) {
  testing::QueueLine line;
  double clock = 1000;
  std::uint64_t octets = 0;
  testing::FakeQueueNet net(line, clock, octets);
  BqkConfig none;
  EXPECT_EQ(bqk_run(net, none).refusal, "no_c_use");
  BqkConfig fast;
  fast.c_use = line.host_Bps;  // the host's link no faster than 1.25 x C
  // The link equals c_use at 1e8 bytes/s, below the 1.25e8 that the rule asks for.
  EXPECT_EQ(bqk_run(net, fast).refusal, "local_bottleneck");
  EXPECT_EQ(bqk_config(BqkRequest{}).cap_b, 50e6);
  BqkRequest big;
  big.cap_b = 6e7;
  // A request for 60 MB is cut to 50 MB, which is also the default when nothing is asked for.
  EXPECT_EQ(bqk_config(big).cap_b, 50e6);
}

TEST(KneeGate, BudgetSpacingAndPace) {
  EXPECT_TRUE(knee_budget_exhausted(249960000));  // 40 000 bytes left
  EXPECT_FALSE(knee_budget_exhausted(240000000));
  const double now = 1e9;
  // The attempt was 600 s ago and the spacing is 15 minutes, so 900 - 600 = 300 s remain.
  const KneeSpacing quiet = knee_spacing({}, {now - 600, 5e6}, now);
  ASSERT_TRUE(quiet.defer);
  EXPECT_EQ(quiet.reason, "an attempt that stored nothing");
  EXPECT_NEAR(quiet.wait_s, 300, 1e-6);
  const KneeSpacing refused = knee_spacing({now - 180, "no_idle_control"}, {}, now);
  // A recorded refusal hands its own reason on to the deferral; 180 s is still too soon, while
  // 1000 s on the next check is long enough.
  EXPECT_EQ(refused.reason, "no_idle_control");
  EXPECT_FALSE(knee_spacing({now - 1000, "x"}, {}, now).defer);
  // The measurement is 20 days old against a limit of 14 and there is no ballpark to fall back on,
  // so the pace is 0 and the age is reported.
  const KneePace stale = knee_pace({1e6, now - 20 * 86400, 3}, 14, 0, now);
  EXPECT_EQ(stale.c_Bps, 0);
  EXPECT_NEAR(stale.stale_age_s / 86400, 20, 1e-9);
  const KneePace ballpark = knee_pace({1e6, now - 20 * 86400, 3}, 14, 2e6, now);
  EXPECT_EQ(ballpark.source, "ballpark");
  // At one day old the measurement is within the limit and wins over the ballpark.
  EXPECT_EQ(knee_pace({1e6, now - 86400, 3}, 14, 2e6, now).source, "measured");
  EXPECT_EQ(knee_budget_text(5e6), "; next attempt in 15 min; 5.0 of 250 MB spent without a reading");
}

}  // namespace
}  // namespace lineest
