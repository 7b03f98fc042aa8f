// The tx queue slope. The fixture queue: an upload offered at 2 C into a line
// of C = 312 500 B/s (2.5 Mbit/s) with an idle RTT of 10 ms; a probe sent at
// t ms leaves the queue at 2t + 10 ms, so its RTT is t + 10 ms and the bytes
// sent by then grow by C per ms of leave time.
#include "lineest/passive/tx_queue_slope.h"

#include "lineest/decisions/commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lineest {
namespace {

constexpr double kC = 312500.0;

std::vector<BacklogSample> filling_queue() {
  std::vector<BacklogSample> s;
  for (int i = 0; i < 12; ++i) {
    const double t = 50.0 * i;
    s.push_back({t, t + 10, 2 * kC * t / 1000});
  }
  return s;
}

struct SlopeRun {
  TxSlopeOutcome out;
  std::vector<std::string> logs;
};

SlopeRun run(const TxSlopeInput& in, TxSlopeHistory& history) {
  SlopeRun r;
  r.out = estimate_tx_queue_slope(in, history, [&](const std::string& t) { r.logs.push_back(t); });
  return r;
}

TxSlopeInput input() {
  TxSlopeInput in;
  in.samples = filling_queue();
  in.probe_ran = true;
  in.is_tx = true;
  in.dp_base_med_ms = 10;
  in.dp_base_mad_ms = 1;
  in.witness_segments = 200;  // 312500 B/s over 550 ms needs 113
  in.delivery_backed = claim_is_delivery_backed;
  return in;
}

TEST(TxQueueSlope, SeedsACleanSlopeOnlyWithItsBytesProven) {
  struct Row {
    const char* why;
    double witness;
    int lan_flows;
    bool lan_veto;
    const char* last_line;
    bool seeded;
  };
  const Row rows[] = {
      {"witnessed and alone on the counter", 200, 0, false, "tx queue-slope: 2.5 Mbit/s [seeded]", true},
      {"too few segments for the bytes", 100, 0, false,
       "tx queue-slope: HELD (no delivery witness for the bytes it counted)", false},
      {"no segment counter", -1, 0, false, "tx queue-slope: HELD (no delivery witness for the bytes it counted)",
       false},
      {"LAN flows of unknown size", 200, 2, true,
       "tx queue-slope: HELD (a LAN transfer shares the counter this window read - LAN flows present, their bytes "
       "unmeasured)",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TxSlopeInput in = input();
    in.witness_segments = row.witness;
    in.lan_flows = row.lan_flows;
    in.lan_veto = row.lan_veto;
    TxSlopeHistory history;
    const SlopeRun r = run(in, history);
    EXPECT_EQ(r.out.verdict, "slope");
    EXPECT_EQ(r.out.seeded, row.seeded);
    ASSERT_EQ(r.logs.size(), 2u);
    EXPECT_EQ(r.logs[0].rfind("tx queue-slope: slope n=12 dwell=550ms offer=5.0Mbit/s", 0), 0u) << r.logs[0];
    EXPECT_EQ(r.logs[1], row.last_line);
    EXPECT_EQ(history.rates_Bps.size(), row.seeded ? 1u : 0u);
    if (row.seeded) EXPECT_NEAR(r.out.rate_Bps, kC, 1);
  }
}

TEST(TxQueueSlope, NoSamplesAndNoQueue) {
  TxSlopeHistory history;
  TxSlopeInput in = input();
  in.samples.clear();
  EXPECT_EQ(run(in, history).logs, std::vector<std::string>{"tx queue-slope: no samples (the first hop did not answer)"});
  in.probe_ran = false;
  in.skip_reason = "no TTL answered Time-Exceeded";
  EXPECT_EQ(run(in, history).logs,
            std::vector<std::string>{"tx queue-slope: skipped (no TTL answered Time-Exceeded)"});
  in.is_tx = false;
  EXPECT_TRUE(run(in, history).logs.empty());
  // An RTT that never leaves the idle baseline: the queue never stood.
  TxSlopeInput flat = input();
  for (auto& s : flat.samples) s.rtt_ms = 10.5;
  const SlopeRun r = run(flat, history);
  EXPECT_EQ(r.out.verdict, "not_backlogged");
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_NE(r.logs[0].find(" [no commit]"), std::string::npos);
}

// The sampler's windows: 12 probes 40 ms apart (500 ms a window), idle RTT
// 10 ms. A window at an upload's start meets no queue yet (a sender still
// opening its window); a later one meets the queue standing. Once one met it,
// the sampler looks on until the capture ends.
TEST(TxQueueSlope, TheSamplerLooksAgainUntilAWindowMeetsTheQueue) {
  enum Kind { idle, queue, idle_cut, queue_cut };  // _cut: a probe went unanswered after 8
  struct Row {
    const char* name;
    std::vector<Kind> windows;  // what each window would meet
    double deadline_ms;         // the first window starts at 0
    int expect_runs;
    int expect_kept;            // index of the window classified
    std::size_t expect_later;
  };
  const Row rows[] = {
      {"the first window meets the queue, two more fit", {queue, queue, idle}, 1500, 3, 0, 2},
      {"the sender ramps up: the second window meets it", {idle, queue, queue}, 1200, 2, 1, 0},
      {"never a queue: windows until the capture ends", {idle, idle, idle, idle}, 1500, 3, 2, 0},
      {"no room for a second window", {idle, queue}, 900, 1, 0, 0},
      {"a later window cut short without a queue keeps the whole one", {idle, idle_cut, queue}, 5000, 2, 0, 0},
      {"a later window cut short that met the queue", {idle, queue_cut}, 5000, 2, 1, 0},
      {"the first window cut short", {idle_cut, queue}, 5000, 1, 0, 0},
      {"after the queue, a window cut short ends the look", {queue, idle_cut, queue}, 5000, 2, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double now_ms = 0;
    int runs = 0;
    SamplerWindowActs acts;
    acts.now_ms = [&] { return now_ms; };
    acts.window = [&](std::vector<BacklogSample>& w) {
      const Kind k = row.windows.at(static_cast<std::size_t>(runs++));
      const bool cut = k == idle_cut || k == queue_cut;
      const bool stood = k == queue || k == queue_cut;
      for (int i = 0; i < (cut ? 8 : 12); ++i) {
        // The window's number rides in the bytes so the kept one can be told.
        w.push_back({40.0 * i, stood ? 30.0 + i : 10.1, 1e6 * runs + 25000.0 * i});
        now_ms += 40;
      }
      now_ms += 20;  // the last answer
      return !cut;
    };
    const SamplerWindows got = sample_uplink_queue(acts, 10.0, 0.3, row.deadline_ms);
    EXPECT_EQ(runs, row.expect_runs);
    ASSERT_FALSE(got.kept.empty());
    EXPECT_EQ(static_cast<int>(got.kept.front().bytes / 1e6) - 1, row.expect_kept);
    EXPECT_EQ(got.later.size(), row.expect_later);
  }
}

// The fixture's queue stood (drain C); later windows of 12 probes 50 ms apart.
// A probe that meets an empty queue while the sender goes on below C but at
// most of it shows the line had room: the sender fell back below it after its
// start (a Wi-Fi link's upload at 44 of 50 Mbit/s after a first window that
// met the queue). A sender at C keeps the line full, queue or not; an upload
// that ended, or a queue that still stands, shows nothing.
TEST(TxQueueSlope, AQueueThatEmptiedWhileTheSenderSentOnIsNoHold) {
  struct Row {
    const char* name;
    double rtt_ms;      // every later probe's RTT (idle 10, bar 3)
    double send_share;  // the sender's rate after each probe, of C
    int idle_probes;    // how many of the window's probes meet the empty queue (the rest 40 ms)
    bool emptied;
  };
  const Row rows[] = {
      {"empty queue under a sender at 0.9 C", 10.5, 0.9, 12, true},
      {"empty queue under a sender at C: the line is full", 10.5, 1.0, 12, false},
      {"queue still standing", 40, 0.9, 12, false},
      {"the upload ended: empty queue, nothing sent", 10.5, 0, 12, false},
      {"the sender fell to half of C", 10.5, 0.5, 12, false},
      {"a single probe slipped between bursts", 10.5, 0.9, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TxSlopeInput in = input();
    std::vector<BacklogSample> w;
    for (int i = 0; i < 12; ++i) {
      const double t = 50.0 * i;
      w.push_back({t, i < row.idle_probes ? row.rtt_ms : 40.0, row.send_share * kC * t / 1000});
    }
    in.later = {w};
    TxSlopeHistory history;
    const SlopeRun r = run(in, history);
    EXPECT_EQ(r.out.emptied, row.emptied);
    EXPECT_TRUE(r.out.seeded);  // the drain was read while the queue stood
    ASSERT_FALSE(r.logs.empty());
    EXPECT_EQ(r.logs[0].find("the queue emptied later") != std::string::npos, row.emptied) << r.logs[0];
  }
}

// A window of probes 50 ms apart, idle RTT 10 ms: until stop_ms the sender
// keeps a queue of queue_ms standing at the rate the line carries (rate_Bps
// until fast_until_ms, then slow_Bps); after it the queue drains and the
// bytes stand. A probe sent at t leaves the queue at t + its RTT.
std::vector<BacklogSample> held_window(int probes, double rate_Bps, double fast_until_ms, double slow_Bps,
                                       double queue_ms, double stop_ms) {
  std::vector<BacklogSample> w;
  for (int i = 0; i < probes; ++i) {
    const double t = 50.0 * i;
    const double sent_to = std::min(t, stop_ms);
    const double bytes = rate_Bps * std::min(sent_to, fast_until_ms) / 1000 +
                         slow_Bps * std::max(0.0, sent_to - fast_until_ms) / 1000;
    w.push_back({t, 10 + std::max(0.0, queue_ms - std::max(0.0, t - stop_ms)), bytes});
  }
  return w;
}

// The slowest stretch the queue stood through reads what the line sustained:
// a boost bucket that let the upload's start through at 4 C shows in the mean
// drain, never in the slow tail after it ran dry.
TEST(TxQueueSlope, TheSlowestStandingStretchReadsTheSustainedRate) {
  constexpr double kNever = 1e9;
  const auto plain = [](double rate) { return held_window(12, rate, kNever, 0, 40, kNever); };
  struct Row {
    const char* name;
    std::vector<BacklogSample> kept;
    std::vector<std::vector<BacklogSample>> later;
    double expect;  // x C; 0: no stretch
  };
  std::vector<BacklogSample> straggler = held_window(24, kC, kNever, 0, 40, 800);
  for (auto& p : straggler)
    if (p.t_ms > 800) p.rtt_ms = 13.5;  // once the sender stopped, a few bytes stand before each probe
  const Row rows[] = {
      {"a plain line: every stretch reads C", filling_queue(), {plain(kC), plain(kC)}, 1.0},
      {"a boost ran dry between windows", plain(4 * kC), {plain(kC)}, 1.0},
      {"a boost ran dry within the window", held_window(20, 4 * kC, 200, kC, 40, kNever), {}, 1.0},
      {"a boost still running in the last window reads it", plain(4 * kC), {plain(4 * kC)}, 4.0},
      {"the sender's climb into the queue reads low: later windows read the held queue", plain(0.97 * kC),
       {plain(kC)}, 1.0},
      {"the upload ended in the classified window", plain(kC), {held_window(12, 0, kNever, 0, 0, kNever)}, 1.0},
      {"the sender stopped: the draining queue reads nothing below C", filling_queue(),
       {held_window(12, kC, kNever, 0, 200, 300)}, 1.0},
      {"a straggler's bytes after the queue emptied", filling_queue(), {straggler}, 1.0},
      {"the upload ended; a download's ACKs then wait behind the queue down the line", plain(kC),
       {held_window(12, kC, kNever, 0, 40, 300), held_window(80, 0.25 * kC, kNever, 0, 40, kNever)}, 1.0},
      {"a slower stretch shorter than 300 ms", plain(4 * kC), {held_window(6, 2 * kC, kNever, 0, 40, kNever)}, 4.0},
      {"slow stretches of too few bytes to outweigh a frame's race", filling_queue(),
       {held_window(20, 0.5 * kC, kNever, 0, 40, kNever)}, 1.0},
      {"a sender fallen below the line, the RTT within 2 ms of idle", filling_queue(),
       {held_window(24, 0.5 * kC, kNever, 0, 1.5, kNever)}, 1.0},
      {"a line idle but for a few small packets", {}, {held_window(12, 1000, kNever, 0, 1.5, kNever)}, 0},
      {"no windows", {}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(slowest_standing_drain(row.kept, row.later, 10, 0.3), row.expect * kC, 1e-6 * kC);
  }
  // The outcome carries it and the trace shows it.
  TxSlopeInput in = input();
  in.samples = plain(4 * kC);
  in.later = {plain(kC)};
  TxSlopeHistory history;
  const SlopeRun r = run(in, history);
  EXPECT_NEAR(r.out.slowest_drain_Bps, kC, 1e-6 * kC);
  EXPECT_NEAR(r.out.drain_Bps, 4 * kC, 1e-6 * kC);
  ASSERT_FALSE(r.logs.empty());
  EXPECT_NE(r.logs[0].find(" slowest=2.500Mbit/s"), std::string::npos) << r.logs[0];
}

TEST(TxQueueSlope, HistoryKeepsSixteenAndItsLowQuartile) {
  TxSlopeHistory h;
  for (int i = 1; i <= 5; ++i) h.add(i * 1e5);
  EXPECT_EQ(h.low_Bps(), 0);  // fewer than six slopes
  h.add(6e5);
  EXPECT_GT(h.low_Bps(), 0);
  for (int i = 7; i <= 17; ++i) h.add(i * 1e5);
  EXPECT_EQ(h.rates_Bps.size(), 16u);
  EXPECT_EQ(h.rates_Bps.front(), 2e5);
}

}  // namespace
}  // namespace lineest
