// The paced capture over a scripted clock and scripted counters: series built
// from changes only, the quiet end, implausible deltas, the deadline grid and the
// pace text.
#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/capture_pace.h"
#include "lineest/probes/paced_capture.h"
#include "lineest/analysis/stats.h"

#include <gtest/gtest.h>

#include <functional>

namespace lineest {
namespace {

// A capture world: the clock moves only when the capture reads it or waits.
struct Script {
  std::int64_t now = 1'000'000;
  std::int64_t read_cost_us = 10;  // each counter read takes this long
  std::function<PollCounterRead(std::int64_t t)> counters;  // counters as a function of time
  std::function<bool(std::int64_t t)> fail_at = [](std::int64_t) { return false; };
  std::vector<std::int64_t> waits;  // deadlines waited for
  bool cancel = false;

  PollSource source() {
    PollSource s;
    s.now_us = [this] { return now; };
    s.read = [this](PollCounterRead& c) {
      now += read_cost_us;
      if (fail_at(now)) return false;
      c = counters(now);
      return true;
    };
    s.cancelled = [this] { return cancel; };
    s.wait = [this](std::int64_t deadline, std::int64_t t) {
      waits.push_back(deadline);
      now = std::max(t, deadline);
      return true;
    };
    return s;
  }
};

TEST(PacedPoll, QuietCaptureRunsItsFullDurationWithEmptySeries) {
  Script w;
  w.counters = [](std::int64_t) { return PollCounterRead{5, 1, 7, 1}; };
  auto src = w.source();
  const std::int64_t start = w.now;
  const PacedPoll p = paced_counter_poll_with(src, PaceTimerKind::hires, 0.5, 1000);
  EXPECT_EQ(p.rx.size(), 0u);
  EXPECT_EQ(p.tx.size(), 0u);
  EXPECT_GE(w.now - start, 500'000);
  EXPECT_NEAR(p.median_gap_us, 1000, 1);
  EXPECT_EQ(p.timer, PaceTimerKind::hires);
  EXPECT_EQ(p.period_us, 1000);
}

TEST(PacedPoll, EndsAfterThreeQuartersOfASecondWithoutChange) {
  // 1 MB/s download for the first 0.4 s, then silence: the capture ends at the first
  // poll after 1.15 s (more than 1 s in, more than 0.75 s since the last change).
  Script w;
  const std::int64_t start = w.now;
  w.counters = [start](std::int64_t t) {
    const std::int64_t active = std::min<std::int64_t>(t - start, 400'000);
    return PollCounterRead{static_cast<std::uint32_t>(active), static_cast<std::uint32_t>(active / 1000), 0, 0};
  };
  auto src = w.source();
  const PacedPoll p = paced_counter_poll_with(src, PaceTimerKind::hires, 5.0, 1000);
  EXPECT_GT(w.now - start, 1'150'000);
  EXPECT_LT(w.now - start, 1'153'000);
  ASSERT_GT(p.rx.size(), 300u);
  EXPECT_EQ(p.tx.size(), 0u);
  std::int64_t sum = 0;
  for (auto o : p.rx.octets) sum += o;
  EXPECT_EQ(sum, 400'000 - w.read_cost_us) << "every octet after the first read is in the series";
  for (auto l : p.rx.late) EXPECT_EQ(l, 0);
}

TEST(PacedPoll, ImplausibleDeltaIsDroppedAndTheNextDeltaStartsFromIt) {
  Script w;
  int reads = 0;
  w.counters = [&](std::int64_t) {
    ++reads;
    const std::uint32_t in = reads < 3 ? 0u : reads == 3 ? 30'000'000u : 30'000'100u;
    return PollCounterRead{in, 0, 0, 0};
  };
  auto src = w.source();
  const PacedPoll p = paced_counter_poll_with(src, PaceTimerKind::hires, 0.005, 1000);
  ASSERT_EQ(p.rx.size(), 1u);
  EXPECT_EQ(p.rx.octets[0], 100);
}

TEST(PacedPoll, LatePollsReanchorTheGridAndNeverSleep) {
  Script w;
  w.read_cost_us = 2000;  // every read overruns the 1 ms period
  std::uint32_t bytes = 0;
  w.counters = [&](std::int64_t) { return PollCounterRead{bytes += 1500, 0, 0, 0}; };
  auto src = w.source();
  const PacedPoll p = paced_counter_poll_with(src, PaceTimerKind::hires, 0.1, 1000);
  EXPECT_TRUE(w.waits.empty());
  EXPECT_NEAR(p.median_gap_us, 2000, 1);
}

TEST(PacedPoll, MarksGapsLongerThanEightMedians) {
  Script w;
  std::uint32_t bytes = 0;
  int reads = 0;
  w.counters = [&](std::int64_t) {
    if (++reads == 50) w.now += 20'000;  // one stalled read
    bytes += 1500;
    return PollCounterRead{bytes, bytes / 1500, 0, 0};
  };
  auto src = w.source();
  const PacedPoll p = paced_counter_poll_with(src, PaceTimerKind::hires, 0.2, 1000);
  int late = 0;
  for (auto l : p.rx.late) late += l;
  EXPECT_EQ(late, 1);
  EXPECT_EQ(p.rx.pkts[10], 1) << "one unicast packet per poll";
}

TEST(PacedPoll, FailedReadOrCancelEndsWithAWellFormedResult) {
  Script w;
  std::uint32_t bytes = 0;
  w.counters = [&](std::int64_t) { return PollCounterRead{bytes += 100, 0, 0, 0}; };
  const std::int64_t fail_after = w.now + 10'000;
  w.fail_at = [fail_after](std::int64_t t) { return t > fail_after; };
  auto src = w.source();
  const PacedPoll p = paced_counter_poll_with(src, PaceTimerKind::hires, 5.0, 1000);
  EXPECT_LT(w.now - fail_after, 2000);
  EXPECT_EQ(p.rx.t_us.size(), p.rx.octets.size());
  EXPECT_EQ(p.rx.t_us.size(), p.rx.late.size());

  Script c;
  c.counters = [](std::int64_t) { return PollCounterRead{}; };
  c.cancel = true;
  auto csrc = c.source();
  const PacedPoll q = paced_counter_poll_with(csrc, PaceTimerKind::hires, 5.0, 1000);
  EXPECT_EQ(q.median_gap_us, 0);
}

TEST(PacedPoll, PeriodZeroIsUnpaced) {
  const PacedPoll p = paced_counter_poll(1, 0.01, 0);
  EXPECT_EQ(p.timer, PaceTimerKind::none);
  EXPECT_EQ(poll_pace_text(p.timer, p.period_us, p.median_gap_us), "poll pace: timer=none period=0ms achieved=?");
}

TEST(PacedPoll, RealCaptureOnLoopbackIsPacedByTheHiresTimer) {
  // A late poll re-anchors the grid and polls again at once, so on a loaded
  // machine the gaps may be anything: what the capture promises is the timer
  // kind and a gap list (the median) from real polls.
  const PacedPoll p = paced_counter_poll(1, 0.05, 1000);
  EXPECT_EQ(p.timer, PaceTimerKind::hires);
  EXPECT_EQ(p.period_us, 1000);
  EXPECT_GT(p.median_gap_us, 0) << "more than one poll";
  EXPECT_LT(p.median_gap_us, 50000) << "within the 50 ms capture";
}

TEST(PollPaceText, Forms) {
  struct Row {
    PaceTimerKind kind;
    double period, achieved;
    const char* want;
  };
  const Row rows[] = {
      {PaceTimerKind::hires, 1000, 1020, "poll pace: timer=hires period=1ms achieved=1x"},
      {PaceTimerKind::plain, 1000, 2500, "poll pace: timer=plain period=1ms achieved=3x"},
      {PaceTimerKind::hires, 250, 1000, "poll pace: timer=hires period=0.25ms achieved=4x"},
      {PaceTimerKind::none, 0, 0, "poll pace: timer=none period=0ms achieved=?"},
      {PaceTimerKind::hires, 1000, 0, "poll pace: timer=hires period=1ms achieved=?"},
      {PaceTimerKind::hires, 1e-3, 1e9, "poll pace: timer=hires period=1e-06ms achieved=?"},
      {static_cast<PaceTimerKind>(7), 1000, 1000, "poll pace: timer=none period=1ms achieved=1x"},
  };
  for (const auto& r : rows) EXPECT_EQ(poll_pace_text(r.kind, r.period, r.achieved), r.want);
}

TEST(BuildPollSeries, LateIsStrictlyAboveEightMedians) {
  const std::vector<PollRecord> recs = {{10, 5, 1, 1000}, {20, 5, 1, 8000}, {30, 5, 1, 8001}};
  const PollSeries s = build_poll_series(recs, {1000, 1000, 1000});
  EXPECT_EQ(s.late, (std::vector<std::uint8_t>{0, 0, 1}));
  const PollSeries none = build_poll_series(recs, {});
  EXPECT_EQ(none.late, (std::vector<std::uint8_t>{0, 0, 0}));
}

// A 3 s transfer of 1 ms polls; every `every`-th poll (0: none) comes `late_us`
// late, carrying the bytes of its gap; `tail` late polls of a trickle follow.
PollSeries transfer(int every, std::int64_t late_us, int tail) {
  PollSeries s;
  std::int64_t t = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool late = every > 0 && i > 0 && i % every == 0;
    const std::int64_t gap = late ? late_us : 1000;
    t += gap;
    s.t_us.push_back(t);
    s.octets.push_back(5 * gap);
    s.pkts.push_back(1);
    s.late.push_back(late ? 1 : 0);
  }
  for (int i = 0; i < tail; ++i) {
    t += 200'000;
    s.t_us.push_back(t);
    s.octets.push_back(100);
    s.pkts.push_back(1);
    s.late.push_back(1);
  }
  return s;
}

TEST(CapturePace, LatePollsWithinTheTransferMakeItsTimingUntrusted) {
  struct Row {
    const char* why;
    PollSeries series;
    double share;  // expected late share
    bool untrusted;
  };
  const Row rows[] = {
      {"on time", transfer(0, 0, 0), 0.0, false},
      // 24 on-time polls and a 10 ms late one: 10 of every 34 ms.
      {"held up every 25th poll for 10 ms", transfer(25, 10'000, 0), 10.0 / 34.0, true},
      // 1 of every 200 polls 9 ms late: 9 of 208 ms, under the 5 %.
      {"rarely late", transfer(200, 9'000, 0), 9.0 / 208.0, false},
      // The poll thread idles after the transfer: that is no lateness of the capture.
      {"late only in the quiet tail", transfer(0, 0, 10), 0.0, false},
  };
  for (const Row& r : rows) {
    const CapturePace p = capture_pace(r.series);
    EXPECT_NEAR(p.late_share, r.share, 0.01) << r.why;
    EXPECT_EQ(p.untrusted, r.untrusted) << r.why;
    EXPECT_GT(p.polls, 2000) << r.why;
  }
  EXPECT_FALSE(capture_pace(PollSeries{}).untrusted);
}

TEST(Median, Rule) {
  EXPECT_EQ(median({}), 0);
  EXPECT_EQ(median({3, 1}), 2);
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
}

}  // namespace
}  // namespace lineest
