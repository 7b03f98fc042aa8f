// The committed value follows a line whose rate drops: readings of transfers
// that filled the line, agreeing below it across distinct transfers, lower it;
// one or two low readings never do. Rates in bytes/s, times in Unix seconds.
#include "lineest/decisions/line_follow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lineest/decisions/rx_decision.h"
#include "lineest/decisions/tx_decision.h"

namespace lineest {
namespace {

constexpr double MB = 1e6;
constexpr double T0 = 1'000'000.0;

CommittedLine line_of(double value) { return CommittedLine{true, value, T0, 0.8, ""}; }

TEST(LineFollow, ReadingsDecideWhetherTheLineFollows) {
  struct Row {
    const char* why;
    std::vector<std::pair<double, double>> readings;  // (seconds after T0, MB/s) against a 10 MB/s line
    double target;                                    // MB/s after the last reading, 0 = none
  };
  const Row rows[] = {
      {"one low reading (a slow server)", {{0, 5}}, 0},
      {"two low readings", {{0, 5}, {25, 5.1}}, 0},
      {"three agreeing across transfers", {{0, 5}, {25, 5.2}, {50, 4.9}}, 5},
      {"three agreeing within one burst of time", {{0, 5}, {5, 5}, {10, 5}}, 0},
      {"scattered low readings (slow servers, shared windows)", {{0, 3}, {25, 5}, {50, 7}}, 0},
      {"a filled reading at the line ends the run", {{0, 5}, {25, 5}, {40, 9.5}, {60, 5}}, 0},
      {"a reading inside the 8 % band ends the run", {{0, 5}, {25, 5}, {40, 9.3}, {60, 5}}, 0},
      {"a reading just past it joins the run", {{0, 8.9}, {25, 9}, {50, 8.9}}, 8.9},
      {"the run starts again after it", {{0, 5}, {25, 9.9}, {40, 5}, {60, 5}, {80, 5}}, 5},
      {"readings older than the window are dropped", {{0, 5}, {25, 5}, {1000, 5}}, 0},
      {"a drop of 20 % is followed", {{0, 8}, {25, 8}, {50, 8}}, 8},
  };
  // A queue that rose under the readings: two agreeing transfers, never one.
  LineFollowState rose;
  EXPECT_EQ(line_follow_observe(rose, line_of(10 * MB), true, 5 * MB, T0, -1).target, 0.0);
  EXPECT_EQ(line_follow_observe(rose, line_of(10 * MB), true, 5 * MB, T0 + 25, -1).target, 5 * MB);
  LineFollowState very;
  EXPECT_EQ(line_follow_observe(very, line_of(10 * MB), true, 5 * MB, T0, -5).target, 0.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    LineFollowState st;
    LineFollowVerdict v;
    for (const auto& [dt, mb] : row.readings) v = line_follow_observe(st, line_of(10 * MB), true, mb * MB, T0 + dt, 0);
    EXPECT_NEAR(v.target, row.target * MB, 0.001 * MB);
    if (row.target > 0) {
      EXPECT_TRUE(st.low.empty());
      EXPECT_DOUBLE_EQ(st.prior, 10 * MB);
    }
  }
}

// A line that drifts on while a run gathers: readings spread wider than the
// band hold no level the line kept; the run keeps those near the newest and
// decides when enough of them agree.
TEST(LineFollow, ADriftingLinesReadingsDecideOnlyWhereTheyAgreeWithTheNewest) {
  LineFollowState st;
  line_follow_observe(st, line_of(10 * MB), true, 9 * MB, T0, 0);
  line_follow_observe(st, line_of(10 * MB), true, 9 * MB, T0 + 25, 0);
  LineFollowVerdict v = line_follow_observe(st, line_of(10 * MB), true, 8 * MB, T0 + 50, 0);
  EXPECT_EQ(v.target, 0.0) << "9, 9, 8: a drift's readings";
  EXPECT_EQ(v.agreeing, 1);
  ASSERT_EQ(st.low.size(), 1u);
  line_follow_observe(st, line_of(10 * MB), true, 8 * MB, T0 + 75, 0);
  v = line_follow_observe(st, line_of(10 * MB), true, 8.1 * MB, T0 + 100, 0);
  EXPECT_DOUBLE_EQ(v.target, 8 * MB);
  // Upwards: 11, then 11.8 on a 10 line raise it to 11.4 (within the band of each other).
  LineFollowState up;
  line_follow_up_observe(up, line_of(10 * MB), true, 11 * MB, T0);
  const LineFollowVerdict u = line_follow_up_observe(up, line_of(10 * MB), true, 11.8 * MB, T0 + 25);
  EXPECT_DOUBLE_EQ(u.target, 11.4 * MB);
  EXPECT_TRUE(up.high.empty());
  LineFollowState steady;
  line_follow_observe(steady, line_of(10 * MB), true, 8 * MB, T0, 0);
  line_follow_observe(steady, line_of(10 * MB), true, 8 * MB, T0 + 25, 0);
  EXPECT_DOUBLE_EQ(line_follow_observe(steady, line_of(10 * MB), true, 8 * MB, T0 + 50, 0).target, 8 * MB);
  EXPECT_TRUE(steady.low.empty());
}

TEST(LineFollow, ReadingsAboveTheLineRaiseItOnTheSecond) {
  struct Row {
    const char* why;
    std::vector<std::pair<double, double>> readings;  // (seconds after T0, MB/s) against a 10 MB/s line
    int agreeing;                                     // after the last reading
    double target;                                    // MB/s, 0 = none
  };
  const Row rows[] = {
      {"one high reading", {{0, 20}}, 1, 0},
      {"two agreeing across transfers", {{0, 20}, {25, 21}}, 2, 20.5},
      {"two within one capture's time", {{0, 20}, {3, 20}}, 2, 0},
      {"two from short uploads a capture apart", {{0, 20}, {8, 20.4}}, 2, 20.2},
      {"two that disagree", {{0, 20}, {25, 30}}, 1, 0},
      {"a reading within 8 % above the line", {{0, 10.7}, {25, 10.7}}, 0, 0},
      {"a rise of 10 % is followed", {{0, 11}, {25, 11}}, 2, 11},
      {"a filled reading at the line ends the run", {{0, 20}, {10, 10}, {25, 20}}, 1, 0},
      {"so does one below it", {{0, 20}, {10, 5}, {25, 20}}, 1, 0},
      {"readings older than the window are dropped", {{0, 20}, {1000, 20}}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    LineFollowState st;
    LineFollowVerdict up;
    for (const auto& [dt, mb] : row.readings) {
      line_follow_observe(st, line_of(10 * MB), true, mb * MB, T0 + dt, 0);
      up = line_follow_up_observe(st, line_of(10 * MB), true, mb * MB, T0 + dt);
    }
    EXPECT_EQ(up.agreeing, row.agreeing);
    EXPECT_NEAR(up.target, row.target * MB, 0.001 * MB);
    if (row.target > 0) EXPECT_TRUE(st.high.empty());
  }
  // A high reading ends a low run, a ballpark line has no run, and nothing
  // moves a line that is not set.
  LineFollowState st;
  line_follow_observe(st, line_of(10 * MB), true, 5 * MB, T0, 0);
  line_follow_up_observe(st, line_of(10 * MB), true, 20 * MB, T0 + 10);
  EXPECT_TRUE(st.low.empty());
  EXPECT_EQ(line_follow_up_observe(st, line_of(10 * MB), false, 20 * MB, T0 + 30).agreeing, 0);
  EXPECT_EQ(line_follow_up_observe(st, CommittedLine{}, true, 20 * MB, T0 + 30).agreeing, 0);
}

TEST(LineFollow, BallparkLinesAndFreshHighWaterMarks) {
  LineFollowState st;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(line_follow_observe(st, line_of(10 * MB), false, 5 * MB, T0 + 30 * i, 0).target, 0.0);
  EXPECT_EQ(line_follow_observe(st, CommittedLine{}, true, 5 * MB, T0 + 200, 0).target, 0.0);

  // A fresh high-water mark above the readings asks for one more of them.
  LineFollowState marked;
  LineFollowVerdict v;
  for (int i = 0; i < 3; ++i) v = line_follow_observe(marked, line_of(10 * MB), true, 5 * MB, T0 + 30 * i, 1);
  EXPECT_EQ(v.target, 0.0);
  EXPECT_EQ(v.agreeing, 3);
  EXPECT_EQ(v.needed, 4);
  v = line_follow_observe(marked, line_of(10 * MB), true, 5 * MB, T0 + 90, 1);
  EXPECT_DOUBLE_EQ(v.target, 5 * MB);
}

TEST(LineFollow, TheLevelBeforeADropIsRememberedForHalfAnHour) {
  LineFollowState st;
  for (int i = 0; i < 3; ++i) line_follow_observe(st, line_of(10 * MB), true, 5 * MB, T0 + 30 * i, 0);
  const double t = T0 + 60;
  EXPECT_TRUE(line_follow_back(st, 9.5 * MB, t + 100));
  EXPECT_TRUE(line_follow_back(st, 11 * MB, t + 100));
  EXPECT_FALSE(line_follow_back(st, 7 * MB, t + 100));
  EXPECT_FALSE(line_follow_back(st, 10 * MB, t + 1801));
  EXPECT_FALSE(line_follow_back(LineFollowState{}, 10 * MB, t));
}

TEST(LineFollow, RangeText) {
  LineFollowVerdict v;
  v.lo = v.hi = 6.25 * MB;
  EXPECT_EQ(follow_range_text(v), "50 Mbit/s");
  v.lo = 6.1 * MB;
  EXPECT_EQ(follow_range_text(v), "49\xE2\x80\x93" "50 Mbit/s");
}

TEST(LineFollow, ReadingsAgree) {
  EXPECT_TRUE(readings_agree({5, 5.5, 5.7}));
  EXPECT_FALSE(readings_agree({5, 5.5, 5.8}));
  EXPECT_FALSE(readings_agree({5, 0}));
  EXPECT_FALSE(readings_agree({}));
}

// ---- the rx decision ----

// A lone poll, then after a 100 ms gap 3 s of 1 ms polls of 5000 B: 40 Mbit/s
// from idle, onset, sustained second and pick alike.
PollSeries download(std::int64_t octets = 5000) {
  PollSeries s;
  for (int i = 0; i <= 3000; ++i) {
    s.t_us.push_back(i == 0 ? 0 : (i == 1 ? 100000 : s.t_us.back() + 1000));
    s.octets.push_back(octets);
    s.pkts.push_back(4);
    s.late.push_back(0);
  }
  return s;
}

struct RxFake {
  CommittedLine line = line_of(10 * MB);  // 80 Mbit/s
  std::vector<double> followed;
  int forgotten = 0;
  std::vector<std::string> notes;
  double contested = -1;  // the last contest asked (-1: never asked)
  RxDecisionServices services() {
    RxDecisionServices s;
    s.committed = [this] { return line; };
    s.committed_measured = [] { return true; };
    // The commit gate: a passive reading more than 15 % below the line holds.
    s.commit = [this](double v, double, CommitSource, bool) {
      if (!(v > 0) || v < 0.85 * line.value) return CommitVerdict::hold;
      line.value = std::max(line.value, v);
      return CommitVerdict::refresh;
    };
    s.follow_down = [this](double target, const LineFollowVerdict&) {
      followed.push_back(target);
      line.value = target;
      return true;
    };
    s.forget_picks = [this] { ++forgotten; };
    s.contest = [this](double v) { contested = v; };
    s.note = [this](const std::string& t) { notes.push_back(t); };
    return s;
  }
};

RxDecisionInput rx_input(const PollSeries* rx, double now) {
  RxDecisionInput in;
  in.rx = rx;
  in.now = now;
  in.trigger_Bps = 0.5 * MB;
  in.onset.pre_idle_us = 5'000'000;
  in.onset.idle_period_us = 1000;
  in.onset.period_source = 3;
  in.pick = RankerPick{5 * MB, 0.9, true, RankerOutcome::picked};
  return in;
}

TEST(LineFollow, DownloadsThatFillADroppedLineLowerItOnTheThird) {
  const PollSeries rx = download();
  RxDecisionState st;
  RxFake est;
  EXPECT_FALSE(decide_rx(st, rx_input(&rx, T0), est.services()));
  EXPECT_FALSE(decide_rx(st, rx_input(&rx, T0 + 25), est.services()));
  EXPECT_TRUE(est.followed.empty());
  bool counted = false;
  for (const auto& n : est.notes) counted = counted || n.rfind("rx follow-down: 2 of 3 filled readings agree at 40 Mbit/s below 80 Mbit/s", 0) == 0;
  EXPECT_TRUE(counted) << ::testing::PrintToString(est.notes);
  // Meanwhile the old value is no measurement: the live value is the reading, a
  // lower bound (the rate held, one poll of a second below the delivery).
  EXPECT_NEAR(est.contested, 5 * MB, 0.002 * 5 * MB);
  EXPECT_LE(est.contested, 5 * MB);
  EXPECT_TRUE(decide_rx(st, rx_input(&rx, T0 + 50), est.services()));
  ASSERT_EQ(est.followed.size(), 1u);
  EXPECT_NEAR(est.followed[0], 5 * MB, 0.002 * 5 * MB);
  EXPECT_EQ(est.forgotten, 1);
  EXPECT_EQ(est.contested, 0.0);

  // With the dp-RTT certificate of a filling queue the second one does it.
  RxDecisionState rose;
  RxFake certified;
  for (int i = 0; i < 2; ++i) {
    RxDecisionInput in = rx_input(&rx, T0 + 25 * i);
    in.queue_rose = true;
    EXPECT_EQ(decide_rx(rose, in, certified.services()), i == 1);
  }
  EXPECT_EQ(certified.followed.size(), 1u);
}

// Without a pick (the ranker was unsure), a download that held its onset rate
// from idle while the line's downlink queue stood read the line all the same:
// it contests the old value and joins the run. Without the queue seen to
// stand its sender may have set the pace: nothing.
TEST(LineFollow, DownloadsWithoutAPickFollowTheLineWhereItsQueueStood) {
  const PollSeries rx = download();
  for (const bool stood : {true, false}) {
    SCOPED_TRACE(stood ? "the downlink queue stood" : "no queue seen");
    RxDecisionState st;
    RxFake est;
    for (int i = 0; i < 3; ++i) {
      RxDecisionInput in = rx_input(&rx, T0 + 25 * i);
      in.pick = RankerPick{};
      in.downlink_queue_stood = stood;
      decide_rx(st, in, est.services());
      if (i == 0 && stood) EXPECT_NEAR(est.contested, 5 * MB, 0.03 * 5 * MB);
    }
    if (stood && est.followed.empty()) ADD_FAILURE() << ::testing::PrintToString(est.notes);
    EXPECT_EQ(est.followed.size(), stood ? 1u : 0u);
    if (!stood) EXPECT_LE(est.contested, 0.0);
  }
}

TEST(LineFollow, ADownloadAtTheLineWithdrawsTheContest) {
  const PollSeries low = download();
  const PollSeries full = download(10000);  // 80 Mbit/s, the committed line
  RxDecisionState st;
  RxFake est;
  decide_rx(st, rx_input(&low, T0), est.services());
  EXPECT_NEAR(est.contested, 5 * MB, 0.002 * 5 * MB);
  RxDecisionInput in = rx_input(&full, T0 + 25);
  in.pick.rate = 10 * MB;
  decide_rx(st, in, est.services());
  EXPECT_EQ(est.contested, 0.0);
  EXPECT_TRUE(est.followed.empty());
  EXPECT_DOUBLE_EQ(est.line.value, 10 * MB);
}

// A page of parallel fetches: from idle at 5000 B a poll (the onset at the
// line's 40 Mbit/s), then a gap of `gap_ms` every 200 ms while fetches end and
// new ones begin.
PollSeries page_fetches(int gap_ms) {
  PollSeries s = download();
  for (std::size_t i = 2; i < s.octets.size(); ++i) {
    if (i > 700 && static_cast<int>((i - 700) % 200) < gap_ms) s.octets[i] = 0;
  }
  return s;
}

TEST(LineFollow, PageFetchesThatLeaveGapsNeverLowerTheLine) {
  // The fetches held the line's rate for their first 0.7 s, then about 0.85 of it.
  const PollSeries rx = page_fetches(35);
  RxDecisionState st;
  RxFake est;
  est.line = line_of(5 * MB);  // the line: 40 Mbit/s
  for (int i = 0; i < 5; ++i) {
    RxDecisionInput in = rx_input(&rx, T0 + 25 * i);
    in.pick = RankerPick{4.6 * MB, 0.9, true, RankerOutcome::picked};
    decide_rx(st, in, est.services());
  }
  EXPECT_TRUE(est.followed.empty()) << ::testing::PrintToString(est.notes);
  EXPECT_DOUBLE_EQ(est.line.value, 5 * MB);
}

TEST(LineFollow, DownloadsThatDidNotShowTheLineNeverLowerIt) {
  const PollSeries rx = download();
  struct Row {
    const char* why;
    void (*change)(RxDecisionInput&);
  };
  const Row rows[] = {
      {"foreign traffic shared the window", [](RxDecisionInput& in) { in.foreign_traffic = true; }},
      {"the pick disagrees with the onset and the sustained second",
       [](RxDecisionInput& in) { in.pick.rate = 3 * MB; }},
      {"the onset did not start from idle", [](RxDecisionInput& in) { in.onset.pre_idle_us = 2900; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    RxDecisionState st;
    RxFake est;
    for (int i = 0; i < 5; ++i) {
      RxDecisionInput in = rx_input(&rx, T0 + 25 * i);
      row.change(in);
      decide_rx(st, in, est.services());
    }
    EXPECT_TRUE(est.followed.empty());
    EXPECT_DOUBLE_EQ(est.line.value, 10 * MB);
    EXPECT_LE(est.contested, 0.0);  // nor do they contest it
  }
}

// ---- the tx decision ----

constexpr double Mbit = 125000.0;

PollSeries polls(std::int64_t octets, std::int64_t pkts) {
  PollSeries s;
  for (int i = 0; i < 1000; ++i) {
    s.t_us.push_back(i * 1000);
    s.octets.push_back(octets);
    s.pkts.push_back(pkts);
    s.late.push_back(0);
  }
  return s;
}

// A 20 Mbit/s tx line; each upload's pick reads 9 and its ACK onset 10 Mbit/s.
struct TxFake {
  PollSeries rx = polls(132, 2);
  PollSeries tx = polls(1250, 1);
  TxDecisionState state;
  CommittedLine line{true, 20 * Mbit, 0, 0.8, ""};
  std::vector<double> followed;
  std::vector<int> corroborated;
  RankerPick pick{9 * Mbit, 0.9, true, RankerOutcome::picked};
  double ceiling = 0;  // the ballpark ceiling
  double contested = -1;
  double tx_bytes = 1'250'000;  // the epoch's upload bytes, over its 1 s of polls
  double segments_per_ack = 0;  // >= 4: stretch ACKs, the ACK count is no clock
  double backlog_excess_ms = 0;
  std::optional<double> sent_long;  // what the upload sent over long windows
  bool rtt_rose = false;            // the RTT rose under the upload: the saturated path
  bool rtt_contended = false;       // it rose at a low load: others sharing the queue, by the gate
  bool own_only = false;            // the router counted nothing beside the upload's bytes

  bool run(double now, const std::string& backlog = "", bool foreign = false) {
    TxDecisionInput in;
    in.rx = &rx;
    in.tx = &tx;
    in.tx_bytes = tx_bytes;
    in.now_s = now;
    in.c_rx = {true, 40 * Mbit, 0, 0.8, ""};
    in.pre_idle_us = 5000;
    in.tx_backlog = backlog;
    in.foreign_traffic = foreign;
    in.ballpark_ceiling_Bps = ceiling;
    in.backlog_excess_ms = backlog_excess_ms;
    in.resent_share = 0;
    in.resent_segments = 0;
    if (rtt_rose) {
      in.sat_gate = in.gate_armed = true;
      in.gate_idle_ms = 10;
      in.gate_idle_mad_ms = 1;
      for (int i = 0; i < 8; ++i) in.rtt_tx_pairs.push_back({40, pick.rate});
    }
    if (rtt_contended) {
      in.sat_gate = in.gate_armed = true;
      in.gate_idle_ms = 10;
      in.gate_idle_mad_ms = 1;
      in.idle_floor_known = true;
      in.idle_floor_ms = 2;
      for (int i = 0; i < 8; ++i) in.rtt_tx_pairs.push_back({11, 1.1 * Mbit});
    }
    in.router_counted_own_only = own_only;
    TxDecisionHooks h;
    if (segments_per_ack > 0) {
      h.ack_segments = [this](const PollSeries&, const PollSeries&) { return segments_per_ack; };
      h.sent_sustained_rate = [this](const PollSeries&) -> std::optional<double> { return pick.rate; };
    } else if (sent_long) {
      h.sent_sustained_rate = [this](const PollSeries&) -> std::optional<double> { return sent_long; };
    }
    h.ranker_pick = [this](const PollSeries&, const PollSeries&, double, double, TxRankerStats* stats) {
      stats->bins = 4;
      return pick;
    };
    h.commit = [this](double v, double, CommitSource, int corr, double) {
      corroborated.push_back(corr);
      if (v < 0.85 * line.value) return CommitVerdict::hold;
      if (v > 1.15 * line.value && corr != 1) return CommitVerdict::hold;
      line.value = v;
      return CommitVerdict::up;
    };
    h.epoch_time_s = [now] { return now; };
    h.onset.idle_gate_period_us = [] { return 1000.0; };
    h.line.locked = [this](const std::function<void(LockedTxLine&)>& fn) {
      int tier = 3;
      CandidateHistory stepdown;
      LockedTxLine l{line, tier, stepdown, nullptr};
      fn(l);
    };
    h.follow_down = [this](double target, const LineFollowVerdict&) {
      followed.push_back(target);
      line.value = target;
      return true;
    };
    h.contest = [this](double v) { contested = v; };
    return decide_tx(in, state, h);
  }
};

TEST(LineFollow, UploadsFollowTheLineDownAndBackUp) {
  TxFake f;
  EXPECT_FALSE(f.run(T0));
  EXPECT_FALSE(f.run(T0 + 25));
  EXPECT_DOUBLE_EQ(f.contested, 9 * Mbit);
  EXPECT_TRUE(f.run(T0 + 50));
  ASSERT_EQ(f.followed.size(), 1u);
  EXPECT_DOUBLE_EQ(f.followed[0], 9 * Mbit);
  EXPECT_EQ(f.contested, 0.0);
  // Back at 20 Mbit/s: the remembered level corroborates the raise, and a
  // ballpark that followed the line down (ceiling 11) does not cap it.
  f.ceiling = 11 * Mbit;
  f.pick.rate = 19 * Mbit;
  f.tx = polls(2500, 2);
  f.rx = polls(264, 4);
  f.corroborated.clear();
  EXPECT_TRUE(f.run(T0 + 100));
  ASSERT_FALSE(f.corroborated.empty());
  EXPECT_EQ(f.corroborated.back(), 1);
  EXPECT_NEAR(f.line.value, 19 * Mbit, 0.5 * Mbit);
}

// The uplink rose from 10 to 20 Mbit/s, past any level the seat had before:
// the first upload that filled it contests the old value (shown as a lower
// bound), the second one raises it.
TxFake risen_line() {
  TxFake f;
  f.line.value = 10 * Mbit;
  f.pick.rate = 19 * Mbit;
  f.tx = polls(2500, 2);
  f.rx = polls(264, 4);
  f.tx_bytes = 2'500'000;
  return f;
}

TEST(LineFollow, UploadsThatFillARisenLineRaiseItOnTheSecond) {
  TxFake f = risen_line();
  EXPECT_FALSE(f.run(T0));
  EXPECT_DOUBLE_EQ(f.line.value, 10 * Mbit);
  EXPECT_GT(f.contested, 18 * Mbit);
  f.corroborated.clear();
  EXPECT_TRUE(f.run(T0 + 25));
  EXPECT_NEAR(f.line.value, 19 * Mbit, 0.5 * Mbit);
  EXPECT_EQ(f.corroborated.back(), 1);
  EXPECT_EQ(f.contested, 0.0);
  // A ballpark ceiling read while the line was slower (11) does not hold the
  // raise two uploads the line held agree on: it caps single readings only.
  TxFake capped = risen_line();
  capped.ceiling = 11 * Mbit;
  capped.run(T0);
  EXPECT_DOUBLE_EQ(capped.line.value, 10 * Mbit);
  EXPECT_GT(capped.contested, 18 * Mbit);
  capped.run(T0 + 8);
  EXPECT_NEAR(capped.line.value, 19 * Mbit, 0.5 * Mbit);
  // The same where the RTT rose under each upload: no upload commits the
  // ceiling (1.25 x the old line) as a reading, stepping the value up a
  // quarter at a time; the second raises the line.
  TxFake saturated = risen_line();
  saturated.ceiling = 12.5 * Mbit;
  saturated.rtt_rose = true;
  saturated.run(T0);
  EXPECT_DOUBLE_EQ(saturated.line.value, 10 * Mbit);
  EXPECT_GT(saturated.contested, 18 * Mbit);
  saturated.run(T0 + 8);
  EXPECT_NEAR(saturated.line.value, 19 * Mbit, 0.5 * Mbit);
  // Where the gate read the rise as others sharing the queue, uploads the
  // router counted alone still raise the line; without the meter's word they
  // are the shared line's lower bounds only.
  for (const bool own_only : {true, false}) {
    SCOPED_TRACE(own_only);
    TxFake contended = risen_line();
    contended.rtt_contended = true;
    contended.own_only = own_only;
    contended.run(T0);
    contended.run(T0 + 8);
    EXPECT_NEAR(contended.line.value, own_only ? 19 * Mbit : 10 * Mbit, 0.5 * Mbit);
  }
  // On an uplink where an upload met a boost bucket (its ACK onset ran at 20
  // Mbit/s, then the line held it to 9), faster uploads after idle may be the
  // bucket again: the run contests, never raises.
  TxFake boost = risen_line();
  boost.backlog_excess_ms = 30;
  boost.pick.rate = 9 * Mbit;
  boost.run(T0, "plateau");
  boost.pick.rate = 19 * Mbit;
  boost.run(T0 + 60, "plateau");
  boost.run(T0 + 85, "plateau");
  EXPECT_LE(boost.line.value, 10 * Mbit);
  EXPECT_GT(boost.contested, 18 * Mbit);
  // Uploads that shared the line with other devices never raise it, nor contest it.
  TxFake shared = risen_line();
  for (int i = 0; i < 3; ++i) shared.run(T0 + 25 * i, "", true);
  EXPECT_LE(shared.contested, 0.0);
  EXPECT_TRUE(shared.state.follow.high.empty());
}

// Stretch ACKs (four segments each): the ACK onset reads nothing of the line,
// but the bytes sent over long windows while the uplink queue stood do.
TEST(LineFollow, UploadsTheLineHeldRaiseItWithoutAnAckClock) {
  TxFake f = risen_line();
  f.segments_per_ack = 4;
  f.backlog_excess_ms = 30;
  f.run(T0, "plateau");
  EXPECT_DOUBLE_EQ(f.line.value, 10 * Mbit);
  EXPECT_GT(f.contested, 18 * Mbit);
  f.run(T0 + 25, "plateau");
  EXPECT_NEAR(f.line.value, 19 * Mbit, 0.5 * Mbit);
  // Without a queue seen to stand the sent bytes are the sender's offer: no run.
  TxFake offer = risen_line();
  offer.segments_per_ack = 4;
  for (int i = 0; i < 3; ++i) offer.run(T0 + 25 * i, "not_backlogged");
  EXPECT_DOUBLE_EQ(offer.line.value, 10 * Mbit);
  EXPECT_TRUE(offer.state.follow.high.empty());
}

TEST(LineFollow, WithoutARememberedLevelTheBallparkCeilingStillCaps) {
  TxFake f;
  f.line.value = 10 * Mbit;
  f.ceiling = 11 * Mbit;
  f.pick.rate = 19 * Mbit;
  f.tx = polls(2500, 2);
  f.rx = polls(264, 4);
  f.run(T0);
  EXPECT_DOUBLE_EQ(f.line.value, 10 * Mbit);
}

TEST(LineFollow, AnUploadThatCarriedTheLineWithdrawsTheContestFilledOrNot) {
  TxFake f;
  f.run(T0);
  EXPECT_DOUBLE_EQ(f.contested, 9 * Mbit);
  EXPECT_EQ(f.state.follow.low.size(), 1u);
  // Back at 19 Mbit/s, but the uplink queue was never seen standing: no
  // reading of the line, yet a bound at its value.
  f.pick.rate = 19 * Mbit;
  f.tx = polls(2500, 2);
  f.rx = polls(264, 4);
  f.run(T0 + 25, "not_backlogged");
  EXPECT_EQ(f.contested, 0.0);
  EXPECT_TRUE(f.state.follow.low.empty());
  EXPECT_DOUBLE_EQ(f.line.value, 20 * Mbit);
}

// The first upload after the line dropped often starts inside the old queue's
// drain: no ACK onset of its own. Its ACK clock and its own bytes read one rate
// while the uplink queue stood: the line held it, and it contests the old
// value at once. Where the ACK clock and the bytes part, what the line carried
// while the queue stood still contests a line well above it.
TEST(LineFollow, AnUploadTheLineHeldContestsWithoutAnOnset) {
  struct Row {
    const char* why;
    double pick_mbit;
    std::optional<double> sent_mbit;
    const char* backlog;
    double contested_mbit;  // after the first upload; 0: no contest
    bool followed;          // after three, 25 s apart
  };
  const Row rows[] = {
      {"the ACK clock and the bytes agree while the queue stood", 9, 9.1, "plateau", 9, true},
      {"they part: what the line carried while the queue stood", 12, 9, "plateau", 9, true},
      {"no queue seen: the sender's offer", 9, 9.1, "not_backlogged", 0, false},
      {"no bytes over long windows: no reading", 9, std::nullopt, "plateau", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TxFake f;
    f.rx = polls(0, 0);  // no ACKs counted: no onset
    f.backlog_excess_ms = 30;
    f.pick.rate = row.pick_mbit * Mbit;
    if (row.sent_mbit) f.sent_long = *row.sent_mbit * Mbit;
    f.run(T0, row.backlog);
    if (row.contested_mbit > 0) {
      EXPECT_NEAR(f.contested, row.contested_mbit * Mbit, 0.2 * Mbit);
    } else {
      EXPECT_LE(f.contested, 0.0);
    }
    f.run(T0 + 25, row.backlog);
    f.run(T0 + 50, row.backlog);
    EXPECT_EQ(!f.followed.empty(), row.followed);
  }
  // Where the ACK clock is disputed (24 against 19 sent), what the line
  // carried while the queue stood is what it carries at least: two such
  // uploads well above the line raise it to what they carried, never to the
  // ACK clock's reading (a plan upgrade's first uploads with stretch ACKs).
  TxFake risen = risen_line();
  risen.rx = polls(0, 0);
  risen.backlog_excess_ms = 30;
  risen.pick.rate = 24 * Mbit;
  risen.sent_long = 19 * Mbit;
  risen.run(T0, "plateau");
  EXPECT_DOUBLE_EQ(risen.line.value, 10 * Mbit);
  EXPECT_GT(risen.contested, 18 * Mbit);
  risen.run(T0 + 25, "plateau");
  EXPECT_NEAR(risen.line.value, 19 * Mbit, 0.5 * Mbit);
}

TEST(LineFollow, BoundsBelowTheLineEndNoRun) {
  LineFollowState st;
  line_follow_observe(st, line_of(10 * MB), true, 5 * MB, T0, 0);
  EXPECT_FALSE(line_follow_reached(st, line_of(10 * MB), 9 * MB));
  EXPECT_FALSE(line_follow_reached(st, CommittedLine{}, 9.5 * MB));
  EXPECT_EQ(st.low.size(), 1u);
  EXPECT_TRUE(line_follow_reached(st, line_of(10 * MB), 9.3 * MB));
  EXPECT_TRUE(st.low.empty());
}

TEST(LineFollow, UploadsThatDidNotFillTheLineNeverLowerIt) {
  TxFake app_limited;
  for (int i = 0; i < 5; ++i) app_limited.run(T0 + 25 * i, "not_backlogged");
  EXPECT_TRUE(app_limited.followed.empty());
  TxFake shared;
  for (int i = 0; i < 5; ++i) shared.run(T0 + 25 * i, "", true);
  EXPECT_TRUE(shared.followed.empty());
  TxFake unsure;
  unsure.pick.probability = 0.3;  // below the confidence floor: a lower bound
  for (int i = 0; i < 5; ++i) unsure.run(T0 + 25 * i);
  EXPECT_TRUE(unsure.followed.empty());
}

}  // namespace
}  // namespace lineest
