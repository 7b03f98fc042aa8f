// The burst-tail engine on scripted networks: the codes of one burst, the
// verdict's reasons, the schedule on a simulated FIFO and the whole series.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineest/burstq/burst_tail.h"
#include "lineest/burstq/burst_tail_verdict.h"
#include "tests/burstq/fake_queue_net.h"

namespace lineest {
namespace {

using testing::FakeQueueNet;
using testing::FakeSeriesIo;
using testing::QueueLine;

// A burst whose markers (every 0.5 ms, answered base 30 ms later) wait 1 ms
// longer each (fill slope s = 2), the queue overflowing after marker `fill`;
// the body's last packet completes at h; the last answer trails by T.
BurstRun fill_run(int markers, int lost, double h, double T, double egress = 3e6, double base = 30) {
  BurstRun r;
  r.measured = 1;
  r.egress_rate = egress;
  r.last_body_done_ms = h;
  r.rtt_before_ms = base;
  for (int i = 0; i < markers; ++i) r.markers.push_back({0.5 * i, 0});
  const int answered = markers - lost;
  for (int i = 0; i < answered; ++i) {
    const double delay = base + 2 * (0.5 * i);  // s = 2: d grows 2 ms per ms of sending
    r.te_ms.push_back(r.markers[i].done_ms + delay);
  }
  r.te_ms.back() = h + base + T;  // the last answer: one queue-full after the body
  if (r.te_ms.size() >= 2) r.te_ms[r.te_ms.size() - 2] = r.te_ms.back() - 1;  // finely timed: a tight end
  return r;
}

IdleBaseline idle30() { return baseline_stats({30.0, 30.1, 29.9, 30.0, 30.05}, 0); }

struct CodeCase {
  const char* name;
  BurstRun run;
  double line_rate;
  int code;
};

TEST(BurstAnalysis, CodesTakeTheFirstConditionThatApplies) {
  BurstRun not_measured = fill_run(20, 4, 5, 20);
  not_measured.measured = 0;
  BurstRun silent = fill_run(20, 4, 5, 20);
  silent.te_ms.clear();
  BurstRun foreign = fill_run(20, 0, 5, 20);
  foreign.te_ms.push_back(100);
  foreign.te_ms.push_back(101);
  BurstRun no_tail = fill_run(20, 4, 5, 20);
  no_tail.last_body_done_ms = 500;  // every answer before the body ended
  BurstRun slow_before = fill_run(20, 4, 5, 20, 3e6, 34);  // pre-burst round trip above the idle band
  BurstRun fell_back = fill_run(20, 4, 5, 20);
  fell_back.te_ms[4] -= 6;  // one answer 6 ms early in the fill
  BurstRun all_answered = fill_run(20, 0, 5, 20);
  BurstRun no_body = fill_run(20, 4, 0, 20);
  BurstRun tail_in_noise = fill_run(20, 4, 5, 20);
  tail_in_noise.te_ms.back() = 5 + 30 + 0.05;
  const std::vector<CodeCase> cases = {
      {"not measured", not_measured, 0, 0},
      {"no answer", silent, 0, 1},
      {"more answers than markers", foreign, 0, 2},
      {"no arrival after the first tail group", no_tail, 0, 3},
      {"hop slow before the fill", slow_before, 0, 4},
      {"delays fell back", fell_back, 0, 5},
      {"egress below 1.25 x the line rate", fill_run(20, 4, 5, 20, 1.2e6), 1e6, 6},
      {"no marker lost", all_answered, 0, 7},
      {"no body timing", no_body, 0, 8},
      {"tail within the noise band", tail_in_noise, 0, 9},
      {"clean", fill_run(20, 4, 5, 20), 1e6, 10},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(analyze_burst(idle30(), c.line_rate, c.run).code, c.code) << c.name;
  }
}

TEST(BurstAnalysis, FillSlopeGivesTheDrainRateAsEgressOverOnePlusSlope) {
  const BurstAnalysis a = analyze_burst(idle30(), 0, fill_run(24, 4, 4, 25, 3e6));
  ASSERT_EQ(a.code, kBurstClean);
  ASSERT_TRUE(a.fit_ok);
  EXPECT_NEAR(a.fit_slope, 2.0, 1e-9);
  EXPECT_NEAR(a.fit_rate, 1e6, 1);  // C = E / (1 + s) = 3e6 / 3
  EXPECT_NEAR(a.tail_ms, 25, 1e-9);
}

TEST(BurstTailVerdict, ReasonsAndTheReading) {
  TailIdle idle{{30.0, 30.1, 29.9, 30.0, 30.05}, 0, 1e6};
  const BurstRun clean = fill_run(20, 4, 5, 20);
  // A clean burst whose answers come in coarse groups: no tight end.
  BurstRun grouped = clean;
  grouped.te_ms.back() = grouped.te_ms[grouped.te_ms.size() - 2] + 0.1;
  grouped.te_ms[grouped.te_ms.size() - 2] = grouped.te_ms.back() - 0.1;

  TailIdle two = idle;
  two.samples_ms = {30, 30.1};
  const TailVerdict none = burst_tail_verdict(two, {clean});
  EXPECT_EQ(none.reason, "no_idle_control");
  EXPECT_EQ(none.n_bursts, 1);
  EXPECT_TRUE(none.analyses.empty());

  TailIdle no_line = idle;
  no_line.line_rate = 0;
  const TailVerdict no_rate = burst_tail_verdict(no_line, {clean});
  EXPECT_EQ(no_rate.reason, "no_rate");
  EXPECT_EQ(no_rate.c_source, "");

  TailIdle fast_line = idle;
  fast_line.line_rate = 2.5e6;  // 1.25 x C above every burst's egress
  const TailVerdict local = burst_tail_verdict(fast_line, {clean, clean});
  EXPECT_EQ(local.reason, "local_bottleneck");
  EXPECT_EQ(local.code_counts[kBurstNoOverdrive], 2);

  EXPECT_EQ(burst_tail_verdict(idle, {clean, clean}).reason, "too_few_clean");

  BurstRun loose = clean;  // no tight end: the last answer's gap is most of the tail
  loose.te_ms[loose.te_ms.size() - 2] = 5 + 30 + 1;
  loose.te_ms[loose.te_ms.size() - 3] = 5 + 30 + 0.5;
  const TailVerdict too_grouped = burst_tail_verdict(idle, {clean, loose, loose});
  EXPECT_EQ(too_grouped.n_tight, 1);
  EXPECT_EQ(too_grouped.reason, "too_grouped");

  BurstRun longer = fill_run(20, 4, 5, 30);
  const TailVerdict ok = burst_tail_verdict(idle, {clean, clean, longer, longer});
  ASSERT_TRUE(ok.ok) << ok.reason;
  EXPECT_EQ(ok.method, "burst_tail");
  EXPECT_EQ(ok.c_source, "ref");
  EXPECT_NEAR(ok.q_bytes, 1e6 * 25 / 1000, 1e-6);  // an even count: the mean of the middle two
  EXPECT_NEAR(ok.q_min, 20000, 1e-6);
  EXPECT_NEAR(ok.q_max, 30000, 1e-6);
}

TEST(BurstTailVerdict, GroupingRules) {
  EXPECT_TRUE(grouping_accept(3, 20, 0, 0).accept);
  EXPECT_FALSE(grouping_accept(3, 20, 0, 0).by_gaps);
  EXPECT_FALSE(grouping_accept(2, 20, 9, 1).accept);  // one or two tight ends: reject
  EXPECT_TRUE(grouping_accept(0, 20, 3, 5).by_gaps);
  EXPECT_FALSE(grouping_accept(0, 20, 3, 5.1).accept);
  double gap = 0;
  EXPECT_TRUE(end_gap({1, 2, 2.1, 5}, 0, 0.25, gap));
  EXPECT_DOUBLE_EQ(gap, 5 - 2.1);
  EXPECT_FALSE(end_gap({1, 2, 2.1, 5}, 3, 0.25, gap));  // the gap starts below min_index
  std::vector<double> gaps;
  group_gaps({1, 1.1, 2, 2.2, 4}, 0, 0.25, gaps);
  EXPECT_EQ(gaps, (std::vector<double>{1, 2}));
  const IdleBaseline zero_floor = baseline_stats({30, 30, 30}, 0);
  EXPECT_DOUBLE_EQ(zero_floor.band_ms, 0.1);
  EXPECT_DOUBLE_EQ(zero_floor.floor2_ms, 0.25);
}

TEST(BurstSchedule, PacedBodyMarkersAndTimelineOnAFifo) {
  QueueLine line;  // 1 MB/s, 100 KB queue, 30 ms base
  double clock = 100;
  std::uint64_t octets = 0;
  FakeQueueNet net(line, clock, octets);
  BurstPlan plan;
  plan.packets = 200;
  plan.marker_spacing_ms = 0.5;
  plan.tail_gap_ms = 1.514;
  plan.max_in_flight = 128;
  plan.pace_rate = 3e6;
  plan.pace_factor = 3;
  plan.rtt_before_ms = 30;
  BurstDetail detail;
  const BurstRun run = run_burst_schedule(net, plan, &detail);
  EXPECT_EQ(detail.body_sent, 200);
  EXPECT_EQ(detail.tail_markers, 3);
  // 200 packets at 3 MB/s take about 101 ms; a marker every 0.5 ms.
  EXPECT_NEAR(detail.last_body_send_ms, 199 * 1514 / 3e6 * 1000, 1.0);
  EXPECT_NEAR(static_cast<double>(run.markers.size()), 101 / 0.5 + 1 + 3, 4);
  EXPECT_NEAR(run.egress_rate, 3e6, 0.05 * 3e6);
  EXPECT_LT(run.te_ms.size(), run.markers.size());  // the 100 KB queue overflowed
  for (std::size_t i = 1; i < run.te_ms.size(); ++i) EXPECT_GE(run.te_ms[i], run.te_ms[i - 1]);
  // Tail markers are placed no earlier than the last body completion.
  EXPECT_GE(run.markers.back().done_ms, run.last_body_done_ms);
}

TEST(BurstSchedule, NoBodyStillSendsTheMarkers) {
  QueueLine line;
  double clock = 100;
  std::uint64_t octets = 0;
  FakeQueueNet net(line, clock, octets);
  BurstPlan plan;
  plan.packets = 0;
  plan.marker_spacing_ms = 0.5;
  plan.tail_gap_ms = 0.5;
  plan.max_in_flight = 128;
  BurstDetail detail;
  const BurstRun run = run_burst_schedule(net, plan, &detail);
  EXPECT_EQ(run.markers.size(), 4u);
  EXPECT_EQ(detail.last_body_send_ms, -1);
  EXPECT_EQ(run.last_body_done_ms, 0);
  EXPECT_EQ(run.egress_rate, 0);
}

TEST(BurstTailSeries, ReadsTheQueueOfASimulatedFifo) {
  QueueLine line;  // Q = 100 KB drained at 1 MB/s: D = 100 ms
  FakeSeriesIo io(line);
  BurstTailRequest req;
  req.line_rate = line.C_Bps;
  BurstTailResult r;
  burst_tail_series(io, req, r);
  ASSERT_TRUE(r.ok) << r.reason << " " << r.outcome;
  EXPECT_NEAR(r.q_bytes, line.cap_bytes, 0.05 * line.cap_bytes);
  EXPECT_EQ(r.c_source, "ref");
  EXPECT_GE(r.n_clean, 3);
  EXPECT_GT(r.bytes_sent, 0);
  EXPECT_DOUBLE_EQ(r.pace_rate, 3e6);
}

TEST(BurstTailSeries, BurstsDoubleUntilTheLargestAndStopOnItsSecondLossless) {
  QueueLine line;
  line.cap_bytes = 1e9;  // a queue no burst fills: every marker is answered
  line.C_Bps = 1e7;      // and drained soon enough for the settle wait
  line.host_Bps = 1e9;
  FakeSeriesIo io(line);
  BurstTailRequest req;
  req.line_rate = line.C_Bps;
  req.byte_cap = 1e9;
  req.time_cap_s = 1e6;
  BurstTailResult r;
  burst_tail_series(io, req, r);
  std::vector<int> sizes;
  for (const BurstPlan& p : io.plans) sizes.push_back(p.packets);
  EXPECT_EQ(sizes, (std::vector<int>{96, 192, 384, 768, 1536, 3072, 3072}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code_counts[kBurstNoLoss], 7);
}

TEST(BurstTailSeries, IdleAndProbeFailures) {
  QueueLine line;
  {
    FakeSeriesIo io(line);
    io.probe_script = {30, -1, -1, 30, -1};  // two of five idle probes answered
    BurstTailResult r;
    burst_tail_series(io, BurstTailRequest{}, r);
    EXPECT_EQ(r.reason, "no_idle_control");
    EXPECT_TRUE(io.plans.empty());
    EXPECT_EQ(r.bytes_sent, 0);
  }
  {
    FakeSeriesIo io(line);
    // Five idle answers, a lost pre-burst probe, one burst, then three lost in a row.
    io.probe_script = {30, 30, 30, 30, 30, -1, 30, -1, -1, -1};
    BurstTailRequest req;
    req.line_rate = line.C_Bps;
    BurstTailResult r;
    burst_tail_series(io, req, r);
    EXPECT_EQ(io.plans.size(), 1u);
    EXPECT_EQ(r.probe_failures, 4);  // every unanswered one, not only the last run
    EXPECT_EQ(r.idle_rtt_ms.size(), 6u);  // the pre-burst round trip joins the baseline
  }
}

// Every pre-burst round trip is slow (a queue not yet drained before each
// burst): no burst can read. The series ends with the four bursts that show it
// instead of spending its whole byte and time cap.
TEST(BurstTailSeries, StopsAfterTheBurstsThatShowItCannotRead) {
  QueueLine line;
  FakeSeriesIo io(line);
  io.probe_script = {30, 30, 30, 30, 30};
  for (int i = 0; i < 60; ++i) io.probe_script.push_back(90);
  BurstTailRequest req;
  req.line_rate = line.C_Bps;
  req.byte_cap = 1e9;
  req.time_cap_s = 1e6;
  BurstTailResult r;
  burst_tail_series(io, req, r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.n_clean, 0);
  EXPECT_EQ(io.plans.size(), 4u);
}

TEST(BurstTailSeries, EnoughRule) {
  EXPECT_FALSE(tail_enough(2, 0));
  EXPECT_TRUE(tail_enough(3, 0));
  EXPECT_TRUE(tail_enough(3, 3));
  EXPECT_FALSE(tail_enough(6, 2));
  EXPECT_TRUE(tail_enough(7, 1));
}

}  // namespace
}  // namespace lineest
