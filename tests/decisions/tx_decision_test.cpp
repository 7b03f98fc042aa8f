// The tx decision's paths. The fixture epoch: 1000 polls of 1 ms; the tx side
// sends 1250 B per poll (a 10 Mbit/s sent bound), the rx side carries 2 ACKs per
// poll. The ranker's pick is scripted (no trained model ships); rates are
// bytes/s, named in Mbit/s in the comments.
#include "lineest/decisions/tx_decision.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/decisions/reading_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lineest {
namespace {

constexpr double Mbit = 125000.0;

PollSeries series(std::int64_t octets, std::int64_t pkts) {
  PollSeries s;
  for (int i = 0; i < 1000; ++i) {
    s.t_us.push_back(i * 1000);
    s.octets.push_back(octets);
    s.pkts.push_back(pkts);
    s.late.push_back(0);
  }
  return s;
}

struct Commit {
  double value;
  double confidence;
  CommitSource source;
  int corroborated;
};

struct Harness {
  PollSeries rx = series(132, 2);
  PollSeries tx = series(1250, 1);
  TxDecisionInput in;
  TxDecisionState state;
  RankerPick pick;
  CommitVerdict verdict = CommitVerdict::up;
  std::string hold_reason;
  std::vector<std::string> notes, logs;
  std::vector<Commit> commits, measured;
  std::vector<double> held;
  bool self_heal_demotes = false;
  // Top-up.
  bool duty_allows = false, slot_free = true, accepted = true;
  std::string host = "192.0.2.1";
  FloodTopUpResult flood_result;
  double flood_offered = 0;  // bytes/s
  int slots_taken = 0, slots_released = 0, floods = 0, bursts_on = 0, bursts_off = 0;
  double last_active = 0;

  Harness() {
    in.rx = &rx;
    in.tx = &tx;
    in.tx_bytes = 1'250'000;
    in.now_s = 1e9;
    in.ifindex = 2;
    in.c_rx = {true, 40 * Mbit, 0, 0.8, ""};
    in.pre_idle_us = 5000;
    in.last_active = &last_active;
    pick = {9 * Mbit, 0.9, true, RankerOutcome::picked};
  }

  // The reading gate as the estimator runs it: the evidence the decision
  // reported of its upload, and whether others used the line beside it.
  ReadingEvidence evidence;
  double stated_floor = 0;
  std::vector<std::string> gate_texts;
  ReadingVerdict gated(Outlet outlet, double v, int tier) {
    ReadingEvidence e = evidence;
    e.origin = EvidenceOrigin::transfer;
    e.shared = in.foreign_traffic;
    e.counted_Bps = in.foreign_traffic ? in.router_counted_Bps : 0.0;
    e.floor_Bps = stated_floor;
    const ReadingVerdict g = gate_reading(e, outlet, v, tier, {});
    if (const std::string t = gate_text(1, outlet, v, g); !t.empty()) gate_texts.push_back(t);
    return g;
  }

  std::vector<double> bounds;
  // The hooks with each committed lower bound kept in `bounds` and the
  // upload's sustained send rate read as sent_Bps.
  TxDecisionHooks hooks_recording_bounds(double sent_Bps) {
    TxDecisionHooks h = hooks();
    h.sent_sustained_rate = [sent_Bps](const PollSeries&) { return std::optional<double>(sent_Bps); };
    h.commit_lower_bound = [this](double v, double) {
      const ReadingVerdict g = gated(Outlet::lower_bound, v, 2);
      if (!g.pass) return CommitVerdict::hold;
      bounds.push_back(g.value_Bps);
      return CommitVerdict::up;
    };
    return h;
  }

  TxDecisionHooks hooks() {
    TxDecisionHooks h;
    h.note = [this](const std::string& t) { notes.push_back(t); };
    h.log = [this](const std::string& t) { logs.push_back(t); };
    h.ranker_pick = [this](const PollSeries&, const PollSeries&, double, double, TxRankerStats* stats) {
      stats->bins = 4;
      return pick;
    };
    h.commit = [this](double v, double c, CommitSource s, int corr, double) {
      const ReadingVerdict g = gated(Outlet::line, v, 3);
      if (!g.pass) return CommitVerdict::hold;
      commits.push_back({g.value_Bps, c, s, corr});
      return verdict;
    };
    h.transfer_read = [this](double sent, double carried, bool paced) {
      evidence.sent_Bps = sent;
      evidence.carried_Bps = carried;
      evidence.floor_Bps = carried;  // an upload's queue drain is certain
      evidence.paced = paced;
    };
    h.state_bound = [this](double v) {
      const ReadingVerdict g = gated(Outlet::lower_bound, v, 2);
      if (!g.pass) return 0.0;
      stated_floor = std::max(stated_floor, g.value_Bps);
      return g.value_Bps;
    };
    h.commit_measured = [this](const std::string&, double v, double) {
      measured.push_back({v, 1, CommitSource::measured, 1});
      return CommitVerdict::up;
    };
    h.verdict_text = [](CommitVerdict v) { return std::string("[") + to_string(v) + "]"; };
    h.raise_hold_reason = [this](int, double) { return hold_reason; };
    h.set_held_candidate = [this](double v) { held.push_back(v); };
    h.epoch_time_s = [this] { return in.now_s; };
    h.onset.note = h.note;
    h.onset.idle_gate_period_us = [] { return 1000.0; };
    h.line.note = h.note;
    h.line.log = h.log;
    h.line.locked = [this](const std::function<void(LockedTxLine&)>& fn) {
      CommittedLine line{true, 20 * Mbit, 0, 0.8, ""};
      int tier = 3;
      CandidateHistory stepdown;
      LockedTxLine l{line, tier, stepdown, nullptr};
      fn(l);
    };
    h.follow_reading = [this](double v) {
      const ReadingVerdict g = gated(Outlet::follow, v, 0);
      return g.pass ? g.value_Bps : 0.0;
    };
    h.line.lower = [this](double target, const std::function<bool(double, LockedTxLine&)>& fn) {
      const ReadingVerdict g = gated(Outlet::follow, target, 0);
      if (!g.pass) return false;
      CommittedLine line{true, 20 * Mbit, 0, 0.8, ""};
      int tier = 3;
      CandidateHistory stepdown;
      LockedTxLine l{line, tier, stepdown, nullptr};
      return fn(g.value_Bps, l);
    };
    if (self_heal_demotes) {
      // A committed line far above three agreeing gated onsets over the floor.
      in.hwm_enabled = true;
      in.demotion.hwm_enabled = true;
      in.demotion.now_s = in.now_s;
      in.demotion.mark = {1 * Mbit, in.now_s};
      for (int i = 0; i < 3; ++i) state.self_heal_candidates.push_back({in.now_s - 1, 5 * Mbit});
      for (int i = 0; i < 3; ++i) state.onsets_gated.push_back({in.now_s - 10 - i, 5 * Mbit});
    }
    TxTopUpHooks& t = h.topup;
    t.duty_gate = [this](double, double) { return duty_allows; };
    t.mono_now_s = [] { return 5000.0; };
    t.begin_slot = [this](const std::string&) {
      if (!slot_free) return false;
      ++slots_taken;
      return true;
    };
    t.end_slot = [this] { ++slots_released; };
    t.set_active_burst = [this](bool on) { ++(on ? bursts_on : bursts_off); };
    t.flood_host = [this] { return host; };
    t.terms_accepted = [this] { return accepted; };
    t.flood = [this](double offered, const std::string&) {
      ++floods;
      flood_offered = offered;
      return flood_result;
    };
    return h;
  }

  bool run() { return decide_tx(in, state, hooks()); }
  bool noted(const std::string& prefix) const {
    for (const auto& n : notes) {
      if (n.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // A sentence of the decision's or of the gate's that starts with prefix.
  bool said(const std::string& prefix) const {
    if (noted(prefix)) return true;
    for (const auto& n : gate_texts) {
      if (n.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

TEST(TxDecision, Paths) {
  enum Gate { off, rose, no_rise, contended };
  struct Row {
    const char* why;
    bool rx_committed;
    double ballpark;  // Mbit/s
    double pick;      // Mbit/s; 0: no pick
    double probability;
    Gate gate;
    const char* backlog;
    const char* note;  // the deciding sentence
    double commit;     // Mbit/s committed; 0: none
    double confidence;
    bool foreign = false;  // others used the line beside the upload
  };
  const Row rows[] = {
      {"no reference: rx before tx", false, 0, 9, 0.9, off, "", "tx: abstain (rx not measured yet; rx-before-tx rule)",
       0, 0},
      {"undecided beside others' traffic: a bound", true, 0, 9, 0.9, off, "",
       "tx: >= 10 Mbit/s LOWER BOUND (no saturation evidence, and others used the line beside the upload", 0, 0, true},
      {"no pick (model unavailable)", true, 0, 0, 0, off, "", "tx: abstain (no usable tx candidates)", 0, 0},
      {"undecided and sure: confident", true, 0, 9, 0.9, off, "", "tx confident: 9 Mbit/s [up]", 9, 0.45},
      {"a pick above the sent bound commits the bound", true, 0, 15, 0.9, off, "", "tx confident: 1", 10, 0.45},
      {"below the --tx-conf floor", true, 0, 9, 0.3, off, "", "tx: >= 10 Mbit/s LOWER BOUND (no saturation evidence)",
       0, 0},
      {"a ballpark reference has no confidence floor", false, 9, 9, 0.3, off, "", "tx confident: 9 Mbit/s [up]", 9,
       0.45},
      {"the queue never stood", true, 0, 9, 0.9, off, "not_backlogged",
       "tx: >= 10 Mbit/s LOWER BOUND (no saturation evidence: queue-slope read not_backlogged", 0, 0},
      {"the pick beyond the ballpark ceiling", true, 4, 9, 0.9, off, "",
       "tx: >= 4 Mbit/s LOWER BOUND (ML pick clamped to the ballpark ceiling 5 Mbit/s - a bound, not a reading)", 0,
       0},
      {"the RTT rose: saturated", true, 0, 9, 0.9, rose, "", "tx SATURATED: 9 Mbit/s [up]", 9, 0.85},
      {"a contended line", true, 0, 9, 0.9, contended, "", "tx: >= 10 Mbit/s LOWER BOUND (shared/contended line)", 0,
       0},
      {"no rise, pick 1.11 x the ballpark", true, 9, 10, 0.6, no_rise, "", "tx ==ballpark: 10 Mbit/s [up]", 10, 0.8},
      {"no rise, pick 1.33 x the ballpark", true, 9, 12, 0.6, no_rise, "",
       "tx: >= 9 Mbit/s LOWER BOUND [ACK-clock >> ballpark: compression excluded]", 0, 0},
      {"no rise, pick 1.22 x the ballpark", true, 9, 11, 0.6, no_rise, "",
       "tx: >= 9 Mbit/s LOWER BOUND (saturation unconfirmed)", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Harness h;
    if (!row.rx_committed) h.in.c_rx = {};
    h.in.ballpark_Bps = row.ballpark * Mbit;
    h.in.ballpark_ceiling_Bps = 1.25 * row.ballpark * Mbit;
    h.pick = row.pick > 0 ? RankerPick{row.pick * Mbit, row.probability, true, RankerOutcome::picked}
                          : RankerPick{0, 0, false, RankerOutcome::model_unavailable};
    h.in.tx_backlog = row.backlog;
    h.in.foreign_traffic = row.foreign;
    if (row.gate != off) {
      h.in.sat_gate = h.in.gate_armed = true;
      h.in.gate_idle_ms = 10;
      h.in.gate_idle_mad_ms = 1;
      const double rtt = row.gate == rose ? 40 : 11;
      for (int i = 0; i < 8; ++i) h.in.rtt_tx_pairs.push_back({rtt, 1.1 * Mbit});
      if (row.gate == contended) {
        h.in.idle_floor_known = true;
        h.in.idle_floor_ms = 2;
      }
    }
    const bool result = h.run();
    EXPECT_TRUE(h.noted(row.note)) << ::testing::PrintToString(h.notes);
    if (row.commit > 0) {
      ASSERT_EQ(h.commits.size(), 1u);
      EXPECT_NEAR(h.commits[0].value, row.commit * Mbit, 0.05 * row.commit * Mbit);
      EXPECT_DOUBLE_EQ(h.commits[0].confidence, row.confidence);
      EXPECT_TRUE(result);
    } else {
      EXPECT_TRUE(h.commits.empty());
      EXPECT_FALSE(result);
    }
  }
}

TEST(TxDecision, ARiseUnderHalfTheBallparkIsTheLineWhereTheRouterCountedOnlyOurBytes) {
  // The ballpark (20 Mbit/s) was read before the line dropped to 9.5: the
  // upload's own rise comes under half of it, which alone reads as others
  // sharing the queue. Where the router counted nothing beside the upload,
  // the rise was its own: a saturated reading of the line as it is now.
  for (const bool own_only : {false, true}) {
    SCOPED_TRACE(own_only);
    Harness h;
    h.in.ballpark_Bps = 20 * Mbit;
    h.in.ballpark_ceiling_Bps = 25 * Mbit;
    h.pick = RankerPick{9.5 * Mbit, 0.9, true, RankerOutcome::picked};
    h.in.sat_gate = h.in.gate_armed = true;
    h.in.gate_idle_ms = 10;
    h.in.gate_idle_mad_ms = 1;
    h.in.router_counted_own_only = own_only;
    for (int i = 0; i < 8; ++i) h.in.rtt_tx_pairs.push_back({40, 9.5 * Mbit});
    (void)h.run();
    EXPECT_EQ(h.noted("tx: >= "), !own_only) << ::testing::PrintToString(h.notes);
    EXPECT_EQ(h.noted("tx SATURATED: "), own_only) << ::testing::PrintToString(h.notes);
    EXPECT_EQ(h.noted("tx: the RTT rose under this upload alone, under half of 20 Mbit/s"), own_only);
  }
}

TEST(TxDecision, StretchAcksGiveALowerBoundOnEveryPath) {
  // A pick that would commit on each path (confident, saturated, agreeing with
  // the ballpark); with a coalescing receiver's ACKs none of it is a reading.
  enum Gate { off, rose, no_rise };
  for (const Gate gate : {off, rose, no_rise}) {
    SCOPED_TRACE(static_cast<int>(gate));
    Harness h;
    h.in.ballpark_Bps = 9 * Mbit;
    h.in.ballpark_ceiling_Bps = 1.25 * 9 * Mbit;
    if (gate != off) {
      h.in.sat_gate = h.in.gate_armed = true;
      h.in.gate_idle_ms = 10;
      h.in.gate_idle_mad_ms = 1;
      for (int i = 0; i < 8; ++i) h.in.rtt_tx_pairs.push_back({gate == rose ? 40.0 : 11.0, 1.1 * Mbit});
    }
    // Five agreeing onsets would onset-commit on the paths that did not commit.
    for (int i = 0; i < 5; ++i) h.state.onsets_gated.push_back({h.in.now_s - 10 - i, 9 * Mbit});
    int sustained_calls = 0, fused_calls = 0;
    std::vector<double> published;
    TxDecisionHooks hooks = h.hooks();
    hooks.ack_segments = [](const PollSeries&, const PollSeries&) { return 28.0; };
    hooks.sustained_rate = [&](const PollSeries&, const PollSeries&, double pick) {
      ++sustained_calls;
      return std::optional<double>(pick);
    };
    hooks.fused_pick = [&](double, double, bool, double, double, double) {
      ++fused_calls;
      return true;
    };
    hooks.publish_candidate = [&](double v) { published.push_back(v); };
    EXPECT_FALSE(decide_tx(h.in, h.state, hooks));
    EXPECT_TRUE(h.commits.empty());
    EXPECT_TRUE(h.measured.empty());
    EXPECT_EQ(sustained_calls, 0);
    EXPECT_EQ(fused_calls, 0);
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(h.noted("tx: >= 9 Mbit/s LOWER BOUND (stretch ACKs: each covers 28 segments"))
        << ::testing::PrintToString(h.notes);
  }
  // With stretch ACKs the ranker's pick and its confidence say nothing (it
  // picked 213 Mbit/s on a 1000 Mbit/s line): the sent bytes over long windows
  // read the line when some segments were resent (the line held the sender):
  // their mode is the rate the line clocked it at between its losses, no more
  // than what it sent less what it resent; five agreeing ACK onsets at 5
  // commit nothing.
  struct Row {
    double resent_segments, resent_share;
    double commit;  // Mbit/s; 0: a lower bound
    const char* note;
  };
  const char* const kBound = "tx: >= 5 Mbit/s LOWER BOUND (stretch ACKs: each covers 28 segments";
  const Row rows[] = {
      {400, 0.02, 9.8,
       "tx pick 2.13 -> 9.80 Mbit/s (sent over long windows, 400 segments resent (2.00 %); stretch ACKs cover 28 "
       "segments each)"},
      {-1, -1, 0, kBound},
      {0, 0, 0, kBound},
      {3, 0.0002, 0, kBound},  // a tail probe or two
      {2400, 0.12, 0, kBound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.resent_segments);
    Harness h;
    h.pick = {2.13 * Mbit, 0.2, true, RankerOutcome::picked};
    h.in.resent_segments = row.resent_segments;
    h.in.resent_share = row.resent_share;
    h.verdict = CommitVerdict::hold;  // a held commit leaves the onset cluster its try
    for (int i = 0; i < 5; ++i) h.state.onsets_gated.push_back({h.in.now_s - 10 - i, 5 * Mbit});
    TxDecisionHooks hooks = h.hooks();
    hooks.ack_segments = [](const PollSeries&, const PollSeries&) { return 28.0; };
    hooks.sent_sustained_rate = [](const PollSeries&) { return std::optional<double>(9.8 * Mbit); };
    decide_tx(h.in, h.state, hooks);
    EXPECT_TRUE(h.noted(row.note)) << ::testing::PrintToString(h.notes);
    if (row.commit > 0) {
      ASSERT_EQ(h.commits.size(), 1u);
      EXPECT_DOUBLE_EQ(h.commits[0].value, row.commit * Mbit);
    } else {
      EXPECT_TRUE(h.commits.empty());
    }
  }
  {
    SCOPED_TRACE("an ACK every other segment is the clock: the pick commits");
    Harness h;
    TxDecisionHooks hooks = h.hooks();
    hooks.ack_segments = [](const PollSeries&, const PollSeries&) { return 2.0; };
    EXPECT_TRUE(decide_tx(h.in, h.state, hooks));
    ASSERT_EQ(h.commits.size(), 1u);
    EXPECT_DOUBLE_EQ(h.commits[0].value, 9 * Mbit);
  }
}

TEST(TxDecision, SustainedRateAndTheLowerBoundsCap) {
  {
    SCOPED_TRACE("the sustained ACK clock replaces the lattice pick");
    Harness h;
    TxDecisionHooks hooks = h.hooks();
    hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double pick) {
      return std::optional<double>(pick * 1.05);
    };
    EXPECT_TRUE(decide_tx(h.in, h.state, hooks));
    EXPECT_TRUE(h.noted("tx pick 9.00 -> 9.45 Mbit/s (sustained ACK clock)")) << ::testing::PrintToString(h.notes);
    ASSERT_EQ(h.commits.size(), 1u);
    EXPECT_DOUBLE_EQ(h.commits[0].value, 9.45 * Mbit);
  }
  {
    SCOPED_TRACE("no sustained reading near the pick: the pick stands");
    Harness h;
    TxDecisionHooks hooks = h.hooks();
    hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double) { return std::optional<double>(); };
    EXPECT_TRUE(decide_tx(h.in, h.state, hooks));
    ASSERT_EQ(h.commits.size(), 1u);
    EXPECT_DOUBLE_EQ(h.commits[0].value, 9 * Mbit);
  }
  {
    // Earlier onsets at 20 Mbit/s would bound this 10 Mbit/s epoch from above
    // its own mean send rate: a lower bound is never more than the epoch sent.
    SCOPED_TRACE("a lower bound never above the epoch's mean send rate");
    Harness h;
    h.pick.probability = 0.3;
    for (int i = 0; i < 5; ++i) h.state.onsets_diag.push_back({h.in.now_s - 100 - i, 20 * Mbit});
    EXPECT_FALSE(h.run());
    EXPECT_TRUE(h.noted("tx: >= 10 Mbit/s LOWER BOUND (no saturation evidence)")) << ::testing::PrintToString(h.notes);
    EXPECT_DOUBLE_EQ(series_mean_rate(h.tx), 10 * Mbit);
  }
}

// A queue that stood at the uplink through the upload (the RTT sampler's
// queue-slope verdict) shows the line held the sender, as resent segments do:
// the sender's own bytes over long windows then read the line, on stretch ACKs
// and when the ranker's confidence in the ACK clock is below the floor; the ACK
// clock (not stretched) must agree with them, and other devices' traffic or
// a queue that did not stand leaves the lower bound.
TEST(TxDecision, AStandingUplinkQueueLetsTheSentBytesRead) {
  struct Row {
    const char* name;
    double segments_per_ack;
    double probability;
    const char* backlog;
    double excess_ms;  // the queue slope's lowest RTT above idle
    bool foreign;
    double sent;    // Mbit/s, the sustained send rate
    double commit;  // Mbit/s; 0: a lower bound
    const char* note;
  };
  const Row rows[] = {
      {"stretch, queue stood", 4.2, 0.3, "plateau", 21.6, false, 9.8, 9.8,
       "tx pick 9.00 -> 9.80 Mbit/s (sent over long windows; the uplink queue stood (queue-slope plateau)"},
      {"stretch, drain slope", 28, 0.3, "slope", 8.2, false, 9.8, 9.8, "tx pick 9.00 -> 9.80 Mbit/s (sent over long"},
      {"stretch, no verdict", 4.2, 0.3, "", 0, false, 9.8, 0, "tx: >= 10 Mbit/s LOWER BOUND (stretch ACKs"},
      {"stretch, queue stood, drain fit failed", 4.2, 0.3, "inconclusive", 6.8, false, 9.8, 9.8,
       "tx pick 9.00 -> 9.80 Mbit/s (sent over long windows; the uplink queue stood (queue-slope inconclusive)"},
      {"stretch, not backlogged", 4.2, 0.3, "not_backlogged", 0.5, false, 9.8, 0,
       "tx: >= 10 Mbit/s LOWER BOUND (stretch ACKs"},
      {"stretch, foreign traffic", 4.2, 0.3, "plateau", 21.6, true, 9.8, 0,
       "tx: >= 10 Mbit/s LOWER BOUND (stretch ACKs: each covers 4 segments; their count does not follow the bytes "
       "delivered, pick 9 Mbit/s is no reading; sent 10 Mbit/s, the uplink queue stood but other devices"},
      // A plateau a jitter wide (a thin idle spread gives a bar of 0.05 ms) is no standing queue.
      {"stretch, a rise of 1.5 ms", 4.2, 0.3, "plateau", 1.5, false, 9.8, 0, "tx: >= 10 Mbit/s LOWER BOUND (stretch ACKs"},
      {"unsure clock, queue stood", 2, 0.3, "plateau", 21.6, false, 9.6, 9.6,
       "tx pick 9.00 -> 9.60 Mbit/s (p=0.30; sent over long windows: the uplink queue stood (queue-slope plateau)"},
      {"sure clock, queue stood", 2, 0.9, "plateau", 21.6, false, 9.6, 9.6,
       "tx pick 9.00 -> 9.60 Mbit/s (p=0.90; sent over long windows"},
      // (Windows of 12 read no more than the 10 it sent while sending.)
      {"unsure clock, sent far above the ACKs", 2, 0.3, "plateau", 21.6, false, 12, 0,
       "tx: >= 10 Mbit/s LOWER BOUND (the ACK clock reads 9.00 Mbit/s, the upload sent 10.00 Mbit/s over long "
       "windows"},
      {"unsure clock, short sampler run", 2, 0.3, "short", 0, false, 9.6, 0,
       "tx: >= 10 Mbit/s LOWER BOUND (no saturation evidence)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.pick.probability = row.probability;
    h.in.tx_backlog = row.backlog;
    h.in.backlog_excess_ms = row.excess_ms;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.foreign_traffic = row.foreign;
    h.in.resent_segments = 0;
    h.in.resent_share = 0;
    TxDecisionHooks hooks = h.hooks();
    hooks.ack_segments = [&](const PollSeries&, const PollSeries&) { return row.segments_per_ack; };
    hooks.sent_sustained_rate = [&](const PollSeries&) { return std::optional<double>(row.sent * Mbit); };
    decide_tx(h.in, h.state, hooks);
    EXPECT_TRUE(h.noted(row.note)) << ::testing::PrintToString(h.notes);
    if (row.commit > 0) {
      ASSERT_EQ(h.commits.size(), 1u);
      EXPECT_DOUBLE_EQ(h.commits[0].value, row.commit * Mbit);
    } else {
      EXPECT_TRUE(h.commits.empty());
    }
  }
  {
    SCOPED_TRACE("resent segments held the sender; the sampler saw no queue on a shallow buffer");
    Harness h;
    h.in.tx_backlog = "not_backlogged";
    h.in.resent_segments = 400;
    h.in.resent_share = 0.02;
    TxDecisionHooks hooks = h.hooks();
    hooks.ack_segments = [](const PollSeries&, const PollSeries&) { return 28.0; };
    hooks.sent_sustained_rate = [](const PollSeries&) { return std::optional<double>(9.8 * Mbit); };
    decide_tx(h.in, h.state, hooks);
    ASSERT_EQ(h.commits.size(), 1u) << ::testing::PrintToString(h.notes);
    EXPECT_DOUBLE_EQ(h.commits[0].value, 9.8 * Mbit);
  }
  {
    // A 300/50 line's first upload: its first RTT after the onset a hair
    // above idle, the queue still filling 18 ms through the second half.
    SCOPED_TRACE("the queue started a hair above idle and grew through the upload");
    for (const double tail : {18.18, 1.5}) {
      Harness h;
      h.in.tx_backlog = "plateau";
      h.in.backlog_excess_ms = 0.39;
      h.in.backlog_tail_ms = tail;
      h.in.sat_rtt_min_infl_ms = 1.0;
      h.in.resent_segments = 0;
      h.in.resent_share = 0;
      TxDecisionHooks hooks = h.hooks();
      hooks.ack_segments = [](const PollSeries&, const PollSeries&) { return 4.0; };
      hooks.sent_sustained_rate = [](const PollSeries&) { return std::optional<double>(9.8 * Mbit); };
      decide_tx(h.in, h.state, hooks);
      if (tail > 2) {
        ASSERT_EQ(h.commits.size(), 1u) << ::testing::PrintToString(h.notes);
        EXPECT_DOUBLE_EQ(h.commits[0].value, 9.8 * Mbit);
      } else {
        EXPECT_TRUE(h.commits.empty()) << ::testing::PrintToString(h.notes);
        EXPECT_TRUE(h.noted("tx: >= 10 Mbit/s LOWER BOUND (stretch ACKs")) << ::testing::PrintToString(h.notes);
      }
    }
  }
  EXPECT_TRUE(uplink_queue_stood("slope", 2.5, 1.0));
  EXPECT_FALSE(uplink_queue_stood("plateau", 2.5, 3.0));  // the RTT-rise floor of the options
  EXPECT_FALSE(uplink_queue_stood("not_backlogged", 30, 1.0));
  EXPECT_FALSE(uplink_queue_stood("short", 30, 1.0));
  EXPECT_TRUE(uplink_queue_stood("plateau", 0.39, 1.0, 18.2));
  EXPECT_FALSE(uplink_queue_stood("plateau", 0.39, 3.0, 2.5));
  EXPECT_FALSE(uplink_queue_stood("plateau", 0.39, 1.0, -7.8));  // a queue draining from a hair above idle
  EXPECT_FALSE(uplink_queue_stood("not_backlogged", 0, 1.0, 18.2));
}

// Before any rx reference (no rx line, no tx ballpark) nothing the ranker
// picks is committed; an upload that reads itself (the uplink queue stood,
// its sent bytes and ACK clock agree, nothing foreign) gives what the line
// carried at least, the lower of the two readings, below the measured tier.
TEST(TxDecision, WithoutAnRxReferenceOnlyASelfReadUploadGivesALowerBound) {
  struct Row {
    const char* name;
    const char* backlog;
    bool foreign;
    double sent;   // Mbit/s, the sustained send rate
    double pick;   // Mbit/s, the ACK clock; 0: no pick
    double bound;  // Mbit/s committed as a lower bound; 0: the abstain
    int lan_flows = 0;  // with the LAN veto on
  };
  const Row rows[] = {
      {"queue stood, sent above the ACK clock: what the upload carried over long windows", "plateau", false, 9.6,
       9.0, 9.6},
      {"a copy to a NAS on the home network (LAN flows)", "plateau", false, 9.6, 9.0, 0, 2},
      {"queue stood, ACK clock above the sent bytes", "slope", false, 9.6, 10.2, 9.6},
      {"queue never stood", "not_backlogged", false, 9.6, 9.0, 0},
      {"no queue verdict", "", false, 9.6, 9.0, 0},
      {"other devices on the line", "plateau", true, 9.6, 9.0, 0},
      // What was sent while the queue stood, never above the epoch's mean send rate.
      {"sent and ACK clock part", "plateau", false, 12, 9.0, 10},
      {"sent and ACK clock part, queue never stood", "not_backlogged", false, 12, 9.0, 0},
      {"no pick", "plateau", false, 9.6, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.in.c_rx = {};
    h.in.tx_backlog = row.backlog;
    h.in.backlog_excess_ms = 21.6;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.foreign_traffic = row.foreign;
    h.in.lan_veto = row.lan_flows > 0;
    h.in.lan_flows = row.lan_flows;
    h.in.resent_segments = 0;
    h.in.resent_share = 0;
    h.pick = row.pick > 0 ? RankerPick{row.pick * Mbit, 0.9, true, RankerOutcome::picked}
                          : RankerPick{0, 0, false, RankerOutcome::model_unavailable};
    double reference = -1;
    TxDecisionHooks hooks = h.hooks_recording_bounds(row.sent * Mbit);
    hooks.ranker_pick = [&](const PollSeries&, const PollSeries&, double, double ref, TxRankerStats* stats) {
      reference = ref;
      stats->bins = 4;
      return h.pick;
    };
    const bool result = decide_tx(h.in, h.state, hooks);
    // Nothing reaches the measured tier, the onset history or the top-up.
    EXPECT_TRUE(h.commits.empty());
    EXPECT_TRUE(h.measured.empty());
    EXPECT_TRUE(h.state.onsets_gated.empty() && h.state.onsets_diag.empty());
    EXPECT_EQ(h.slots_taken, 0);
    EXPECT_DOUBLE_EQ(reference, 0.0);
    EXPECT_TRUE(std::any_of(h.logs.begin(), h.logs.end(),
                            [](const std::string& l) { return l.find("stage=no-rx-ref") != std::string::npos; }));
    if (row.bound > 0) {
      ASSERT_EQ(h.bounds.size(), 1u) << ::testing::PrintToString(h.notes);
      EXPECT_DOUBLE_EQ(h.bounds[0], row.bound * Mbit);
      EXPECT_TRUE(result);
      EXPECT_TRUE(h.noted("tx: >= " + format_mbit(row.bound * Mbit) + " LOWER BOUND (rx not measured yet"))
          << ::testing::PrintToString(h.notes);
    } else {
      EXPECT_TRUE(h.bounds.empty());
      EXPECT_FALSE(result);
      EXPECT_TRUE(h.noted("tx: abstain (rx not measured yet; rx-before-tx rule)")) << ::testing::PrintToString(h.notes);
    }
  }
}

// A boost upload: 300 ms at 20 Mbit/s while the bucket lasts, then 700 ms at
// the 5 Mbit/s the line sustains.
PollSeries boost_series() {
  PollSeries s = series(1250, 1);
  for (std::size_t i = 0; i < s.octets.size(); ++i) {
    const bool boost = i < 300;
    s.octets[i] = boost ? 2500 : (i % 2 == 0 ? 1250 : 0);
    s.pkts[i] = boost ? 2 : (i % 2 == 0 ? 1 : 0);
  }
  return s;
}

// On a boost line (the uplink lets its first 2 MB through at 20 Mbit/s, then
// 5) a 2 s upload's drain, its bytes over long windows and its mean send rate
// all hold the boost; the slowest stretch the uplink queue stood through
// reads the rate the line sustained, and a lower bound shows no more than it.
// Only an upload that ran fast first and slower to its end shows a bucket: on
// a plain line (a flat upload) a slow stretch is a stall of the sender or the
// computer (40/8 with every core busy read 4.99 on 8), and the upload as a
// whole is what the line carried.
TEST(TxDecision, ALowerBoundIsNoMoreThanTheSlowestStretchTheQueueStood) {
  struct Row {
    const char* name;
    bool with_rx;    // an rx line is the reference
    double pick;     // Mbit/s, the ACK clock; 0: no pick
    double sent;     // Mbit/s over long windows
    double drain;    // Mbit/s, the queue's mean drain over 1.2 s; 0: none
    double slowest;  // Mbit/s, the slowest stretch; 0: none
    double bound;    // Mbit/s committed as a lower bound
    bool traced;     // the trace says the stretch decided
    double resent = 0;  // share resent
    bool boost = false;  // the upload ran fast first and slower to its end
  };
  const Row rows[] = {
      {"boost: sent and ACK clock agree on the boost", false, 9.0, 9.6, 0, 5.0, 5.0, true, 0, true},
      {"boost: sent and ACK clock part", false, 9.0, 12, 0, 5.0, 5.0, true, 0, true},
      {"boost: no ACK clock, the drain holds the boost", false, 0, 9.6, 9.5, 5.0, 5.0, true, 0, true},
      {"boost: no ACK clock, after an rx line", true, 0, 9.6, 9.5, 5.0, 5.0, true, 0, true},
      {"boost after an rx line: the capture ended soon after the bucket ran dry", true, 9.0, 9.6, 0, 5.0, 5.0,
       true, 0, true},
      {"a flat upload with a stalled stretch (every core busy) shows no bucket: what it carried stands", false, 9.0,
       9.6, 0, 5.0, 9.6, true},
      {"plain line: a stretch a little below is no bucket, what the upload carried stands", false, 9.0, 9.6, 0, 8.9,
       9.6, true},
      {"the slowest stretch above a mean that counts the pauses: the bound rises", false, 9.0, 9.6, 0, 9.3, 9.6,
       true},
      // (The upload sent 10 while sending: 9.5 of it was not resent.)
      {"... not where resent bytes padded the stretch: what was not resent", false, 9.0, 9.6, 0, 9.3, 0.95 * 10,
       true, 0.05},
      {"plain line: a hair below", false, 9.0, 9.6, 0, 8.998, 9.6, true},
      {"no stretch read: the ACK clock's lower reading is raised to what the upload carried", false, 9.0, 9.6, 0, 0,
       9.6, true},
      {"no stretch read, no ACK clock", false, 0, 9.6, 9.5, 0, 9.5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    if (!row.with_rx) h.in.c_rx = {};
    h.in.tx_backlog = "plateau";
    h.in.backlog_excess_ms = 21.6;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.resent_segments = row.resent > 0 ? 40 : 0;
    h.in.resent_share = row.resent;
    h.in.queue_drain_Bps = row.drain * Mbit;
    h.in.queue_drain_span_ms = row.drain > 0 ? 1200 : 0;
    h.in.queue_drain_slowest_Bps = row.slowest * Mbit;
    h.pick = row.pick > 0 ? RankerPick{row.pick * Mbit, 0.9, true, RankerOutcome::picked}
                          : RankerPick{0, 0, false, RankerOutcome::no_rows};
    if (row.boost) h.tx = boost_series();
    TxDecisionHooks hooks = h.hooks_recording_bounds(row.sent * Mbit);
    decide_tx(h.in, h.state, hooks);
    EXPECT_TRUE(h.commits.empty());
    EXPECT_TRUE(h.measured.empty());
    ASSERT_EQ(h.bounds.size(), 1u) << ::testing::PrintToString(h.notes);
    EXPECT_NEAR(h.bounds[0], row.bound * Mbit, 1e-6);
    // The trace says where the stretch or the gate decided.
    EXPECT_EQ(h.said("tx bound ") || h.said("tx gate: "), row.traced)
        << ::testing::PrintToString(h.notes) << ::testing::PrintToString(h.gate_texts);
    EXPECT_EQ(h.noted("tx bound "), row.boost) << ::testing::PrintToString(h.notes);
  }
}

// The same before any rx reference with stretch ACKs (a 300/50 line over a
// Wi-Fi-like link, 12 segments an ACK): the ACK count is no second reading, the
// uplink queue's drain while it stood is. Agreeing within a tenth with the
// bytes sent over long windows, the lower of the two is a lower bound.
TEST(TxDecision, WithoutAnRxReferenceStretchAcksGiveALowerBoundWhereTheDrainAgrees) {
  struct Row {
    const char* name;
    const char* backlog;
    double drain;   // Mbit/s, the queue's drain over a short span; 0: no fit
    double sent;    // Mbit/s, the sustained send rate
    double resent;  // share resent
    double bound;   // Mbit/s committed as a lower bound; 0: the abstain
  };
  const Row rows[] = {
      {"queue stood, drain agrees", "plateau", 50.1, 49.76, 0, 49.76},
      {"queue stood, a short drain below the sent bytes: what it carried over long windows", "plateau", 48.0, 49.76,
       0, 49.76},
      {"a few resent: no more than what it sent less what it resent", "plateau", 50.1, 49.76, 0.01, 0.99 * 50},
      {"queue stood, no drain fit", "plateau", 0, 49.76, 0, 0},
      {"drain and sent bytes part", "plateau", 40.0, 49.76, 0, 0},
      {"queue never stood", "not_backlogged", 50.1, 49.76, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.tx = series(6250, 5);  // the upload's own 50 Mbit/s
    h.in.c_rx = {};
    h.in.tx_backlog = row.backlog;
    h.in.backlog_excess_ms = 27.2;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.queue_drain_Bps = row.drain * Mbit;
    h.in.queue_drain_span_ms = 570;
    h.in.resent_segments = row.resent > 0 ? 4 : 0;
    h.in.resent_share = row.resent;
    h.pick = {45 * Mbit, 0.9, true, RankerOutcome::picked};
    TxDecisionHooks hooks = h.hooks_recording_bounds(row.sent * Mbit);
    hooks.ack_segments = [](const PollSeries&, const PollSeries&) { return 12.0; };
    decide_tx(h.in, h.state, hooks);
    EXPECT_TRUE(h.commits.empty());
    EXPECT_TRUE(h.measured.empty());
    if (row.bound > 0) {
      ASSERT_EQ(h.bounds.size(), 1u) << ::testing::PrintToString(h.notes);
      EXPECT_NEAR(h.bounds[0], row.bound * Mbit, 1e-6);
    } else {
      EXPECT_TRUE(h.bounds.empty()) << ::testing::PrintToString(h.notes);
      EXPECT_TRUE(h.noted("tx: abstain (rx not measured yet; rx-before-tx rule)")) << ::testing::PrintToString(h.notes);
    }
  }
}

// A queue that stood at the upload's start and emptied later while the sender
// sent on below the line (a Wi-Fi link's upload that fell back to 44 of 50
// Mbit/s, its drain 50, committed 44 "measured") shows no hold: neither the
// sent bytes nor the ACK clock read the line, with or without stretch ACKs.
// Sent bytes that come within a tenth of the drain are the held windows' rate
// (a 300/50 upload that dipped twice and otherwise held the line at 50).
TEST(TxDecision, AQueueThatEmptiedLaterShowsNoHold) {
  struct Row {
    const char* name;
    bool emptied;
    double drain;     // Mbit/s; 0: no drain fit
    double span_ms;   // the drain's span
    bool commits;
  };
  const Row rows[] = {
      {"queue stood throughout", false, 10.0, 330, true},
      {"emptied, sent 8.7 against a drain of 10", true, 10.0, 330, false},
      {"emptied, sent within a tenth of the drain", true, 9.4, 330, true},
      {"emptied, no drain to compare", true, 0, 0, false},
      {"emptied, a drain over a second reads while the queue stood", true, 9.0, 1200, true},
  };
  for (const double segments_per_ack : {1.0, 11.0}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << segments_per_ack << " segments an ACK, " << row.name);
      Harness h;
      h.in.tx_backlog = "inconclusive";
      h.in.backlog_excess_ms = 6.6;
      h.in.sat_rtt_min_infl_ms = 1.0;
      h.in.queue_emptied = row.emptied;
      h.in.queue_drain_Bps = row.drain * Mbit;
      h.in.queue_drain_span_ms = row.span_ms;
      h.in.resent_segments = 0;
      h.in.resent_share = 0;
      TxDecisionHooks hooks = h.hooks();
      hooks.ack_segments = [&](const PollSeries&, const PollSeries&) { return segments_per_ack; };
      hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double) {
        return std::optional<double>(8.8 * Mbit);
      };
      hooks.sent_sustained_rate = [](const PollSeries&) { return std::optional<double>(8.7 * Mbit); };
      decide_tx(h.in, h.state, hooks);
      EXPECT_EQ(!h.commits.empty(), row.commits) << ::testing::PrintToString(h.notes);
      EXPECT_TRUE(h.measured.empty());
    }
  }
}

// A line-held sender sends what its ACKs return: when the ACK clock and the
// upload's own bytes over long windows part by more than a tenth (on a slow
// uplink the program's own small packets among the ACKs read a quarter low),
// the ACK count is no clock and nothing it reads is committed.
TEST(TxDecision, AnAckClockTheSentBytesContradictIsNoReading) {
  struct Row {
    const char* name;
    double ack;     // Mbit/s, the sustained ACK clock
    double sent;    // Mbit/s, the sustained send rate; 0: none
    double resent;  // share resent
    double commit;  // Mbit/s; 0: a lower bound
  };
  const Row rows[] = {
      {"they agree", 9.0, 9.5, 0, 9.0},
      {"they agree once the resent share is taken out", 9.0, 10.4, 0.1, 9.0},
      {"no send rate: the ACK clock stands", 9.0, 0, 0, 9.0},
      {"ACKs a quarter low (a slow uplink's own small packets)", 0.39, 0.51, 0, 0},
      {"ACKs above what was sent", 0.64, 0.50, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.in.resent_share = row.resent;
    h.in.resent_segments = row.resent > 0 ? 100 : 0;
    for (int i = 0; i < 5; ++i) h.state.onsets_gated.push_back({h.in.now_s - 100 - i, row.ack * Mbit});
    TxDecisionHooks hooks = h.hooks();
    hooks.sustained_rate = [&](const PollSeries&, const PollSeries&, double) {
      return std::optional<double>(row.ack * Mbit);
    };
    hooks.sent_sustained_rate = [&](const PollSeries&) {
      return row.sent > 0 ? std::optional<double>(row.sent * Mbit) : std::nullopt;
    };
    decide_tx(h.in, h.state, hooks);
    if (row.commit > 0) {
      ASSERT_EQ(h.commits.size(), 1u) << ::testing::PrintToString(h.notes);
      EXPECT_DOUBLE_EQ(h.commits[0].value, row.commit * Mbit);
    } else {
      EXPECT_TRUE(h.commits.empty()) << ::testing::PrintToString(h.notes);
      EXPECT_TRUE(h.measured.empty());
      bool said = false;
      for (const auto& n : h.notes) said |= n.find("so the ACK count is no clock here") != std::string::npos;
      EXPECT_TRUE(said) << ::testing::PrintToString(h.notes);
    }
  }
  // A 40/8 line's upload whose ACK count read 12.4 against 7.7 sent: where the
  // uplink queue stood, what was sent (never above the epoch's mean send
  // rate) is shown as a lower bound; nothing is measured.
  struct Held {
    const char* name;
    const char* backlog;
    bool foreign;
    double sent;   // Mbit/s
    double bound;  // Mbit/s; 0: none
  };
  const Held held[] = {
      {"queue stood", "plateau", false, 7.7, 7.7},
      {"queue stood, sent above the epoch's mean rate", "plateau", false, 14, 10},
      {"queue never stood", "not_backlogged", false, 7.7, 0},
      {"others on the line", "plateau", true, 7.7, 0},
  };
  for (const Held& row : held) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.in.tx_backlog = row.backlog;
    h.in.backlog_excess_ms = 44.6;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.foreign_traffic = row.foreign;
    h.in.resent_segments = 0;
    h.in.resent_share = 0;
    TxDecisionHooks hooks = h.hooks_recording_bounds(row.sent * Mbit);
    hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double) {
      return std::optional<double>(12.4 * Mbit);
    };
    decide_tx(h.in, h.state, hooks);
    EXPECT_TRUE(h.commits.empty()) << ::testing::PrintToString(h.notes);
    EXPECT_TRUE(h.measured.empty());
    if (row.bound > 0) {
      ASSERT_EQ(h.bounds.size(), 1u) << ::testing::PrintToString(h.notes);
      EXPECT_DOUBLE_EQ(h.bounds[0], row.bound * Mbit);
    } else {
      EXPECT_TRUE(h.bounds.empty()) << ::testing::PrintToString(h.notes);
    }
  }
}

// A sender held by a deep uplink queue grows its window into it: its own
// bytes over long windows read a few per cent above what the line carried
// (9.4 against 9.0 here). While the queue stood, the RTT sampler's drain (bytes
// sent between its probes over the time between their leaving the queue)
// reads only what the line carried; without any ACK clock it still shows a
// lower bound.
// Without an ACK clock a slow uplink's drain below the measured line contests
// it, but only where the upload's bytes carried about what the queue drained
// at: a capture of an upload's idle tail reads its pauses, not the line.
TEST(TxDecision, ADrainBelowTheLineContestsItOnlyWhereTheUploadCarriedIt) {
  struct Row {
    const char* name;
    double drain;      // Mbit/s (the upload's mean send rate is 10)
    bool contested;
  };
  const Row rows[] = {
      {"the upload carried its drain", 9.0, true},
      {"the upload's mean far below the drain (its idle tail)", 15.0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.pick = {0, 0, false, RankerOutcome::no_rows};
    h.in.tx_backlog = "plateau";
    h.in.backlog_excess_ms = 380;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.resent_segments = 0;
    h.in.resent_share = 0;
    h.in.queue_drain_Bps = row.drain * Mbit;
    h.in.queue_drain_span_ms = 4800;
    TxDecisionHooks hooks = h.hooks_recording_bounds(9.4 * Mbit);
    hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double) {
      return std::optional<double>(9.0 * Mbit);
    };
    std::vector<double> contests;
    hooks.contest = [&](double reading) { contests.push_back(reading); };
    decide_tx(h.in, h.state, hooks);
    ASSERT_EQ(h.bounds.size(), 1u) << ::testing::PrintToString(h.notes);
    const bool contested = !contests.empty() && contests.back() > 0;
    EXPECT_EQ(contested, row.contested) << ::testing::PrintToString(h.notes);
    if (row.contested) EXPECT_NEAR(contests.back(), h.bounds[0], 1e-6);
  }
}

TEST(TxDecision, TheQueuesDrainReadsWhatAHeldSenderCarried) {
  struct Row {
    const char* name;
    bool pick;          // the ACK clock gave a pick (9.0)
    const char* backlog;
    bool foreign;
    bool with_rx;       // an rx line is the reference
    double drain;       // Mbit/s; 0: none
    double span_ms;     // the drain fit's span
    double resent;      // share resent; below 0 unknown
    double commit;      // Mbit/s, the line committed; 0: none
    double bound;       // Mbit/s, the lower bound committed; 0: none
  };
  const Row rows[] = {
      {"queue stood: the drain reads, not the bytes sent", true, "plateau", false, true, 8.8, 2900, 0, 8.8, 0},
      {"the drain reads above an agreeing ACK clock", true, "plateau", false, true, 9.2, 2900, 0, 9.2, 0},
      {"the drain less what was resent", true, "plateau", false, true, 9.2, 2900, 0.05, 0.95 * 9.2, 0},
      {"a drain fit over too short a span: the bytes sent", true, "plateau", false, true, 8.8, 600, 0, 9.4, 0},
      {"the queue never stood: no drain", true, "not_backlogged", false, true, 8.8, 2900, 0, 0, 0},
      {"no ACK clock, queue stood: a lower bound", false, "plateau", false, true, 9.0, 4800, 0.02, 0, 0.98 * 9.0},
      {"no ACK clock, drain above the mean send rate", false, "plateau", false, true, 12.0, 4800, 0, 0, 10.0},
      {"no ACK clock, before any rx reference", false, "plateau", false, false, 9.0, 4800, 0, 0, 9.0},
      {"no ACK clock, others on the line", false, "plateau", true, true, 9.0, 4800, 0, 0, 0},
      {"no ACK clock, resent segments unknown", false, "plateau", false, true, 9.0, 4800, -1, 0, 0},
      {"no ACK clock, no drain", false, "plateau", false, true, 0, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    if (!row.pick) h.pick = {0, 0, false, RankerOutcome::no_rows};
    if (!row.with_rx) h.in.c_rx = {};
    h.in.tx_backlog = row.backlog;
    h.in.backlog_excess_ms = row.backlog == std::string("plateau") ? 380 : 0.2;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.foreign_traffic = row.foreign;
    h.in.resent_segments = row.resent < 0 ? -1 : row.resent * 1000;
    h.in.resent_share = row.resent;
    h.in.queue_drain_Bps = row.drain * Mbit;
    h.in.queue_drain_span_ms = row.span_ms;
    TxDecisionHooks hooks = h.hooks_recording_bounds(9.4 * Mbit);
    hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double) {
      return std::optional<double>(9.0 * Mbit);
    };
    decide_tx(h.in, h.state, hooks);
    if (row.commit > 0) {
      ASSERT_EQ(h.commits.size(), 1u) << ::testing::PrintToString(h.notes);
      EXPECT_NEAR(h.commits[0].value, row.commit * Mbit, 1e-6);
    } else {
      EXPECT_TRUE(h.commits.empty()) << ::testing::PrintToString(h.notes);
    }
    if (row.bound > 0) {
      ASSERT_EQ(h.bounds.size(), 1u) << ::testing::PrintToString(h.notes);
      EXPECT_NEAR(h.bounds[0], row.bound * Mbit, 1e-6);
    } else if (!row.pick) {
      EXPECT_TRUE(h.bounds.empty()) << ::testing::PrintToString(h.notes);
    }
    EXPECT_TRUE(h.measured.empty());
  }
  {
    // The sampler read the interface's counter: the program's own exchanges
    // with the router (every tenth poll here) are taken out of the drain.
    SCOPED_TRACE("the drain less the program's own exchanges");
    Harness h;
    for (std::size_t i = 0; i < h.tx.octets.size(); i += 10) {
      h.tx.octets[i] = 715;
      h.tx.pkts[i] = 3;
    }
    h.in.tx_backlog = "plateau";
    h.in.backlog_excess_ms = 380;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.resent_segments = 0;
    h.in.resent_share = 0;
    h.in.queue_drain_Bps = 9.2 * Mbit;
    h.in.queue_drain_span_ms = 2900;
    TxDecisionHooks hooks = h.hooks();
    hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double) {
      return std::optional<double>(9.0 * Mbit);
    };
    decide_tx(h.in, h.state, hooks);
    ASSERT_EQ(h.commits.size(), 1u) << ::testing::PrintToString(h.notes);
    EXPECT_NEAR(h.commits[0].value, 9.2 * Mbit - 99 * 715 / 0.999, 1);
  }
}

// A shallow uplink queue that overflows under a sender still holds it: what
// the sender sent while sending, less what it resent, is what the line
// delivered, and its window rates lie between that and that plus what it
// resent (on a deeper queue they follow the ACKs, which return only what
// arrived; on a very shallow one the sender keeps offering what it loses).
// There the upload reads the line, whatever share it resent; a loss with no
// standing queue behind it (a lossy path) still reads nothing, and neither do
// window rates outside that span. Busy at 1400 B a millisecond (11.2 Mbit/s)
// with 11 % resent it delivered 11.2 x 0.89 = 9.97.
TEST(TxDecision, AQueueThatOverflowedHeldTheSenderWhereItDeliveredSteadily) {
  struct Row {
    const char* name;
    double segments_per_ack;  // 7: stretch ACKs; 2: the ACK clock
    const char* backlog;
    double resent;  // share resent
    bool foreign;
    std::int64_t busy_octets;  // sent a poll while busy
    double windows;            // Mbit/s, the sustained send rate over long windows
    double drain;              // Mbit/s over 1.2 s; 0: none
    double commit;             // Mbit/s; 0: a lower bound
    const char* note;
  };
  const char* const kOverflowRead =
      "tx pick 2.13 -> 9.97 Mbit/s (sent over long windows; the uplink queue stood (queue-slope plateau) and "
      "overflowed, 11.0 % resent, while the upload delivered 9.97 Mbit/s";
  const Row rows[] = {
      {"stretch ACKs, an 80 ms queue overflowed, windows at the line", 7, "plateau", 0.11, false, 1400, 10, 0, 9.968,
       kOverflowRead},
      // The drain counts the segments the queue dropped with those it carried.
      {"the same with a drain above the line", 7, "plateau", 0.11, false, 1400, 10, 16.2, 9.968, kOverflowRead},
      {"the ACK clock, the queue overflowed", 2, "plateau", 0.11, false, 1400, 10, 0, 9.968,
       "tx pick 9.50 -> 9.97 Mbit/s (p=0.90; sent over long windows: the uplink queue stood (queue-slope plateau)"},
      {"a 10 ms queue overflowed, windows at the line plus what was resent", 7, "plateau", 0.135, false, 1400, 11, 0,
       9.688, "overflowed, 13.5 % resent, while the upload delivered 9.69 Mbit/s"},
      {"windows well under what it delivered", 7, "plateau", 0.11, false, 1400, 8, 0, 0,
       "sent 8 Mbit/s, 11.0 % resent while the uplink queue stood, but it delivered 10 Mbit/s while sending: not "
       "steadily at the rate it sent)"},
      {"windows above what it delivered and resent", 7, "plateau", 0.11, false, 1250, 13, 0, 0,
       "sent 13 Mbit/s, 11.0 % resent while the uplink queue stood, but it delivered 9 Mbit/s while sending"},
      {"random loss, no standing queue", 7, "not_backlogged", 0.11, false, 1400, 10, 0, 0,
       "sent 10 Mbit/s, 11.0 % resent: a lossy path, not a line holding the sender)"},
      {"random loss, no queue verdict", 7, "", 0.12, false, 1400, 10, 0, 0,
       "sent 10 Mbit/s, 12.0 % resent: a lossy path, not a line holding the sender)"},
      {"the queue overflowed beside others", 7, "plateau", 0.11, true, 1400, 10, 0, 0,
       "sent 10 Mbit/s, 11.0 % resent: a lossy path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.pick = {row.segments_per_ack > 4 ? 2.13 * Mbit : 9.5 * Mbit, 0.9, true, RankerOutcome::picked};
    std::fill(h.tx.octets.begin(), h.tx.octets.end(), row.busy_octets);
    h.in.tx_backlog = row.backlog;
    h.in.backlog_excess_ms = 15;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.foreign_traffic = row.foreign;
    h.in.resent_segments = row.resent * 3000;
    h.in.resent_share = row.resent;
    h.in.queue_drain_Bps = row.drain * Mbit;
    h.in.queue_drain_span_ms = row.drain > 0 ? 1200 : 0;
    TxDecisionHooks hooks = h.hooks_recording_bounds(row.windows * Mbit);
    hooks.ack_segments = [&](const PollSeries&, const PollSeries&) { return row.segments_per_ack; };
    hooks.sustained_rate = [](const PollSeries&, const PollSeries&, double pick) {
      return std::optional<double>(pick);
    };
    decide_tx(h.in, h.state, hooks);
    bool said = false;
    for (const auto& n : h.notes) said = said || n.find(row.note) != std::string::npos;
    EXPECT_TRUE(said) << ::testing::PrintToString(h.notes);
    if (row.commit > 0) {
      ASSERT_EQ(h.commits.size(), 1u) << ::testing::PrintToString(h.notes);
      EXPECT_NEAR(h.commits[0].value, row.commit * Mbit, 1);
      // What the line carried of it is that reading too: no bound or shown value goes below it.
      EXPECT_NEAR(h.evidence.carried_Bps, row.commit * Mbit, 1);
      EXPECT_FALSE(h.evidence.paced);
    } else if (row.foreign) {
      // Beside others what it delivered is our share: no reading, a bound no lower than that.
      EXPECT_TRUE(h.commits.empty()) << ::testing::PrintToString(h.notes);
      EXPECT_NEAR(h.evidence.carried_Bps, 9.968 * Mbit, 1);
    } else {
      EXPECT_TRUE(h.commits.empty()) << ::testing::PrintToString(h.notes);
      EXPECT_DOUBLE_EQ(h.evidence.carried_Bps, 0);
    }
  }
}

TEST(TxDecision, AbstainsTraceTheirFunnelAndAckGate) {
  Harness none;
  none.in.c_rx = {};
  none.run();
  ASSERT_EQ(none.logs.size(), 1u);
  EXPECT_EQ(none.logs[0].rfind("tx onset funnel: stage=no-rx-ref read_mbit=0.00", 0), 0u) << none.logs[0];
  EXPECT_EQ(none.logs[0].find("acks="), std::string::npos);

  Harness nopick;
  nopick.pick = {0, 0, false, RankerOutcome::model_unavailable};
  nopick.self_heal_demotes = true;
  EXPECT_FALSE(nopick.run());  // no demotion runs after an abstain
  ASSERT_EQ(nopick.notes.size(), 3u) << ::testing::PrintToString(nopick.notes);
  EXPECT_EQ(nopick.notes[0].rfind("tx onset (ACK): 10 Mbit/s", 0), 0u) << nopick.notes[0];
  EXPECT_EQ(nopick.notes[2].rfind("tx_ackgate: rst=0 tst=0 qual_win=0/4 g2pass=0/4", 0), 0u) << nopick.notes[2];
  EXPECT_NE(nopick.logs.at(0).find("stage=gated"), std::string::npos) << nopick.logs[0];
  EXPECT_NE(nopick.logs[0].find(" acks=2000 mode=pkt"), std::string::npos) << nopick.logs[0];
}

TEST(TxDecision, HeldRaisesBecomeTheHeldCandidate) {
  Harness h;
  h.hold_reason = "raise veto: LAN";
  EXPECT_FALSE(h.run());
  EXPECT_TRUE(h.noted("tx confident: 9 Mbit/s [held; raise veto: LAN]"));
  ASSERT_EQ(h.held.size(), 1u);
  EXPECT_DOUBLE_EQ(h.held[0], 9 * Mbit);
  EXPECT_TRUE(h.commits.empty());
}

TEST(TxDecision, OnsetCommitFromFiveIdleGatedOnsets) {
  struct Row {
    const char* why;
    double onset;  // Mbit/s of the five stored onsets
    const char* log;
  };
  const Row rows[] = {
      {"a cluster under the sent bound", 8, "tx onset-commit 8 Mbit/s  [acked line; raw~10 Mbit/s, gap = loss] [up]"},
      {"a cluster above it commits the bound", 12,
       "tx onset-commit 10 Mbit/s  [clamped to m4/m8 sent-bound 10 Mbit/s; ACK-clock 12 Mbit/s > sent => "
       "compression] [up]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Harness h;
    h.pick.probability = 0.3;  // lower bound: the onset-commit runs
    // (A pick at the cluster's rate: a cluster well under what this upload
    // read itself is refused by the reading gate.)
    h.pick.rate = std::min(row.onset, 9.0) * Mbit;
    h.rx = series(132, 0);     // no ACK reading this epoch
    for (int i = 0; i < 5; ++i) h.state.onsets_gated.push_back({h.in.now_s - 60.0 * (i + 1), row.onset * Mbit});
    EXPECT_TRUE(h.run());
    ASSERT_EQ(h.commits.size(), 1u);
    EXPECT_DOUBLE_EQ(h.commits[0].confidence, 0.5);
    bool found = false;
    for (const auto& l : h.logs) found = found || l.rfind(row.log, 0) == 0;
    EXPECT_TRUE(found) << ::testing::PrintToString(h.logs);
  }
  Harness four;
  four.pick.probability = 0.3;
  four.rx = series(132, 0);
  for (int i = 0; i < 4; ++i) four.state.onsets_gated.push_back({four.in.now_s - 60.0 * (i + 1), 8 * Mbit});
  EXPECT_FALSE(four.run());
  EXPECT_TRUE(four.commits.empty());
}

// 100/20 halved to 50/10: five idle-gated onsets of the old rate still form
// the cluster while this upload reads the new one. The cluster's commit is the
// line's business, but no reading of this upload: it is committed as a
// cluster's, nothing of it is published as the upload's latest, and a held
// value of it never becomes its latest. Where the upload's own onset is part
// of the cluster, the cluster is its reading. (The m4/m8 sent bound of the
// fixture is 10 Mbit/s: a cluster above it commits the bound.)
TEST(TxDecision, AnOnsetClusterItsOwnOnsetIsNotPartOfIsNoReadingOfTheUpload) {
  struct Row {
    const char* name;
    double cluster;  // Mbit/s of the five stored onsets
    double own;      // Mbit/s, this upload's idle-gated onset; 0: none
    bool held;       // the raise-hold gate holds the commit
    bool as_cluster;
    double value;    // Mbit/s committed or held
  };
  const Row rows[] = {
      {"the old rate's onsets, this upload's onset at the new rate", 20, 5, false, true, 10},
      {"the old rate's onsets, this upload gave no onset", 8, 0, false, true, 8},
      {"held: the held value is the cluster's", 8, 4, true, true, 8},
      {"this upload's onset among them", 8, 8.4, false, false, 8},
      {"held, this upload's onset among them", 8, 7.6, true, false, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.hold_reason = row.held ? "raise veto: LAN" : "";
    for (int i = 0; i < 5; ++i) h.state.onsets_gated.push_back({h.in.now_s - 60.0 * (i + 1), row.cluster * Mbit});
    TxDecisionHooks hooks = h.hooks();
    std::vector<double> published, clusters, held_clusters;
    hooks.publish_candidate = [&](double v) { published.push_back(v); };
    hooks.commit_cluster = [&](double v, double, CommitSource, double) {
      clusters.push_back(v);
      return CommitVerdict::refresh;
    };
    hooks.set_held_cluster = [&](double v) { held_clusters.push_back(v); };
    const std::optional<double> own = row.own > 0 ? std::optional<double>(row.own * Mbit) : std::nullopt;
    const std::string verdict = tx_onset_commit(h.in.now_s, 10 * Mbit, true, h.in.now_s, h.state, hooks, own);
    EXPECT_EQ(verdict, row.held ? "hold" : row.as_cluster ? "refresh" : "up");
    // Where the value went: a cluster's (commit or hold) or the upload's own.
    std::vector<double> own_values = h.held;
    for (const Commit& c : h.commits) own_values.push_back(c.value);
    const std::vector<double>& cluster_values = row.held ? held_clusters : clusters;
    const std::vector<double> expected{row.value * Mbit};
    EXPECT_EQ(cluster_values, row.as_cluster ? expected : std::vector<double>{});
    EXPECT_EQ(own_values, row.as_cluster ? std::vector<double>{} : expected);
    EXPECT_EQ(published, row.as_cluster ? std::vector<double>{} : std::vector<double>{row.cluster * Mbit})
        << "the upload's latest";
  }
  {
    // The decision hands the upload's own onset to the onset-commit: an upload
    // with no ACK onset (no ACKs counted) after a halving leaves its latest at
    // its own pick while the old rate's cluster is committed as a cluster's.
    SCOPED_TRACE("the decision, an upload that gave no onset");
    Harness h;
    h.pick = {5 * Mbit, 0.3, true, RankerOutcome::picked};  // a lower bound: the onset-commit runs
    h.rx = series(132, 0);
    for (int i = 0; i < 5; ++i) h.state.onsets_gated.push_back({h.in.now_s - 60.0 * (i + 1), 8 * Mbit});
    TxDecisionHooks hooks = h.hooks();
    std::vector<double> published, clusters;
    hooks.publish_candidate = [&](double v) { published.push_back(v); };
    hooks.commit_cluster = [&](double v, double, CommitSource, double) {
      clusters.push_back(v);
      return CommitVerdict::refresh;
    };
    EXPECT_TRUE(decide_tx(h.in, h.state, hooks));
    EXPECT_EQ(clusters, std::vector<double>{8 * Mbit}) << ::testing::PrintToString(h.logs);
    EXPECT_TRUE(h.commits.empty());
    EXPECT_EQ(published, std::vector<double>{5 * Mbit}) << "the upload's latest is its own pick";
  }
}

// An upload whose ACK clock read above what it delivered (12 Mbit/s against
// 10 sent while busy, 5 % of it resent: 9.5 delivered): the decision hands its
// bound as read (the pick within the m4/m8 sent bound, 10), and it is the
// reading gate that lets it out within what the upload delivered.
TEST(TxDecision, TheGateNotTheDecisionBoundsWhatTheUploadOffers) {
  Harness h;
  h.pick = {12 * Mbit, 0.3, true, RankerOutcome::picked};  // below the confidence floor: a bound
  h.in.resent_share = 0.05;
  h.in.resent_segments = 40;
  TxDecisionHooks hooks = h.hooks();
  std::vector<double> offered, shown;
  hooks.state_bound = [&](double v) {
    offered.push_back(v);
    const ReadingVerdict g = h.gated(Outlet::lower_bound, v, 2);
    if (g.pass) shown.push_back(g.value_Bps);
    return g.pass ? g.value_Bps : 0.0;
  };
  decide_tx(h.in, h.state, hooks);
  ASSERT_EQ(offered.size(), 1u) << ::testing::PrintToString(h.notes);
  EXPECT_GT(offered[0], 9.7 * Mbit) << "the bound as read";
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NEAR(shown[0], 9.5 * Mbit, 0.01 * Mbit) << ::testing::PrintToString(h.gate_texts);
  EXPECT_TRUE(h.noted("tx: >= " + format_mbit(shown[0]) + " LOWER BOUND (no saturation evidence)"))
      << ::testing::PrintToString(h.notes);
  EXPECT_TRUE(h.said("tx gate: lower bound ")) << ::testing::PrintToString(h.gate_texts);
  {
    // A filled upload (its ACK clock and onset agree, the uplink queue stood)
    // under a 20 Mbit/s line while its queue drained 9.5: the decision offers
    // the follow-down run its ACK clock as read (9.0); the gate raises it to
    // what the line carried of the upload, and that joins the run. (One a
    // tenth and more under that contradicts its upload and joins none: the
    // boost-bucket row of ReadingsAreBoundedByTheUploadThatGaveThem.)
    SCOPED_TRACE("a follow-down reading");
    Harness f;
    f.in.tx_backlog = "plateau";
    f.in.backlog_excess_ms = 21.6;
    f.in.sat_rtt_min_infl_ms = 1.0;
    f.in.resent_segments = 40;
    f.in.resent_share = 0.05;
    TxDecisionHooks fh = f.hooks();
    fh.ack_segments = [](const PollSeries&, const PollSeries&) { return 2.0; };
    // Its own bytes over long windows: 10.4 less 5 % resent, what the line carried.
    fh.sent_sustained_rate = [](const PollSeries&) { return std::optional<double>(10.4 * Mbit); };
    std::vector<double> follow;
    const auto gate_follow = fh.follow_reading;
    fh.follow_reading = [&](double v) {
      follow.push_back(v);
      return gate_follow(v);
    };
    decide_tx(f.in, f.state, fh);
    EXPECT_EQ(follow, std::vector<double>{9 * Mbit}) << ::testing::PrintToString(f.notes);
    ASSERT_EQ(f.state.follow.low.size(), 1u) << ::testing::PrintToString(f.notes);
    EXPECT_NEAR(f.state.follow.low[0].second, 9.5 * Mbit, 0.01 * Mbit);
    EXPECT_TRUE(f.noted("tx follow-down: 1 of 3 filled readings agree at " + format_mbit(9.5 * Mbit)))
        << ::testing::PrintToString(f.notes);
    EXPECT_TRUE(f.said("tx gate: follow 9.00 Mbit/s -> 9.50 Mbit/s")) << ::testing::PrintToString(f.gate_texts);
  }
}

TEST(TxDecision, DemotionsJoinTheResult) {
  Harness h;
  h.verdict = CommitVerdict::hold;
  h.self_heal_demotes = true;
  h.rx = series(132, 0);  // no onset of its own this epoch
  EXPECT_TRUE(h.run());  // the commit held, the self-heal demoted
  bool healed = false;
  for (const auto& l : h.logs) healed = healed || l.rfind("tx SELF-HEAL: demoted committed line to 5 Mbit/s", 0) == 0;
  EXPECT_TRUE(healed) << ::testing::PrintToString(h.logs);
}

// The top-up runs after an unconfirmed saturation on a slow line; its flood is
// F = ballpark - O with O the epoch's best second (10 Mbit/s).
TEST(TxDecision, TopUpGuards) {
  struct Row {
    const char* why;
    bool duty, slot, accepted;
    const char* host;
    double total;  // Mbit/s the flood observed; 0: nothing found
    int floods, slots_taken, slots_released;
    const char* note;  // expected prefix; empty: no top-up sentence
  };
  const Row rows[] = {
      {"the duty gate refuses: no sentence", false, true, true, "192.0.2.1", 40, 0, 0, 0, ""},
      {"the slot is taken by another measurement: nothing runs", true, false, true, "192.0.2.1", 40, 0, 0, 0, ""},
      {"a sink outside the documentation ranges is never flooded", true, true, true, "198.18.0.1", 40, 0, 1, 1,
       "tx top-up: topup-saturate found no clean measurement"},
      {"no flood before the terms are accepted", true, true, false, "192.0.2.1", 40, 0, 1, 1,
       "tx top-up: topup-saturate found no clean measurement"},
      {"a clean flood reading commits", true, true, true, "192.0.2.1", 50, 1, 1, 1,
       "tx top-up MEASURED (topup-saturate): 50 Mbit/s [up]"},
      // F = 40, O = 10: a total of 90 leaves 80 for the flood, |80 - 40| > 20.
      {"the flood's bytes do not add up", true, true, true, "192.0.2.1", 90, 1, 1, 1,
       "tx top-up: F cross-check failed (offered F=40 Mbit/s, observed total-O=80 Mbit/s) -> counter-regime mismatch, "
       "abstaining"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Harness h;
    h.in.ballpark_Bps = 50 * Mbit;
    h.in.speed_class = "slow";
    h.in.corroborate_commit = false;  // no rise, no corroboration: saturation unconfirmed
    h.in.sat_gate = h.in.gate_armed = true;
    h.in.gate_idle_ms = 10;
    h.in.gate_idle_mad_ms = 1;
    for (int i = 0; i < 8; ++i) h.in.rtt_tx_pairs.push_back({11, 40 * Mbit});
    h.duty_allows = row.duty;
    h.slot_free = row.slot;
    h.accepted = row.accepted;
    h.host = row.host;
    if (row.total > 0) h.flood_result = {true, true, row.total * Mbit};
    h.run();
    EXPECT_EQ(h.floods, row.floods);
    EXPECT_EQ(h.slots_taken, row.slots_taken);
    EXPECT_EQ(h.slots_released, row.slots_released);
    EXPECT_EQ(h.bursts_on, h.bursts_off);
    if (*row.note == '\0') {
      EXPECT_FALSE(h.noted("tx top-up"));
    } else {
      EXPECT_TRUE(h.noted(row.note)) << ::testing::PrintToString(h.notes);
    }
    EXPECT_EQ(h.measured.size(), std::string(row.note).find("MEASURED") != std::string::npos ? 1u : 0u);
  }
}

// An epoch decided once its upload ended (held until then) has no organic
// upload beside the flood: the flood offers the whole ballpark, and what it
// observed is the line's alone.
TEST(TxDecision, ATopUpAfterTheUploadEndedOffersTheWholeBallpark) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "decided after the upload ended" : "decided while it ran");
    Harness h;
    h.in.ballpark_Bps = 50 * Mbit;
    h.in.speed_class = "slow";
    h.in.corroborate_commit = false;
    h.in.sat_gate = h.in.gate_armed = true;
    h.in.gate_idle_ms = 10;
    h.in.gate_idle_mad_ms = 1;
    for (int i = 0; i < 8; ++i) h.in.rtt_tx_pairs.push_back({11, 40 * Mbit});
    h.in.organic_ended = ended;
    h.duty_allows = true;
    h.flood_result = {true, true, 50 * Mbit};
    h.run();
    ASSERT_EQ(h.floods, 1);
    EXPECT_DOUBLE_EQ(h.flood_offered, (ended ? 50 : 40) * Mbit);
    EXPECT_TRUE(h.noted("tx top-up MEASURED (topup-saturate): 50 Mbit/s")) << ::testing::PrintToString(h.notes);
  }
}

TEST(TxDecision, FloodSinkCheck) {
  for (const char* ok : {"192.0.2.1", "198.51.100.255", "203.0.113.0"}) EXPECT_TRUE(is_checked_flood_sink(ok)) << ok;
  for (const char* bad : {"", "192.0.2", "192.0.2.1 ", "192.0.02.1", "192.0.3.1", "8.8.8.8", "192.0.2.256",
                          "sink.example", "192.0.2.1.5"}) {
    EXPECT_FALSE(is_checked_flood_sink(bad)) << bad;
  }
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// An upload of busy_mbit for busy_s seconds, then idle_s seconds of the
// program's own small packets (the capture's idle tail), in 1 ms polls.
PollSeries upload_then_idle(double busy_mbit, double busy_s, double idle_s) {
  PollSeries s;
  const auto busy_polls = static_cast<int>(busy_s * 1000);
  const auto idle_polls = static_cast<int>(idle_s * 1000);
  const auto per_poll = static_cast<std::int64_t>(busy_mbit * Mbit / 1000);
  for (int i = 0; i < busy_polls + idle_polls; ++i) {
    s.t_us.push_back(i * 1000);
    const bool busy = i < busy_polls;
    s.octets.push_back(busy ? per_poll : 66);
    s.pkts.push_back(busy ? std::max<std::int64_t>(1, per_poll / 1514) : 1);
    s.late.push_back(0);
  }
  return s;
}

// Every number an upload shows (a lower bound, a follow-run reading, the
// row's newest reading) is bounded by the upload itself: never below what
// the line carried of it, never above what it sent. The rows are the shapes
// of lab runs that showed otherwise: a 500/500 line whose short upload was
// read over its capture's idle tail, a busy computer's stalled stretch, a
// 10 Mbit/s uplink with a 16 kB bucket whose stretch read above the line,
// a new seat's ACK clock above what was sent, and a housemate's download
// beside an upload on a line nothing had measured yet.
TEST(TxDecision, ReadingsAreBoundedByTheUploadThatGaveThem) {
  struct Row {
    const char* name;
    double line;             // Mbit/s, the measured tx line; 0: none yet
    double pick, p;          // Mbit/s, the ACK clock, and its probability
    double sent_long;        // Mbit/s, its bytes over long windows
    double busy, busy_s, idle_s;  // the series: Mbit/s while sending, its seconds, the idle tail
    double slowest;          // Mbit/s, the slowest stretch the queue stood for
    double resent;           // share resent
    double router;           // Mbit/s the router counted beside others' bytes; 0: no others
    double least, most;      // Mbit/s: every number shown lies within
    double line_bound;       // Mbit/s committed as the line's bound beside others; 0: none
    double stated;           // Mbit/s the "tx: >= ... LOWER BOUND" sentence states; 0: none
  };
  const Row rows[] = {
      {"500/500: a 3 s upload in an 8 s capture after a measured 495", 495, 705.83, 0.9, 500.02, 500, 3, 5, 0, 0.002, 0,
       0.92 * 495, 500.1, 0, 499},
      {"40/8 on a busy computer: a stalled stretch at 6.85", 7.9, 9.2, 0.9, 8.08, 8.1, 6, 1, 6.85, 0, 0, 7.9, 8.1, 0, 0},
      {"10 Mbit/s, 16 kB bucket: the stretch read 12", 9.6, 9.0, 0.9, 7.72, 10, 4, 1, 12, 0.005, 0, 7.6, 9.95, 0, 0},
      {"new seat: an ACK clock above what was sent", 0, 13, 0.3, 0, 10.5, 4, 1, 0, 0.05, 0, 0, 9.975, 0, 10},
      {"housemate downloading beside, no line yet", 0, 8.0, 0.9, 8.3, 8.3, 5, 1, 0, 0.001, 8.9, 8.0, 8.9, 8.9, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.tx = upload_then_idle(row.busy, row.busy_s, row.idle_s);
    h.in.tx_bytes = static_cast<std::int64_t>(row.busy * Mbit * row.busy_s);
    h.in.tx_backlog = "plateau";
    h.in.backlog_excess_ms = 12;
    h.in.sat_rtt_min_infl_ms = 1.0;
    h.in.resent_share = row.resent;
    h.in.resent_segments = row.resent * 1e5;
    h.in.queue_drain_slowest_Bps = row.slowest * Mbit;
    h.in.trigger_Bps = 1 * Mbit;
    h.in.c_rx = {true, std::max(row.line, 10.0) * 5 * Mbit, 0, 0.8, ""};
    if (row.router > 0) {
      h.in.foreign_traffic = true;
      h.in.router_counted_Bps = row.router * Mbit;
    }
    h.pick = {row.pick * Mbit, row.p, true, RankerOutcome::picked};
    // What goes out is what the reading gate lets out of each offer.
    std::vector<double> shown;
    const auto out = [&](Outlet outlet, double v, int tier) {
      const ReadingVerdict g = h.gated(outlet, v, tier);
      if (g.pass) shown.push_back(g.value_Bps);
      return g;
    };
    TxDecisionHooks hooks = h.hooks_recording_bounds(row.sent_long * Mbit);
    hooks.commit_lower_bound = [&](double v, double) {
      const ReadingVerdict g = out(Outlet::lower_bound, v, 2);
      if (!g.pass) return CommitVerdict::hold;
      h.bounds.push_back(g.value_Bps);
      return CommitVerdict::up;
    };
    hooks.state_bound = [&](double v) {
      const ReadingVerdict g = out(Outlet::lower_bound, v, 2);
      if (g.pass) h.stated_floor = std::max(h.stated_floor, g.value_Bps);
      return g.pass ? g.value_Bps : 0.0;
    };
    hooks.contest = [&](double v) {
      if (v > 0) out(Outlet::contest, v, 0);
    };
    hooks.publish_candidate = [&](double v) { out(Outlet::latest, v, 0); };
    CommittedLine line{row.line > 0, row.line * Mbit, 0, 0.8, ""};
    int tier = row.line > 0 ? 3 : 0;
    CandidateHistory stepdown;
    hooks.line.locked = [&](const std::function<void(LockedTxLine&)>& fn) {
      LockedTxLine l{line, tier, stepdown, nullptr};
      fn(l);
    };
    hooks.follow_down = [&](double, const LineFollowVerdict&) {
      ADD_FAILURE() << "the line followed down";
      return false;
    };
    decide_tx(h.in, h.state, hooks);
    ASSERT_FALSE(shown.empty()) << ::testing::PrintToString(h.notes);
    for (const double v : shown) {
      EXPECT_GE(v, row.least * Mbit - 1) << v / Mbit << " " << ::testing::PrintToString(h.notes);
      EXPECT_LE(v, row.most * Mbit + 1) << v / Mbit << " " << ::testing::PrintToString(h.notes);
    }
    // The sentence states the bound that went out.
    if (row.stated > 0) {
      EXPECT_TRUE(h.noted("tx: >= " + format_mbit(row.stated * Mbit) + " LOWER BOUND"))
          << ::testing::PrintToString(h.notes) << ::testing::PrintToString(h.gate_texts);
    }
    EXPECT_FALSE(h.noted("tx follow-down")) << ::testing::PrintToString(h.notes);
    if (row.line_bound > 0) {
      ASSERT_FALSE(h.bounds.empty()) << ::testing::PrintToString(h.notes);
      EXPECT_NEAR(h.bounds.back(), row.line_bound * Mbit, 0.01 * Mbit);
      EXPECT_TRUE(h.noted("tx: beside others ")) << ::testing::PrintToString(h.notes);
    }
  }
}

}  // namespace
}  // namespace lineest
