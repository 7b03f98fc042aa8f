#include "lineest/probes/ttl_train.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;
using testing_support::train_of;

// Answers of a train on an uplink that passes one large frame every gap_us
// (its first `head` frames through a shaper's bucket at once), stamped by a
// busy host that gets to its socket only after a pause of pause_ms in every
// period_ms: an answer that arrives within a pause is stamped at its end, 4 µs
// after the one before (a batch), as the lab's 8 Mbit/s uplink showed under
// five busy loops ("92.761 92.783 92.787 92.791 92.794 93.254" ms).
TtlTrainResult busy_host_train(int n, double gap_us, int head, double first_ms, double period_ms = 15,
                               double pause_ms = 6) {
  TtlTrainResult r;
  double last = -1;
  for (int i = 0; i < n; ++i) {
    const double arrived = first_ms + (i < head ? i * 0.02 : (i - head + 1) * gap_us / 1000.0);
    const double phase = std::fmod(arrived, period_ms);
    double stamp = phase < pause_ms ? arrived - phase + pause_ms : arrived;
    stamp = std::max(stamp, last + 0.004);
    r.te_times_ms.push_back(stamp);
    last = stamp;
  }
  r.te_count = n;
  return r;
}

TEST(TtlTrainPort, WrapsFrom64000To20001) {
  ttl_train_port.store(63999);
  EXPECT_EQ(next_ttl_train_port(), 64000);
  EXPECT_EQ(next_ttl_train_port(), 20001);
  EXPECT_EQ(next_ttl_train_port(), 20002);
}

TEST(TrainWait, EarlyStopAfter32TimesTheTrainsOwnSpacing) {
  // First arrival at 2 ms, largest gap 0.5 ms: the wait ends 64 ms after the last arrival.
  const std::vector<double> a{2.0, 2.5, 3.0};
  EXPECT_FALSE(train_wait_over(a, 3.0 + 64.0));
  EXPECT_TRUE(train_wait_over(a, 3.0 + 64.1));
  EXPECT_FALSE(train_wait_over({2.0}, 1000.0));  // one arrival: wait for the time-out
}

TEST(TeGapStats, GroupsBunchAndBatchGaps) {
  EXPECT_FALSE(te_gap_stats(39, train_of(39, 50).te_times_ms).ok);
  // Gaps: 40 µs and 100 µs fall in neither group, 160 µs is a batch gap, 10 µs a bunch gap.
  std::vector<double> t{0.0};
  const double pattern[] = {40, 100, 160, 10};
  for (int i = 0; i < 40; ++i) t.push_back(t.back() + pattern[i % 4] / 1000.0);
  const TeTrainGaps g = te_gap_stats(41, t);
  ASSERT_TRUE(g.ok);
  EXPECT_NEAR(g.tau_us, 77.5, 1e-9);
  EXPECT_TRUE(g.has_bunch);
  EXPECT_NEAR(g.bunch_us, 10.0, 1e-9);
  EXPECT_TRUE(g.has_batchgap);
  EXPECT_NEAR(g.batchgap_us, 160.0, 1e-9);
}

TEST(TrainFrameGap, TakesTheDominantSpacingOverOutliers) {
  // 95 gaps of 120 µs with a few 2 ms stalls: the mean is pulled up, the mode is not.
  TtlTrainResult r = train_of(96, 120);
  for (std::size_t i = 30; i < r.te_times_ms.size(); ++i) r.te_times_ms[i] += 2.0;
  for (std::size_t i = 60; i < r.te_times_ms.size(); ++i) r.te_times_ms[i] += 2.0;
  const auto gap = train_frame_gap_us(96, r.te_times_ms);
  ASSERT_TRUE(gap);
  EXPECT_NEAR(*gap, 120.0, 1.0);
  EXPECT_FALSE(train_frame_gap_us(39, train_of(39, 120).te_times_ms));
  // A slow uplink's short train whose first two frames a shaper's bucket let
  // through at once: the uplink's gap, not the mean.
  TtlTrainResult slow = train_of(8, 24000);
  for (std::size_t i = 1; i < slow.te_times_ms.size(); ++i) slow.te_times_ms[i] -= 24.0 - 0.01;
  const auto slow_gap = train_frame_gap_us(8, slow.te_times_ms, 6);
  ASSERT_TRUE(slow_gap);
  EXPECT_NEAR(*slow_gap, 24000, 1);
}

// Answers a busy host stamped in batches: the gap read between anchored
// answers is the uplink's, never shorter by more than 1 % (a rate read high),
// whatever the pauses' phase; a train stamped in one batch shows no spacing.
// The median of the raw gaps read 8-16 % short here.
TEST(TrainFrameGap, AnswersABusyHostStampedInBatchesReadTheUplinksGap) {
  constexpr double kGapUs = 1514;  // 8 Mbit/s
  int unread = 0;
  for (const int n : {9, 30, 56, 71}) {
    for (double first = 30; first < 45; first += 1.0) {
      const TtlTrainResult r = busy_host_train(n, kGapUs, 3, first);
      const auto gap = train_frame_gap_us(n, r.te_times_ms, 6, 10.8);
      if (!gap) {
        ++unread;  // a short train whose head and a batch leave under three anchored gaps
        continue;
      }
      EXPECT_GE(*gap, 0.99 * kGapUs) << n << " frames from " << first << " ms";
      EXPECT_LE(*gap, 1.15 * kGapUs) << n << " frames from " << first << " ms";
    }
  }
  EXPECT_LE(unread, 7);  // of the 9-frame trains only
  // Seven frames that all came within one pause: one batch, no spacing.
  const TtlTrainResult lost = busy_host_train(7, kGapUs, 3, 30.0, 15, 12);
  EXPECT_FALSE(train_frame_gap_us(7, lost.te_times_ms, 6, 10.8));
}

TEST(KTrainBallpark, SlowFastAndRejectedCases) {
  struct Case {
    double big, small;
    bool ok;
    const char* method;
    double rate;
  };
  const Case cases[] = {
      {120, 40, true, "slow", 1500 / 120e-6},  // L > 2.5 S: one large frame per gap
      {60, 30, true, "fast", 1471 / 30e-6},    // the extra 1471 bytes explain 30 µs
      {60, 40, false, "", 0},                  // difference below 25 µs
      {10, 2, false, "", 0},                   // slow, 1500 B / 10 µs = 1.5e8 B/s: above the limit
  };
  for (const Case& c : cases) {
    const KTrainBallpark b = k_train_ballpark({c.big, c.big}, {c.small, c.small}, true, 55, 1.7e9);
    EXPECT_EQ(b.ok, c.ok) << c.big << "/" << c.small;
    if (!c.ok) continue;
    EXPECT_EQ(b.method, c.method);
    EXPECT_NEAR(b.rate_Bps, c.rate, 1.0);
    EXPECT_EQ(b.tau_us, 55);
  }
  EXPECT_FALSE(k_train_ballpark({120}, {40, 40}, false, 0, 0).ok);  // needs two gaps of each kind
  // Two gaps of a kind read on their slower side: 1351 us from a short first
  // train a shaper's bucket let run ahead, 1480 us from a longer one.
  const KTrainBallpark two = k_train_ballpark({1351, 1480}, {4, 6}, false, 0, 0);
  ASSERT_TRUE(two.ok);
  EXPECT_DOUBLE_EQ(two.big_gap_us, 1480);
  EXPECT_DOUBLE_EQ(two.small_gap_us, 4);
  EXPECT_DOUBLE_EQ(k_train_ballpark({1351, 1480, 1514}, {4, 6, 5}, false, 0, 0).big_gap_us, 1480);
}

TEST(RunKTrains, UsesOnlyTrainsWithNinetyPercentBack) {
  FakeProber p;
  // Pair 1: large train 86 of 96 (unused), small fine; pairs 2-3: both fine.
  p.trains = {train_of(86, 120), train_of(96, 40), train_of(87, 120), train_of(96, 40),
              train_of(96, 120), train_of(96, 40)};
  const KTrainBallpark b = run_k_trains(p, "198.51.100.1", 2, false, 0, 96, 3);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.n_big, 2);
  EXPECT_EQ(b.n_small, 3);
  EXPECT_EQ(b.method, "slow");
  EXPECT_NEAR(b.rate_Bps, 12.5e6, 0.2e6);
  ASSERT_EQ(p.train_calls.size(), 6u);
  EXPECT_EQ(p.train_calls[0].payload, 1472);
  EXPECT_EQ(p.train_calls[1].payload, 1);

  FakeProber cancelled;
  cancelled.cancel_after_trains = 2;
  cancelled.train_rule = [](const testing_support::TrainCall& c) { return train_of(c.count, 120); };
  EXPECT_FALSE(run_k_trains(cancelled, "198.51.100.1", 2, false, 0, 96, 6).ok);
}

TEST(RunKTrains, ShortensTrainsToARouterQueueThatDropsTheirTail) {
  FakeProber p;
  // The queue lets 70 large frames through; small ones all come back.
  p.train_rule = [](const testing_support::TrainCall& c) {
    return train_of(c.payload > 1 ? std::min(c.count, 70) : c.count, c.payload > 1 ? 1500 : 40);
  };
  const KTrainBallpark b = run_k_trains(p, "198.51.100.1", 2, false, 0, 96, 4);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.n_big, 3);  // the first, cut train is not used
  EXPECT_NEAR(b.rate_Bps, 1e6, 1e4);
  EXPECT_EQ(p.train_calls[1].count, 56);  // 80 % of the 70 that came back
  FakeProber tight;  // 45 fit: never below the 40 answers a gap needs
  tight.train_rule = [](const testing_support::TrainCall& c) {
    return train_of(std::min(c.count, 45), c.payload > 1 ? 1500 : 40);
  };
  EXPECT_TRUE(run_k_trains(tight, "198.51.100.1", 2, false, 0, 96, 3).ok);
  EXPECT_EQ(tight.train_calls.back().count, 40);
  FakeProber short_queue;  // fewer answers than a gap needs, 120 µs apart (100 Mbit/s)
  short_queue.train_rule = [](const testing_support::TrainCall& c) { return train_of(std::min(c.count, 30), 120); };
  EXPECT_FALSE(run_k_trains(short_queue, "198.51.100.1", 2, false, 0, 96, 6).ok);
  EXPECT_EQ(short_queue.train_calls.size(), 1u);  // no further trains on a line that holds none
}

TEST(RunKTrains, SlowUplinksWithFewFramesQueuedStillGiveARate) {
  // A slow uplink's queue (even a deep one) holds few large frames, but their
  // millisecond gaps read exactly: 3/0.8 and 1/0.25 Mbit/s behind 400 ms buffers,
  // and an 8 Mbit/s uplink whose queue holds 30 frames.
  struct Case {
    int fit;          // large frames the queue lets through
    double gap_us;    // one large frame's time on the uplink
    double small_us;  // a tiny frame's
    int next_count;   // the shortened trains
  };
  const Case cases[] = {{27, 15000, 430, 21}, {9, 48000, 1400, 7}, {30, 1500, 40, 24}};
  for (const Case& c : cases) {
    FakeProber p;
    p.train_rule = [c](const testing_support::TrainCall& call) {
      return call.payload > 1 ? train_of(std::min(call.count, c.fit), c.gap_us) : train_of(call.count, c.small_us);
    };
    const KTrainBallpark b = run_k_trains(p, "198.51.100.1", 2, false, 0, 96, 6);
    ASSERT_TRUE(b.ok) << c.gap_us;
    EXPECT_EQ(b.method, "slow");
    EXPECT_NEAR(b.rate_Bps, 1500 / (c.gap_us * 1e-6), 0.01 * 1500 / (c.gap_us * 1e-6));
    EXPECT_EQ(p.train_calls[1].count, c.next_count);
    EXPECT_EQ(b.n_big, 6);  // the first train's head counts though its tail was cut
  }
  // Five answers are too few, however slow the line; nor do fast gaps count with few.
  for (const double gap_us : {48000.0, 120.0}) {
    FakeProber few;
    few.train_rule = [gap_us](const testing_support::TrainCall& c) { return train_of(std::min(c.count, 5), gap_us); };
    EXPECT_FALSE(run_k_trains(few, "198.51.100.1", 2, false, 0, 96, 6).ok);
    EXPECT_EQ(few.train_calls.size(), 1u);
  }
}

TEST(RunKTrains, KeepsToItsByteAllowanceAndStopsOnceItHasItsReading) {
  // A 0.5 Mbit/s uplink behind a 400 ms queue (16 large frames); the series may
  // send one second of what its trains show, less 20 kB spent before it.
  constexpr double kLine = 62500;  // bytes/s
  const auto line = [](const testing_support::TrainCall& c) {
    return c.payload > 1 ? train_of(std::min(c.count, 16), 1514 / kLine * 1e6) : train_of(c.count, 400);
  };
  const KTrainAllowance one_second = [](double rate) { return (rate > 0 ? rate : 62500) - 20000; };
  FakeProber slow;
  slow.train_rule = line;
  const KTrainBallpark b = run_k_trains(slow, "198.51.100.1", 2, false, 0, 96, 6, one_second);
  ASSERT_TRUE(b.ok);
  EXPECT_NEAR(b.rate_Bps, 1500 / (1514 / kLine), 0.01 * kLine);
  EXPECT_TRUE(b.budget_stop);
  EXPECT_LE(b.sent_bytes, kLine - 20000);
  double sent = 0;
  for (const auto& c : slow.train_calls) sent += c.count * (c.payload > 1 ? 1514 : 60);
  EXPECT_DOUBLE_EQ(sent, b.sent_bytes);
  EXPECT_EQ(slow.train_calls.size(), 4u);  // two pairs: the reading, then no more

  // No readable pair fits: the series ends without a rate, still within its allowance.
  FakeProber tight;
  tight.train_rule = line;
  const KTrainBallpark none = run_k_trains(tight, "198.51.100.1", 2, false, 0, 96, 6, [](double) { return 9000.0; });
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.budget_stop);
  EXPECT_LE(none.sent_bytes, 9000);

  // Slow uplinks behind deep queues, a first train bigger than the queue, and
  // an allowance of one second of the uplink less what the start-up spent
  // before: 0.25 Mbit/s (10 frames fit) affords a single pair, 0.8 Mbit/s (27
  // fit) a second train sized to the allowance, past the queue. Both read from
  // the heads of their cut trains. The first train is sized for the slowest
  // uplink: on 0.25 Mbit/s it is the shortest readable one (7 frames), not one
  // sized to a 0.5 Mbit/s guess that took the pass past its second.
  struct Case {
    double line_Bps;
    int fit;
    int calls;
    int first_frames;
  };
  for (const Case c : {Case{31250, 10, 2, 7}, Case{100000, 27, 4, 7}}) {
    FakeProber p;
    p.train_rule = [c](const testing_support::TrainCall& call) {
      return call.payload > 1 ? train_of(std::min(call.count, c.fit), 1514 / c.line_Bps * 1e6)
                              : train_of(call.count, 60 / c.line_Bps * 1e6);
    };
    const KTrainAllowance spent_21k = [](double rate) { return (rate > 0 ? rate : 62500) - 21000; };
    const KTrainBallpark k = run_k_trains(p, "198.51.100.1", 2, false, 0, 96, 6, spent_21k);
    ASSERT_TRUE(k.ok) << c.line_Bps;
    EXPECT_EQ(k.method, "slow");
    EXPECT_NEAR(k.rate_Bps, 1500 / (1514 / c.line_Bps), 0.01 * c.line_Bps);
    EXPECT_TRUE(k.budget_stop);
    EXPECT_EQ(p.train_calls.size(), static_cast<std::size_t>(c.calls));
    EXPECT_EQ(p.train_calls[0].count, c.first_frames);
  }
  // A 0.25 Mbit/s uplink's press affords one pair (12.5 KB, 0.4 s of it): where
  // its small train is unread (cut short), the large train's gap reads it.
  FakeProber unread_small;
  unread_small.train_rule = [](const testing_support::TrainCall& call) {
    return call.payload > 1 ? train_of(call.count, 1514 / 31250.0 * 1e6) : train_of(3, 15);
  };
  const KTrainBallpark alone =
      run_k_trains(unread_small, "198.51.100.1", 2, false, 0, 96, 6, [](double rate) { return 0.4 * (rate > 0 ? rate : 31250); });
  ASSERT_TRUE(alone.ok);
  EXPECT_EQ(alone.method, "slow");
  EXPECT_NEAR(alone.rate_Bps, 1500 / (1514 / 31250.0), 0.01 * 31250);
  EXPECT_EQ(unread_small.train_calls.size(), 2u);
  EXPECT_LE(alone.sent_bytes, 12500);
  // A fast uplink's train that lost its tail does not read, nor does a slow
  // series' single pair when the allowance had room for more and it failed.
  FakeProber cut_fast;
  cut_fast.train_rule = [](const testing_support::TrainCall& c) {
    return c.payload > 1 ? train_of(std::min(c.count, 50), 120) : train_of(c.count, 40);
  };
  EXPECT_FALSE(run_k_trains(cut_fast, "198.51.100.1", 2, false, 0, 96, 1).ok);
  FakeProber lone;
  int large_trains = 0;
  lone.train_rule = [&large_trains](const testing_support::TrainCall& c) {
    if (c.payload == 1) return train_of(c.count, 1900);
    return ++large_trains == 1 ? train_of(std::min(c.count, 10), 48000) : TtlTrainResult{};
  };
  EXPECT_FALSE(run_k_trains(lone, "198.51.100.1", 2, false, 0, 96, 3).ok);

  // A fast uplink affords the whole series after a short first train.
  FakeProber fast;
  fast.train_rule = [](const testing_support::TrainCall& c) { return train_of(c.count, c.payload > 1 ? 120 : 40); };
  const KTrainBallpark f =
      run_k_trains(fast, "198.51.100.1", 2, false, 0, 96, 6, [](double rate) { return rate > 0 ? rate : 62500.0; });
  ASSERT_TRUE(f.ok);
  EXPECT_FALSE(f.budget_stop);
  EXPECT_NEAR(f.rate_Bps, 12.5e6, 0.1e6);
  EXPECT_EQ(fast.train_calls.size(), 14u);  // the first pair told the rate only: six more
  EXPECT_EQ(fast.train_calls[0].count, 9);  // a pair of its size fits one second of 0.25 Mbit/s
  EXPECT_EQ(fast.train_calls[2].count, 96);
}

// Within an allowance the series stops once its reading is settled: two pairs
// that agree within 10 %, or three gaps of each kind, so that one spoiled train
// does not set half the median. An 8 Mbit/s uplink whose short first train
// read 1100 us (a shaper's burst let some frames through at once): with the
// pair that followed alone the reading was 15 % high; a third, smaller pair
// that fits the allowance outvotes it. Unspoiled, the second pair agrees with
// the first and the third is not sent; the same holds where the allowance
// would have shrunk a third pair to fit (a 20 Mbit/s uplink, tighter).
TEST(RunKTrains, WithinAnAllowanceAReadingSettlesOnTwoAgreeingPairsOrOnThree) {
  struct Case {
    double gap_us;        // the uplink's gap for one large frame
    double first_gap_us;  // the first large train's
    double allowance;
    int want_big;
  };
  const Case cases[] = {
      {1514, 1100, 210000, 3},   // spoiled first train: a third pair settles it
      {1514, 1514, 210000, 2},   // agreeing: no third
      {1514, 1420, 210000, 2},   // 6 % apart: still agreeing
      {606, 606, 420000, 2},     // 20 Mbit/s: a third pair would have been shrunk to fit
  };
  for (const Case& c : cases) {
    FakeProber p;
    int large = 0;
    p.train_rule = [&large, c](const testing_support::TrainCall& call) {
      if (call.payload == 1) return train_of(call.count, 5);
      return train_of(call.count, ++large == 1 ? c.first_gap_us : c.gap_us);
    };
    const double allowance = c.allowance;
    const KTrainBallpark k =
        run_k_trains(p, "198.51.100.1", 2, false, 0, 96, 6, [allowance](double) { return allowance; });
    ASSERT_TRUE(k.ok) << c.first_gap_us;
    EXPECT_NEAR(k.rate_Bps, 1500 / (c.gap_us * 1e-6), 0.05 * 1500 / (c.gap_us * 1e-6)) << c.first_gap_us;
    EXPECT_EQ(k.n_big, c.want_big) << c.first_gap_us;
    EXPECT_LE(k.sent_bytes, c.allowance);
  }
}

// The start-up series on an 8 Mbit/s uplink behind a 100 ms queue (66 large
// frames fit) while the host pauses 6 ms in every 15 and stamps the answers
// that waited in a batch (small ones too, 4 µs apart): whatever the pauses'
// phase the series reads the uplink within its budget, never above it by 2 %.
// Before, the median of batched gaps read up to 12 % high, and a first train
// whose head came in a batch read no slow uplink: the cut second train did not
// count and the series ended "no readable train fits" after 247 KB.
TEST(RunKTrains, ABusyHostsBatchedAnswersReadTheUplinkNeverHigh) {
  constexpr double kLineBps = 1e6;  // 8 Mbit/s: 1514 µs a large frame
  constexpr double kGapUs = 1514;
  constexpr double kSpentBefore = 22000;
  // The start-up budget: one second of 0.5 Mbit/s before a reading, then of a
  // quarter of the reading (one second of it at 0.25 to 0.5 Mbit/s).
  const KTrainAllowance start_up = [](double rate) {
    if (!(rate > 0)) return 62500 - kSpentBefore;
    return std::max(0.25 * rate, std::clamp(rate, 31250.0, 62500.0)) - kSpentBefore;
  };
  int read = 0;
  std::uint32_t seed = 12345;
  for (int run = 0; run < 30; ++run) {
    FakeProber p;
    p.train_rule = [&](const testing_support::TrainCall& c) {
      seed = seed * 1664525u + 1013904223u;  // each train meets the pauses at a phase of its own
      const double first = 30 + 12.0 * (seed >> 8) / (1u << 24);
      if (c.payload > 1) return busy_host_train(std::min(c.count, 66), kGapUs, 3, first, 12, 4);
      return busy_host_train(c.count, 4, 0, first, 12, 4);
    };
    const KTrainBallpark k = run_k_trains(p, "198.51.100.1", 2, true, 27, 96, 6, start_up);
    EXPECT_LE(k.sent_bytes, start_up(kLineBps));
    if (!k.ok) {
      EXPECT_GT(k.batched_trains, 0) << k.trains;  // the trace names the busy host
      continue;
    }
    ++read;
    EXPECT_EQ(k.method, "slow");
    EXPECT_LE(k.rate_Bps, 1.02 * kLineBps) << "run " << run << ": " << k.trains;
    EXPECT_GE(k.rate_Bps, 0.85 * kLineBps) << "run " << run << ": " << k.trains;
  }
  EXPECT_GE(read, 24);  // the others: three first trains in batches, no reading, never a wrong one
}

// Recorded k-train series (tests/fixtures/ktrain/*.txt): per series, the
// large and the small trains with their stamps, named datagrams and send stamps.
struct RecordedSeries {
  std::vector<TtlTrainResult> large, small;
};

std::vector<RecordedSeries> load_recorded(const std::string& name) {
  std::vector<RecordedSeries> series;
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/ktrain/" + name);
  EXPECT_TRUE(in) << name;
  TtlTrainResult* last = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line == "series") {
      series.emplace_back();
      last = nullptr;
      continue;
    }
    if (series.empty()) break;
    if (line[0] == 'L' || line[0] == 'S') {
      std::istringstream fields(line.substr(2));
      int sent = 0;
      fields >> sent;
      TtlTrainResult r;
      for (double t; fields >> t;) r.te_times_ms.push_back(t);
      r.te_count = static_cast<int>(r.te_times_ms.size());
      auto& kind = line[0] == 'L' ? series.back().large : series.back().small;
      kind.push_back(r);
      last = &kind.back();
      continue;
    }
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (last == nullptr) continue;
    if (key == "idx") {
      for (int i; fields >> i;) last->answered.push_back(i);
    } else if (key == "read") {
      for (double t; fields >> t;) last->read_ms.push_back(t);
    } else if (key == "sent") {
      for (std::string t; fields >> t;) last->sent_ms.push_back(t == "nan" ? std::nan("") : std::stod(t));
    }
  }
  return series;
}

// A prober that answers each train as the next recorded one of its kind was
// (in turn, over again), with the answers of the datagrams it sent only.
void replay(FakeProber& p, const RecordedSeries& rec, std::size_t& next_large, std::size_t& next_small) {
  p.train_rule = [&rec, &next_large, &next_small](const testing_support::TrainCall& c) {
    const TtlTrainResult& r = c.payload > 1 ? rec.large[next_large++ % rec.large.size()]
                                            : rec.small[next_small++ % rec.small.size()];
    TtlTrainResult out;
    for (std::size_t k = 0; k < r.te_times_ms.size(); ++k) {
      const int index = k < r.answered.size() ? r.answered[k] : static_cast<int>(k);
      if (index >= c.count) continue;
      out.te_times_ms.push_back(r.te_times_ms[k]);
      if (k < r.answered.size()) out.answered.push_back(index);
      if (k < r.read_ms.size()) out.read_ms.push_back(r.read_ms[k]);
    }
    out.te_count = static_cast<int>(out.te_times_ms.size());
    out.sent_ms.assign(r.sent_ms.begin(), r.sent_ms.begin() + std::min<std::ptrdiff_t>(
                                                                   c.count, static_cast<std::ptrdiff_t>(r.sent_ms.size())));
    return out;
  };
}

// The start-up budget: one second of 0.5 Mbit/s before a reading, then of a
// quarter of the reading (one second of it at 0.25 to 0.5 Mbit/s), with 22 KB
// spent before the trains.
double start_up_allowance(double rate) {
  return (rate > 0 ? std::max(0.25 * rate, std::clamp(rate, 31250.0, 62500.0)) : 62500.0) - 22000;
}

// Two recorded start-up series on the lab's 8 Mbit/s uplink under five busy
// loops (tests/fixtures/ktrain/busy_host_8mbit.txt): read between anchored
// answers they give the uplink within 2 % above it (they read 9 and 8.7
// Mbit/s from the median of batched gaps), classed slow with the series' own
// answer spacing though the busy gate read tau 264 and 609 us.
TEST(RunKTrains, RecordedBusyHostSeriesReadTheUplinkNeverHigh) {
  const std::vector<RecordedSeries> series = load_recorded("busy_host_8mbit.txt");
  ASSERT_EQ(series.size(), 2u);
  constexpr double kLineBps = 1e6;
  const double gate_tau_us[] = {264, 609};
  for (std::size_t i = 0; i < series.size(); ++i) {
    std::size_t next_large = 0, next_small = 0;
    FakeProber p;
    replay(p, series[i], next_large, next_small);
    const KTrainBallpark k = run_k_trains(p, "198.51.100.1", 2, true, gate_tau_us[i], 96, 6, start_up_allowance);
    ASSERT_TRUE(k.ok) << k.trains;
    EXPECT_EQ(k.method, "slow");
    EXPECT_LE(k.rate_Bps, 1.02 * kLineBps) << k.trains;
    EXPECT_GE(k.rate_Bps, 0.9 * kLineBps) << k.trains;
    EXPECT_EQ(burst_speed_class(k.rate_Bps, k_train_regime_tau_us(k, gate_tau_us[i])), "slow") << k.trains;
  }
}

// Recorded trains, each read alone: the uplink's gap or none, never one a
// bucket's head, a late stamp or a pause of the sender set. Before, the
// busy host's trains read 3.1 and 3.4 ms a frame on a 20 Mbit/s uplink (606
// us), and the sender's pause 3.7 ms on an 8 Mbit/s one (1514 us): past the
// pause, that train's head and two gaps are too few to read.
TEST(TrainFrameGap, RecordedTrainsReadTheUplinkOrNothing) {
  struct Case {
    const char* fixture;
    std::size_t train;
    int min_arrivals;
    double line_gap_us;  // 0: no spacing
    double tolerance;
  };
  const Case cases[] = {
      {"bucket_20mbit_quiet.txt", 0, 6, 0, 0},         // 7 frames the bucket passed whole
      {"bucket_20mbit_quiet.txt", 1, 40, 605.6, 0.03},  // 96 frames: 7 through the bucket, 89 queued
      {"busy_host_20mbit.txt", 0, 6, 0, 0},            // a bucket's head and one answer 18 ms late
      {"busy_host_20mbit.txt", 1, 40, 0, 0},           // stamped mostly in batches
      {"sender_pause_8mbit.txt", 0, 6, 0, 0},          // the sender held the second datagram 12.9 ms
  };
  for (const Case& c : cases) {
    const std::vector<RecordedSeries> series = load_recorded(c.fixture);
    ASSERT_FALSE(series.empty()) << c.fixture;
    ASSERT_GT(series[0].large.size(), c.train) << c.fixture;
    const TtlTrainResult& r = series[0].large[c.train];
    const auto gap = train_frame_gap_us(r, c.min_arrivals, 10.8);
    if (c.line_gap_us == 0) {
      EXPECT_FALSE(gap) << c.fixture << " #" << c.train << ": " << gap.value_or(0);
    } else {
      ASSERT_TRUE(gap) << c.fixture << " #" << c.train;
      EXPECT_NEAR(*gap, c.line_gap_us, c.tolerance * c.line_gap_us) << c.fixture << " #" << c.train;
    }
  }
}

// A first train a shaper's bucket let through whole is no busy host's batch:
// its answers came at the hop's pace, as soon as its pair's small ones, and
// the series goes on with trains that outrun the bucket and read the uplink
// (recorded on the lab's quiet 20 Mbit/s uplink, with and without the send
// stamps). Before, every 7-frame train read as stamped in a batch and the
// series read nothing. A first train whose last answer came 18 ms after the
// others is no bucket's: the series stays on short trains.
TEST(RunKTrains, AFirstTrainABucketPassedWholeLeadsToTrainsThatReadTheUplink) {
  const std::vector<RecordedSeries> quiet = load_recorded("bucket_20mbit_quiet.txt");
  ASSERT_EQ(quiet.size(), 1u);
  constexpr double kLineBps = 2.5e6;
  for (const bool send_stamps : {true, false}) {
    RecordedSeries rec = quiet[0];
    if (!send_stamps) {
      for (auto* kind : {&rec.large, &rec.small}) {
        for (TtlTrainResult& r : *kind) {
          r.sent_ms.clear();
          r.answered.clear();
        }
      }
    }
    std::size_t next_large = 0, next_small = 0;
    FakeProber p;
    replay(p, rec, next_large, next_small);
    const KTrainBallpark k = run_k_trains(p, "198.51.100.1", 2, true, 4, 96, 6, start_up_allowance);
    ASSERT_TRUE(k.ok) << k.trains;
    EXPECT_EQ(k.trains.rfind("L 7/7 unqueued, S 7/7", 0), 0u) << k.trains;
    EXPECT_EQ(k.batched_trains, 0) << k.trains;
    EXPECT_NEAR(k.rate_Bps, kLineBps, 0.05 * kLineBps) << k.trains;
    ASSERT_GE(p.train_calls.size(), 3u);
    EXPECT_EQ(p.train_calls[2].count, 96);
  }
  const std::vector<RecordedSeries> busy = load_recorded("busy_host_20mbit.txt");
  ASSERT_EQ(busy.size(), 1u);
  RecordedSeries late = busy[0];
  late.large.resize(1);
  late.small = quiet[0].small;
  std::size_t next_large = 0, next_small = 0;
  FakeProber p;
  replay(p, late, next_large, next_small);
  const KTrainBallpark k = run_k_trains(p, "198.51.100.1", 2, true, 4, 96, 6, start_up_allowance);
  EXPECT_EQ(k.trains.rfind("L 7/7 batched", 0), 0u) << k.trains;
  ASSERT_GE(p.train_calls.size(), 3u);
  EXPECT_EQ(p.train_calls[2].count, 7);
}

// The series' answer spacing outvotes a gate tau a busy host lengthened: an
// 8 Mbit/s reading with the gate's 609 µs was classed fast (a band search the
// budget had no room for), with its own 6 µs it is slow.
TEST(RunKTrains, TheSeriesOwnAnswerSpacingClassesTheReading) {
  FakeProber p;
  p.train_rule = [](const testing_support::TrainCall& c) {
    return c.payload > 1 ? train_of(std::min(c.count, 66), 1514) : train_of(c.count, 6);
  };
  const KTrainBallpark k = run_k_trains(p, "198.51.100.1", 2, true, 609, 96, 3);
  ASSERT_TRUE(k.ok);
  EXPECT_NEAR(k.answer_spacing_us, 6, 0.01);
  EXPECT_EQ(burst_speed_class(k.rate_Bps, k_train_regime_tau_us(k, 609)), "slow");
  EXPECT_EQ(burst_speed_class(k.rate_Bps, 609), "fast");
  EXPECT_DOUBLE_EQ(k_train_regime_tau_us(k, 3), 3);     // a lower gate tau stands
  EXPECT_DOUBLE_EQ(k_train_regime_tau_us(k, 0), 0);     // no gate tau: none
  EXPECT_DOUBLE_EQ(k_train_regime_tau_us(KTrainBallpark{}, 609), 609);
  EXPECT_EQ(k.trains.rfind("L 66/96 short, S 52/52 6 us, L 52/52 1514 us", 0), 0u) << k.trains;
}

TEST(BurstSpeedClass, FastWhenTheHopAnswersSlowerThanAFrameLeaves) {
  EXPECT_EQ(burst_speed_class(12.5e6, 60), "fast");  // 150 > 120
  EXPECT_EQ(burst_speed_class(12.5e6, 40), "slow");  // 100 < 120
  EXPECT_EQ(burst_speed_class(0, 40), "");
  EXPECT_EQ(burst_speed_class(12.5e6, 0), "");
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// A burst of 10 frames of 1500 B read against a 10 ms base RTT: 1 ms of wire
// time a frame at 12 Mbit/s (1.5e6 B/s), 16.5 kB counted (the marker's few bytes
// round into the frames). Sends 10 us apart unless a case holds one up.
struct OverflowCase {
  const char* name;
  std::optional<double> first_tx_ms;  // the kernel's send stamp of the first frame
  double marker_ms;
  double stall_ms;        // the sender held up this long ...
  std::size_t stall_at;   // ... before this send (0: none)
  double want_excess_ms;
  bool want_late;
};

TEST(ReadOverflowBurst, ExcessRunsFromTheFirstSendStampAndALateBurstHasNoRate) {
  constexpr std::uint32_t kOctets = 16500;
  const OverflowCase cases[] = {
      // Back to back: the marker waits behind 11 sends' wire time.
      {"back to back", 0.02, 21.02, 0, 0, 11.0, false},
      // Held up between the clock read and the first send: the kernel's stamp
      // starts the burst 4 ms later, so the held-up time is not read as drain.
      {"late start, stamped", 4.0, 25.0, 0, 0, 11.0, false},
      // The same without a send stamp: the start is the clock read (no better time).
      {"no stamp", std::nullopt, 21.0, 0, 0, 11.0, false},
      // Held up 3 ms after the first frame (1 ms of queue): the queue stood idle
      // for about 2 ms of the marker's 13 ms wait.
      {"stall early", 0.0, 23.0, 3.0, 1, 13.0, true},
      // Held up 3 ms before the ninth frame, with 8 ms queued ahead: harmless.
      {"stall behind a full queue", 0.0, 21.0, 3.0, 8, 11.0, false},
  };
  for (const OverflowCase& c : cases) {
    OverflowTiming t;
    t.first_tx_ms = c.first_tx_ms;
    t.marker_ms = c.marker_ms;
    const double start = c.first_tx_ms.value_or(0.0);
    double at = start + 0.005;
    for (std::size_t i = 0; i < 11; ++i) {
      if (c.stall_at != 0 && i == c.stall_at) at += c.stall_ms;
      t.sent_ms.push_back(at);
      at += 0.01;
    }
    const OverflowProbeResult r = read_overflow_burst(t, 10.0, kOctets);
    EXPECT_FALSE(r.incomplete) << c.name;
    EXPECT_NEAR(r.excess_ms, c.want_excess_ms, 1e-9) << c.name;
    EXPECT_EQ(r.late_send, c.want_late) << c.name << " idle " << r.idle_ms;
    EXPECT_EQ(r.has_rate, !c.want_late) << c.name;
    if (!c.want_late) EXPECT_NEAR(r.rate_Bps, kOctets / (c.want_excess_ms / 1000.0), 1e-6) << c.name;
  }
}

// A host slower than the line: the queue never builds, the marker answers soon
// after its own send and bytes / excess is the sender's pace (a 500 Mbit/s
// uplink read 168). That burst gives no rate; one the line held up does, even
// with the sends spread over half its drain.
TEST(ReadOverflowBurst, ABurstTheSenderPacedHasNoRate) {
  constexpr std::uint32_t kOctets = 16500;
  struct Case {
    const char* name;
    double send_span_ms;  // the 10 frames and the marker's send, evenly spread
    double marker_ms;     // over a 10 ms base RTT
    bool want_late;
  };
  const Case cases[] = {
      {"sends spread over 10.4 ms, answer 0.6 ms after the marker's send", 10.4, 21.0, true},
      {"sends spread over 9.8 ms, marker 1.2 ms in the queue", 9.8, 21.0, false},
      {"sends spread over 5 ms, marker 6 ms in the queue", 5.0, 21.0, false},
  };
  for (const Case& c : cases) {
    OverflowTiming t;
    t.first_tx_ms = 0.0;
    t.marker_ms = c.marker_ms;
    for (int i = 0; i <= 10; ++i) t.sent_ms.push_back(c.send_span_ms * i / 10.0);
    const OverflowProbeResult r = read_overflow_burst(t, 10.0, kOctets);
    EXPECT_EQ(r.sender_paced, c.want_late) << c.name;
    EXPECT_EQ(r.has_rate, !c.want_late) << c.name;
  }
}

TEST(ReadOverflowBurst, ASendStampAfterTheAnswerIsNoStartAndAShortExcessNoRate) {
  OverflowTiming t;
  t.first_tx_ms = 30.0;  // not this burst's
  t.marker_ms = 21.0;
  t.sent_ms = {0.01, 0.02};
  OverflowProbeResult r = read_overflow_burst(t, 10.0, 3000);
  EXPECT_NEAR(r.excess_ms, 11.0, 1e-9);
  t.first_tx_ms.reset();
  t.marker_ms = 10.2;
  r = read_overflow_burst(t, 10.0, 3000);
  EXPECT_TRUE(r.has_excess);
  EXPECT_FALSE(r.has_rate);
  EXPECT_FALSE(r.late_send);
}

}  // namespace
}  // namespace lineest
