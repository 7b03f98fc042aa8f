#include "lineest/core/backoff_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lineest {
namespace {

// A 2/0.5 Mbit/s line as the main loop sees it: triggers at half the line,
// the floor at half the lower trigger.
constexpr double kRxTrigger_Bps = 125000;  // 1 Mbit/s
constexpr double kTxTrigger_Bps = 31250;   // 0.25 Mbit/s
constexpr double kFloor_Bps = 15625;       // 0.125 Mbit/s
constexpr double kStep_s = 0.1;
constexpr double kDown_Bps = 250000;       // the 2 Mbit/s download filling the line
constexpr double kUp_Bps = 62500;          // the 0.5 Mbit/s upload
constexpr double kChatter_Bps = 2000;

// A stretch of steady traffic: seconds at rx and tx bytes/s, read every step.
struct Stretch {
  double s;
  double rx_Bps;
  double tx_Bps;
};

struct Counters {
  double t_s = 0;
  double rx = 0;
  double tx = 0;
  IfCounters now() const {
    IfCounters c;
    c.in_octets = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rx));
    c.out_octets = static_cast<std::uint32_t>(static_cast<std::uint64_t>(tx));
    c.ok = true;
    return c;
  }
  void play(BackoffWatch& w, const Stretch& st, double step_s = kStep_s) {
    for (double done = 0; done + 1e-9 < st.s; done += step_s) {
      t_s += step_s;
      rx += st.rx_Bps * step_s;
      tx += st.tx_Bps * step_s;
      w.read(now(), t_s);
    }
  }
};

struct Case {
  const char* name;
  double tail_quiet_s;           // the quiet tail of the capture that set the pause
  std::vector<Stretch> after;    // the traffic after the pause began
  bool new_transfer;
  const char* why;
};

TEST(BackoffWatch, TellsANewTransferFromTheTrafficThatSetThePause) {
  const std::vector<Case> cases = {
      {"download ended in the capture, upload 3 s later", 2.0,
       {{3.0, kChatter_Bps, kChatter_Bps}, {1.2, 3000, kUp_Bps}}, true,
       "the pause was set for a transfer that had ended"},
      {"upload just begun", 2.0, {{3.0, kChatter_Bps, 0}, {0.6, 3000, kUp_Bps}}, false,
       "0.6 s could still be a short fetch"},
      {"download still running after the capture", 0.0, {{8.0, kDown_Bps, 4000}}, false,
       "the traffic that gave nothing goes on: the pause holds"},
      {"a dip of 0.3 s in a running download", 0.0,
       {{2.0, kDown_Bps, 4000}, {0.3, 0, 0}, {3.0, kDown_Bps, 4000}}, false,
       "too short a dip to end a transfer"},
      {"download ended after the capture, then a new one", 0.0,
       {{1.0, kDown_Bps, 4000}, {2.0, kChatter_Bps, 0}, {1.5, kDown_Bps, 4000}}, true,
       "the quiet spell came after the pause began"},
      {"short fetches after a reading pause", 1.0,
       {{0.4, kDown_Bps, 4000}, {1.5, 0, 0}, {0.5, kDown_Bps, 4000}, {1.0, 0, 0}, {0.7, kDown_Bps, 4000}}, false,
       "no fetch outlasted a second: the pause is what keeps them uncaptured"},
      {"light traffic below the trigger for long", 2.0, {{5.0, 60000, 4000}}, false,
       "a stream below the trigger is no transfer to capture"},
  };
  for (const auto& c : cases) {
    BackoffWatch w;
    w.set_levels(kRxTrigger_Bps, kTxTrigger_Bps, kFloor_Bps);
    Counters k;
    w.capture_opened();
    w.read(k.now(), k.t_s);  // reads during the capture judge nothing
    k.t_s += 5.0;
    w.capture_closed(k.now(), k.t_s, c.tail_quiet_s);
    w.pause_began();
    for (const auto& st : c.after) k.play(w, st);
    EXPECT_EQ(w.new_transfer(), c.new_transfer) << c.name << ": " << c.why;
  }
}

// Reads far apart (an evaluation, a calibration between two passes) average
// over the gap: they start no run and end no quiet spell of their own.
TEST(BackoffWatch, AReadAfterALongGapJudgesNothing) {
  BackoffWatch w;
  w.set_levels(kRxTrigger_Bps, kTxTrigger_Bps, kFloor_Bps);
  Counters k;
  w.read(k.now(), k.t_s);
  k.play(w, {1.0, 0, 0});
  w.pause_began();
  EXPECT_FALSE(w.new_transfer());
  k.play(w, {3.0, kDown_Bps, 0}, 3.0);  // one read 3 s later
  EXPECT_EQ(w.run_s(), 0.0);
  k.play(w, {0.9, kDown_Bps, 0});
  EXPECT_FALSE(w.new_transfer()) << "the run counts from the first judged step";
  k.play(w, {0.2, kDown_Bps, 0});
  EXPECT_TRUE(w.new_transfer());
}

// After a capture the cool-down ends for a transfer in the direction the
// capture did not take, once it has run alone above its trigger for a second.
TEST(BackoffWatch, TellsATransferInTheOtherDirectionAfterACapture) {
  struct OtherCase {
    const char* name;
    bool captured_tx;
    std::vector<Stretch> after;
    bool ends;
  };
  const std::vector<OtherCase> cases = {
      {"upload 1.2 s after a download's capture", false, {{0.2, kChatter_Bps, 0}, {1.2, 3000, kUp_Bps}}, true},
      {"upload running at once, 1.1 s of it", false, {{1.1, 3000, kUp_Bps}}, true},
      {"upload of 0.7 s (a fetch's request)", false, {{0.7, 3000, kUp_Bps}, {1.0, 0, 0}}, false},
      {"the download goes on, its ACKs under the tx trigger", false, {{3.0, kDown_Bps, 8000}}, false},
      {"download and upload together", false, {{3.0, kDown_Bps, kUp_Bps}}, false},
      {"download after an upload's capture", true, {{0.5, 0, 0}, {1.1, kDown_Bps, 4000}}, true},
      {"the upload goes on after its capture", true, {{3.0, 3000, kUp_Bps}}, false},
  };
  for (const auto& c : cases) {
    BackoffWatch w;
    w.set_levels(kRxTrigger_Bps, kTxTrigger_Bps, kFloor_Bps);
    Counters k;
    w.capture_opened();
    k.t_s += 5.0;
    w.capture_closed(k.now(), k.t_s, 0.0);
    for (const auto& st : c.after) k.play(w, st);
    EXPECT_EQ(w.other_direction_transfer(c.captured_tx), c.ends) << c.name;
  }
}

PollSeries series(const std::vector<std::pair<std::int64_t, std::int64_t>>& entries) {
  PollSeries s;
  for (const auto& [t, b] : entries) {
    s.t_us.push_back(t);
    s.octets.push_back(b);
    s.pkts.push_back(1);
    s.late.push_back(0);
  }
  return s;
}

TEST(BackoffWatch, CaptureQuietTail) {
  // A 5 s capture from t = 0 to 5 s; bins of 0.1 s, the floor 15625 B/s is 1563 B a bin.
  const std::int64_t start = 0, end = 5000000;
  struct TailCase {
    const char* name;
    PollSeries rx, tx;
    double tail_s;
  };
  const std::vector<TailCase> cases = {
      {"download to the end", series({{4850000, 25000}, {4990000, 25000}}), {}, 0.0},
      {"download ended 2 s before the end, acks after", series({{2950000, 25000}, {3500000, 120}, {4500000, 80}}),
       {}, 2.0},
      {"upload to the end, nothing received", {}, series({{4999000, 6000}}), 0.0},
      {"no entry: the read failed, nothing known", {}, {}, 0.0},
      {"only chatter: quiet from the start", series({{1000000, 100}}), series({{2000000, 60}}), 5.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(capture_quiet_tail_s(c.rx, c.tx, start, end, kFloor_Bps), c.tail_s, 1e-9) << c.name;
  }
}

}  // namespace
}  // namespace lineest
