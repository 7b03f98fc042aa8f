#include "lineest/decisions/rx_decision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/capture_pace.h"
#include "lineest/decisions/raise_gate.h"
#include "lineest/decisions/reading_gate.h"
#include "lineest/estimator/epoch_record.h"

namespace lineest {
namespace {

constexpr double MB = 1e6;

// A lone poll, then after a 100 ms gap 1 ms polls of `bytes`: one download run.
PollSeries download(int polls, std::int64_t bytes) {
  PollSeries s;
  for (int i = 0; i <= polls; ++i) {
    s.t_us.push_back(i == 0 ? 0 : (i == 1 ? 100000 : s.t_us.back() + 1000));
    s.octets.push_back(bytes);
    s.pkts.push_back(4);
    s.late.push_back(0);
  }
  return s;
}

// The commit gate and the rest of the estimator, as far as the decision sees them.
struct FakeEstimator {
  std::vector<std::string> notes, logs;
  struct Commit {
    double value, confidence;
    CommitSource source;
    bool corroborated;
  };
  std::vector<Commit> commits;
  CommittedLine line;
  std::string hold_reason;
  double held = 0;
  bool heals = false;
  std::vector<double> candidates;

  RxDecisionServices services() {
    RxDecisionServices s;
    s.committed = [this] { return line; };
    s.committed_measured = [this] { return line.set; };
    s.publish_candidate = [this](double v) { candidates.push_back(v); };
    s.raise_hold_reason = [this](int, double v) { return line.set && v <= line.value ? std::string() : hold_reason; };
    s.commit = [this](double v, double c, CommitSource src, bool corr) {
      commits.push_back({v, c, src, corr});
      if (!(v > 0)) return CommitVerdict::hold;
      line.set = true;
      line.value = v;
      return CommitVerdict::up;
    };
    s.verdict_text = [](CommitVerdict v) { return v == CommitVerdict::hold ? "[held]" : "[committed]"; };
    s.set_held = [this](double v) { held = v; };
    s.self_heal = [this](double) { return heals; };
    s.note = [this](const std::string& t) { notes.push_back(t); };
    s.log = [this](const std::string& t) { logs.push_back(t); };
    return s;
  }
  bool noted(const std::string& part) const {
    for (const auto& n : notes)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }
};

// The fake's services with each committed lower bound kept in `bounds`.
RxDecisionServices services_recording_bounds(FakeEstimator& est, std::vector<double>& bounds) {
  RxDecisionServices svc = est.services();
  svc.commit_lower_bound = [&bounds](double v) {
    bounds.push_back(v);
    return CommitVerdict::up;
  };
  return svc;
}

// Quarter seconds of 1 ms polls at the given Mbit/s, one after the other.
PollSeries quarters(const std::vector<double>& mbit) {
  PollSeries s;
  std::int64_t t = 0;
  for (double m : mbit) {
    for (int i = 0; i < 250; ++i) {
      t += 1000;
      s.t_us.push_back(t);
      s.octets.push_back(static_cast<std::int64_t>(m * 1e6 / 8 / 1000));
      s.pkts.push_back(1);
      s.late.push_back(0);
    }
  }
  return s;
}

RxDecisionInput idle_gated_input(const PollSeries* rx, double now) {
  RxDecisionInput in;
  in.rx = rx;
  in.now = now;
  in.trigger_Bps = 0.5 * MB;
  in.onset.pre_idle_us = 5'000'000;  // 5 s quiet
  in.onset.idle_period_us = 1000;    // the counter-regime grid of a 1 ms capture
  in.onset.period_source = 3;
  return in;
}

// A recorded epoch's download polls (tests/fixtures/NAME).
PollSeries fixture_rx(const std::string& name) {
  const auto record = read_epoch_record(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/" + name);
  EXPECT_TRUE(record.has_value()) << name;
  return record ? record->epoch.poll.rx : PollSeries{};
}

// What the estimator saw after one epoch of `rx` from idle with the ranker's
// pick at pick_mbit; `set` adjusts the input first.
FakeEstimator decide_on_pick(const PollSeries& rx, double pick_mbit, double probability,
                             const std::function<void(RxDecisionInput&)>& set = {}) {
  RxDecisionState st;
  FakeEstimator est;
  std::vector<double> bounds;
  RxDecisionInput in = idle_gated_input(&rx, 1000.0);
  in.pick = RankerPick{pick_mbit * MB / 8, probability, true, RankerOutcome::picked};
  if (set) set(in);
  (void)decide_rx(st, in, services_recording_bounds(est, bounds));
  return est;
}

// An onset goes out as the transfer's latest only where it reads the line: one
// from idle whose downlink queue stood or was not judged. A diagnostic onset
// (not from idle) and one whose queue was judged and never stood (a page's
// fetches read 117 on a 500 line, shown as latest: -77 %) stay in the trace.
TEST(RxDecision, OnlyAnOnsetThatReadTheLineGoesOutAsLatest) {
  const PollSeries rx = download(3000, 5000);  // 40 Mbit/s
  struct Row {
    const char* why;
    bool idle, judged, stood;
    bool published;
  };
  const Row rows[] = {
      {"from idle, the queue stood", true, true, true, true},
      {"from idle, the queue not judged", true, false, false, true},
      {"from idle, the queue judged and never stood", true, true, false, false},
      {"not from idle", false, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    RxDecisionState st;
    FakeEstimator est;
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    if (!row.idle) in.onset.pre_idle_us = 0;
    in.downlink_queue_judged = row.judged;
    in.downlink_queue_stood = row.stood;
    (void)decide_rx(st, in, est.services());
    ASSERT_TRUE(est.noted("rx onset: 39 Mbit/s")) << ::testing::PrintToString(est.notes);
    const bool out = std::any_of(est.candidates.begin(), est.candidates.end(),
                                 [](double v) { return std::fabs(v - 4.9 * MB) < 0.1 * MB; });
    EXPECT_EQ(out, row.published) << ::testing::PrintToString(est.candidates);
  }
}

TEST(RxDecision, ThreeIdleGatedDownloadsCommitTheirOnsetCluster) {
  const PollSeries rx = download(3000, 5000);  // 5 MB/s = 40 Mbit/s
  RxDecisionState st;
  FakeEstimator est;
  const RxDecisionServices svc = est.services();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(decide_rx(st, idle_gated_input(&rx, 1000.0 + 20 * i), svc));
  }
  EXPECT_TRUE(est.commits.empty());
  // The onset modes read a steady 40 Mbit/s run about 2 % low (their bins).
  EXPECT_TRUE(est.noted("rx onset: 39 Mbit/s"));
  EXPECT_FALSE(est.noted("not idle-gated"));
  ASSERT_EQ(est.logs.size(), 2u);
  EXPECT_EQ(est.logs[0].rfind("rx onset funnel: stage=gated read_mbit=39.", 0), 0u) << est.logs[0];
  EXPECT_NE(est.logs[0].find(" floor_mbit=4.00 pre_idle_us=5000000 pi_dir=none pi_age_s=-1.0 bp_us=1000 "
                             "bp_src=regime-grid need_us=3000"),
            std::string::npos);

  EXPECT_TRUE(decide_rx(st, idle_gated_input(&rx, 1040.0), svc));
  ASSERT_EQ(est.commits.size(), 1u);
  EXPECT_NEAR(est.commits[0].value, 5 * MB, 0.03 * 5 * MB);
  EXPECT_EQ(est.commits[0].confidence, 0.5);
  EXPECT_EQ(est.commits[0].source, CommitSource::passive);
  EXPECT_TRUE(est.commits[0].corroborated);
  EXPECT_TRUE(est.noted("rx onset-commit " + format_mbit(est.commits[0].value) + " [committed]"));
}

TEST(RxDecision, OnsetsThatWereNotIdleGatedStayDiagnostic) {
  const PollSeries rx = download(3000, 5000);
  RxDecisionState st;
  FakeEstimator est;
  for (int i = 0; i < 4; ++i) {
    RxDecisionInput in = idle_gated_input(&rx, 1000.0 + i);
    in.onset.pre_idle_us = 2900;  // 2.9 periods
    EXPECT_FALSE(decide_rx(st, in, est.services()));
  }
  EXPECT_TRUE(est.commits.empty());
  EXPECT_TRUE(est.noted("rx onset: 39 Mbit/s (not idle-gated -> diagnostic)"));
  EXPECT_EQ(st.onsets_diag.size(), 4u);
  EXPECT_TRUE(st.onsets_gated.empty());

  // A shut gate (period 0) never gates, however long the quiet was.
  RxDecisionInput shut = idle_gated_input(&rx, 1010.0);
  shut.onset.idle_period_us = 0;
  (void)decide_rx(st, shut, est.services());
  EXPECT_TRUE(st.onsets_gated.empty());
}

// An onset from a window others or LAN bytes shared (a web fetch during a copy
// to a NAS read 199 Mbit/s on a 50 Mbit/s line) anchors nothing: three of them
// commit no onset cluster, and none stands as a reconcile anchor.
TEST(RxDecision, OnsetsFromASharedWindowStayDiagnostic) {
  const PollSeries rx = download(3000, 25000);  // 200 Mbit/s, LAN and line together
  RxDecisionState st;
  FakeEstimator est;
  for (int i = 0; i < 3; ++i) {
    RxDecisionInput in = idle_gated_input(&rx, 1000.0 + 20 * i);
    in.foreign_traffic = true;
    EXPECT_FALSE(decide_rx(st, in, est.services()));
  }
  EXPECT_TRUE(est.commits.empty());
  EXPECT_TRUE(st.onsets_gated.empty());
  EXPECT_EQ(st.onsets_diag.size(), 3u);
  EXPECT_TRUE(est.noted("(others shared the window -> diagnostic)"));
}

// Light traffic: readings that disagree commit nothing, and the trace says what
// they lack; once three agree the onset-commit takes them.
TEST(RxDecision, LightTrafficSaysWhatTheOnsetClusterLacks) {
  const PollSeries fast = download(3000, 5000);  // 39 Mbit/s as read
  const PollSeries slow = download(3000, 3000);  // 23.5 Mbit/s as read
  RxDecisionState st;
  FakeEstimator est;
  EXPECT_FALSE(decide_rx(st, idle_gated_input(&fast, 1000.0), est.services()));
  EXPECT_TRUE(est.noted("rx onset-commit: not yet \xe2\x80\x94 1 idle-gated reading (39."));
  EXPECT_TRUE(est.noted("at most 1 agree within 15 %, 3 needed")) << est.notes.back();
  EXPECT_FALSE(decide_rx(st, idle_gated_input(&slow, 1010.0), est.services()));
  RxDecisionInput diag = idle_gated_input(&fast, 1015.0);
  diag.onset.pre_idle_us = 2900;
  EXPECT_FALSE(decide_rx(st, diag, est.services()));
  EXPECT_TRUE(est.noted("2 idle-gated readings (23.")) << est.notes.back();
  EXPECT_TRUE(est.noted("; 1 more not idle-gated (diagnostic)")) << est.notes.back();
  EXPECT_TRUE(est.commits.empty());
  EXPECT_FALSE(decide_rx(st, idle_gated_input(&fast, 1020.0), est.services()));
  EXPECT_TRUE(est.noted("at most 2 agree within 15 %, 3 needed"));
  EXPECT_TRUE(decide_rx(st, idle_gated_input(&fast, 1030.0), est.services()));
  ASSERT_EQ(est.commits.size(), 1u);
  EXPECT_NEAR(est.commits[0].value, 5 * MB, 0.03 * 5 * MB);
  // With a measured line there is nothing to explain.
  est.notes.clear();
  (void)decide_rx(st, idle_gated_input(&slow, 1040.0), est.services());
  EXPECT_FALSE(est.noted("not yet"));
}

// A slow line: a 3 Mbit/s download read against a trigger that follows the line
// (half of it) is evidence; against the 8 Mbit/s setting it was dropped below the floor.
TEST(RxDecision, SlowLineReadingsCountOnceTheTriggerFollowsTheLine) {
  const PollSeries rx = download(3000, 375);  // 375 kB/s = 3 Mbit/s
  for (const double trigger : {1e6, 187500.0}) {
    RxDecisionState st;
    FakeEstimator est;
    for (int i = 0; i < 3; ++i) {
      RxDecisionInput in = idle_gated_input(&rx, 1000.0 + 20 * i);
      in.trigger_Bps = trigger;
      (void)decide_rx(st, in, est.services());
    }
    if (trigger > 375000) {
      EXPECT_TRUE(est.commits.empty());
      EXPECT_NE(est.logs[0].find("stage=below-floor"), std::string::npos) << est.logs[0];
    } else {
      ASSERT_EQ(est.commits.size(), 1u);
      EXPECT_NEAR(est.commits[0].value, 375000, 0.03 * 375000);
    }
  }
}

// One download on a line the ranker cannot read (a slow line: too few bytes per
// 2 ms window) gives a lower bound when it held its onset rate for 2 s after a
// quiet start; shorter, falling, not idle-gated or shared transfers give none.
TEST(RxDecision, OneTransferThatHeldItsRateGivesALowerBound) {
  // 250 kB/s (2 Mbit/s) after the quiet poll, then `tail_bytes` a ms.
  const auto transfer = [](int polls, int onset_polls, std::int64_t tail_bytes) {
    PollSeries s = download(polls, 250);
    for (std::size_t i = static_cast<std::size_t>(onset_polls) + 1; i < s.octets.size(); ++i) s.octets[i] = tail_bytes;
    return s;
  };
  struct Row {
    const char* why;
    PollSeries rx;
    double pre_idle_us;
    bool foreign;
    bool bound;
  };
  const Row rows[] = {
      {"3 s held", transfer(3000, 3000, 250), 5'000'000, false, true},
      {"1.5 s only", transfer(1500, 1500, 250), 5'000'000, false, false},
      {"falls to a third after 1 s", transfer(3000, 1000, 80), 5'000'000, false, false},
      {"not idle-gated", transfer(3000, 3000, 250), 2900, false, false},
      {"other devices used the line", transfer(3000, 3000, 250), 5'000'000, true, false},
  };
  for (const Row& r : rows) {
    RxDecisionState st;
    FakeEstimator est;
    std::vector<double> bounds;
    RxDecisionServices svc = services_recording_bounds(est, bounds);
    RxDecisionInput in = idle_gated_input(&r.rx, 1000.0);
    in.trigger_Bps = 62500;  // 0.5 Mbit/s, the trigger following the uplink
    in.onset.pre_idle_us = r.pre_idle_us;
    in.foreign_traffic = r.foreign;
    EXPECT_EQ(decide_rx(st, in, svc), r.bound) << r.why;
    EXPECT_TRUE(est.commits.empty()) << r.why << ": nothing measured";
    ASSERT_EQ(bounds.size(), r.bound ? 1u : 0u) << r.why;
    if (!r.bound) continue;
    EXPECT_LE(bounds[0], 250000 * 1.005) << "never above what the line carried";
    EXPECT_GE(bounds[0], 250000 * 0.95);
    EXPECT_TRUE(est.noted("rx: >= " + format_mbit(bounds[0]) + " LOWER BOUND (one transfer held its onset rate for 2 s)"));
  }
  // Direct: a rate that rose well past its onset is no plateau either.
  PollSeries rising = download(3000, 250);
  for (std::size_t i = 1000; i < rising.octets.size(); ++i) rising.octets[i] = 400;
  EXPECT_EQ(single_transfer_bound(rising, 250000, 62500), 0.0);
  EXPECT_EQ(single_transfer_bound(rising, 0, 62500), 0.0);
}

// A download captured mid-way (it began a second after an upload, while that
// one's capture ran): the ranker picks the line, but no onset from idle anchors
// the pick, so it is held. What the transfer held for 2 s is a lower bound;
// a pick the transfer did not hold, a short one, a shared line and a line
// already measured give none.
TEST(RxDecision, AMidTransferCaptureThatHeldThePickGivesALowerBound) {
  struct Row {
    const char* why;
    int polls;           // ms of the 50 Mbit/s run
    double pick_share;   // of the rate it held
    bool foreign;
    bool measured;       // a measured line stands
    bool bound;
  };
  const Row rows[] = {
      {"3 s held at the pick", 3000, 1.0, false, false, true},
      {"1.5 s only", 1500, 1.0, false, false, false},
      {"the pick 30 % above what it held", 3000, 1.3, false, false, false},
      {"others used the line", 3000, 1.0, true, false, false},
      {"a measured line stands", 3000, 1.0, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const PollSeries rx = download(r.polls, 6250);  // 50 Mbit/s
    RxDecisionState st;
    FakeEstimator est;
    if (r.measured) {
      est.line.set = true;
      est.line.value = 6.25 * MB;
    }
    std::vector<double> bounds;
    RxDecisionServices svc = services_recording_bounds(est, bounds);
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.onset.pre_idle_us = 0;  // the capture began inside the transfer
    in.foreign_traffic = r.foreign;
    in.pick = RankerPick{r.pick_share * 6.25 * MB, 0.9, true, RankerOutcome::picked};
    (void)decide_rx(st, in, svc);
    EXPECT_TRUE(est.noted("not idle-gated -> diagnostic") || r.foreign);
    for (const auto& c : est.commits) EXPECT_EQ(c.value, 0.0) << "nothing measured";
    ASSERT_EQ(bounds.size(), r.bound ? 1u : 0u);
    if (!r.bound) continue;
    EXPECT_LE(bounds[0], 6.25 * MB * 1.005) << "never above what the line carried";
    EXPECT_GE(bounds[0], 6.25 * MB * 0.95);
    EXPECT_TRUE(est.noted("rx: >= " + format_mbit(bounds[0]) + " LOWER BOUND (the transfer held the pick's rate"));
  }
}

TEST(RxDecision, CorroborationOffCommitsNoOnsetCluster) {
  const PollSeries rx = download(3000, 5000);
  RxDecisionState st;
  FakeEstimator est;
  for (int i = 0; i < 4; ++i) {
    RxDecisionInput in = idle_gated_input(&rx, 1000.0 + i);
    in.corroborate_commit = false;
    EXPECT_FALSE(decide_rx(st, in, est.services()));
  }
  EXPECT_TRUE(est.commits.empty());
}

TEST(RxDecision, AHeldOnsetCommitBecomesTheHeldCandidate) {
  const PollSeries rx = download(3000, 5000);
  RxDecisionState st;
  FakeEstimator est;
  est.hold_reason = "poor Wi-Fi signal (rate adaptation churn)";
  for (int i = 0; i < 3; ++i) (void)decide_rx(st, idle_gated_input(&rx, 1000.0 + i), est.services());
  EXPECT_TRUE(est.commits.empty());
  EXPECT_NEAR(est.held, 5 * MB, 0.03 * 5 * MB);
  EXPECT_TRUE(est.noted("rx onset-commit " + format_mbit(est.held) + " [held; poor Wi-Fi signal (rate adaptation churn)]"));
}

TEST(RxDecision, ContendedRttRiseEndsAsALowerBound) {
  const PollSeries rx = download(3000, 5000);
  RxDecisionState st;
  FakeEstimator est;
  RxDecisionInput in = idle_gated_input(&rx, 1000.0);
  in.pick = RankerPick{15 * MB, 0.9, true, RankerOutcome::picked};
  in.sat_gate = true;
  in.gate_armed = true;
  in.gate_idle_ms = 10;
  in.gate_idle_mad_ms = 0.5;
  // RTT up at low load as much as at high load: shared, not self-inflicted.
  for (int i = 0; i < 10; ++i) in.rtt_pairs.push_back({40.0, (i % 2 ? 0.1 : 5.0) * MB});
  in.warm_flight = ModerationRate{};
  in.warm_flight->ok = true;
  in.warm_flight->rate_mbps = 40;
  // The decision hands its bound to the reading gate with the download's
  // evidence and caps nothing itself.
  RxDecisionServices svc = est.services();
  ReadingEvidence evidence;
  evidence.origin = EvidenceOrigin::transfer;
  evidence.sent_is_mean = true;
  svc.transfer_read = [&](double sent, double carried, bool paced) {
    evidence.sent_Bps = sent;
    evidence.carried_Bps = carried;
    evidence.paced = paced;
  };
  std::vector<double> offered;
  svc.state_bound = [&](double v) {
    offered.push_back(v);
    const ReadingVerdict g = gate_reading(evidence, Outlet::lower_bound, v, 2, {});
    return g.pass ? g.value_Bps : 0.0;
  };
  EXPECT_FALSE(decide_rx(st, in, svc));
  ASSERT_FALSE(est.notes.empty());
  // The pick (120) is above what the download received (40 Mbit/s): the gate
  // lets our share out as no more than the transfer itself received.
  EXPECT_EQ(offered, std::vector<double>{15 * MB});
  EXPECT_EQ(est.notes.back(), "rx: >= 40 Mbit/s LOWER BOUND (shared/contended line)");
  EXPECT_TRUE(est.commits.empty());
  EXPECT_EQ(st.onsets_gated.size(), 1u) << "the onset reading is still recorded";
}

TEST(RxDecision, ARiseUnderHalfTheLineIsTheLineWhereTheRouterCountedOnlyOurBytes) {
  // The line read 100 Mbit/s; it now carries 40: the download's own rise comes
  // at 40 % of the old value, which alone reads as others sharing the queue.
  // A rise that also stands at low load is others' whatever the router says.
  struct Case {
    const char* why;
    bool own_only;
    bool rise_at_low_load;
    bool contended;
  };
  for (const Case c : {Case{"no router count: contended", false, false, true},
                       Case{"the router counted only our bytes: the line moved", true, false, false},
                       Case{"the RTT stood up at low load too: others", true, true, true}}) {
    SCOPED_TRACE(c.why);
    const PollSeries rx = download(3000, 5000);
    RxDecisionState st;
    FakeEstimator est;
    est.line = {true, 12.5 * MB, 900.0, 0.9, ""};
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.pick = RankerPick{5 * MB, 0.9, true, RankerOutcome::picked};
    in.sat_gate = in.gate_armed = true;
    in.gate_idle_ms = 10;
    in.gate_idle_mad_ms = 0.5;
    in.router_counted_own_only = c.own_only;
    for (int i = 0; i < 10; ++i) in.rtt_pairs.push_back({i % 2 && !c.rise_at_low_load ? 10.5 : 40.0, (i % 2 ? 0.1 : 5.0) * MB});
    (void)decide_rx(st, in, est.services());
    EXPECT_EQ(est.noted("rx: >= 40 Mbit/s LOWER BOUND (shared/contended line)"), c.contended)
        << ::testing::PrintToString(est.notes);
    EXPECT_EQ(est.noted("rx: the RTT rose under this download alone"), !c.contended);
  }
}

TEST(RxDecision, ConfidentPickConfidenceAndReconcile) {
  const PollSeries rx = download(3000, 6000);  // onset 6 MB/s
  struct Case {
    double onset_bytes;
    double want;
  };
  // p 0.9 at rx_conf 0.6: 0.55 + 0.25 x 0.3 / 0.4 = 0.7375; an agreeing onset lifts it to 0.8.
  for (const Case c : {Case{3000, 0.7375}, Case{5750, 0.8}}) {
    const PollSeries r = download(3000, static_cast<std::int64_t>(c.onset_bytes));
    RxDecisionState st;
    FakeEstimator est;
    RxDecisionInput in = idle_gated_input(&r, 1000.0);
    in.pick = RankerPick{6.25 * MB, 0.9, true, RankerOutcome::picked};
    EXPECT_TRUE(decide_rx(st, in, est.services()));
    ASSERT_EQ(est.commits.size(), 1u);
    EXPECT_NEAR(est.commits[0].confidence, c.want, 1e-9) << c.onset_bytes;
    EXPECT_TRUE(est.noted("  rx reconcile: cand=50 Mbit/s")) << est.notes.front();
    EXPECT_TRUE(est.noted(" (p=0.90)  [")) << "the reconcile's note follows the probability";
  }
  (void)rx;
}

TEST(RxDecision, SelfHealCountsAsAChangeOfTheLine) {
  const PollSeries rx = download(3000, 5000);
  RxDecisionState st;
  FakeEstimator est;
  est.line = {true, 10 * MB, 0, 0.8, ""};
  est.hold_reason = "held";
  est.heals = true;
  RxDecisionInput in = idle_gated_input(&rx, 1000.0);
  in.pick = RankerPick{12 * MB, 0.9, true, RankerOutcome::picked};
  EXPECT_TRUE(decide_rx(st, in, est.services()));
  // The reconcile holds an unverifiable pick: commit_line is asked with 0 and holds.
  ASSERT_EQ(est.commits.size(), 1u);
  EXPECT_EQ(est.commits[0].value, 0);
  EXPECT_EQ(est.held, 12 * MB) << "the raw pick is the held candidate";
}

// Our share of a line others used says nothing of the line: such an epoch
// never demotes it (a housemate's 17 Mbit/s left 34 of 50, which the
// self-heal committed as the measured line).
TEST(RxDecision, AnEpochOthersSharedNeverDemotesTheLine) {
  const PollSeries rx = download(3000, 5000);
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "others used the line" : "our line alone");
    RxDecisionState st;
    FakeEstimator est;
    est.line = {true, 10 * MB, 0, 0.8, ""};
    est.hold_reason = "held";
    int heal_calls = 0, below_calls = 0;
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.pick = RankerPick{12 * MB, 0.9, true, RankerOutcome::picked};
    in.foreign_traffic = foreign;
    RxDecisionServices svc = est.services();
    svc.self_heal = [&](double) {
      ++heal_calls;
      return false;
    };
    svc.persistent_below = [&](double) {
      ++below_calls;
      return false;
    };
    decide_rx(st, in, svc);
    EXPECT_EQ(heal_calls, foreign ? 0 : 1);
    if (foreign) {
      EXPECT_EQ(below_calls, 0);
    }
  }
}

// A line measured at 100 Mbit/s drops to 50: a transfer that filled it shows
// the new rate while the follow-down run is open, and the ranker's pick, a mode
// of short windows reading a few per cent high, is no lower bound of it.
TEST(RxDecision, AFollowDownReadingIsTheRateTheTransferHeld) {
  const PollSeries rx = download(3000, 6250);  // 50 Mbit/s
  RxDecisionState st;
  FakeEstimator est;
  est.line = {true, 12.5 * MB, 0, 0.85, ""};
  RxDecisionServices svc = est.services();
  svc.commit = [](double, double, CommitSource, bool) { return CommitVerdict::hold; };
  std::vector<double> shown;
  svc.contest = [&](double v) { shown.push_back(v); };
  RxDecisionInput in = idle_gated_input(&rx, 1000.0);
  in.pick = RankerPick{6.6 * MB, 0.9, true, RankerOutcome::picked};  // +5.6 %
  decide_rx(st, in, svc);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_LE(shown[0], 6.25 * MB);
  EXPECT_GE(shown[0], 6.25 * MB * 0.99);
  ASSERT_EQ(st.follow.low.size(), 1u);
  EXPECT_EQ(st.follow.low[0].second, shown[0]) << "the run collects the same reading";

  // A value in parentheses (a bound or ballpark) the line no longer reaches is
  // followed as well: the reading joins a run and is shown meanwhile.
  RxDecisionState bound_st;
  FakeEstimator bound;
  bound.line = {true, 12.5 * MB, 0, 0.85, ""};
  RxDecisionServices bound_svc = bound.services();
  bound_svc.committed_measured = [] { return false; };
  bound_svc.commit = [](double, double, CommitSource, bool) { return CommitVerdict::hold; };
  std::vector<double> bound_shown;
  bound_svc.contest = [&](double v) { bound_shown.push_back(v); };
  decide_rx(bound_st, in, bound_svc);
  ASSERT_EQ(bound_shown.size(), 1u);
  EXPECT_NEAR(bound_shown[0], shown[0], 1.0);
  EXPECT_EQ(bound_st.follow.low.size(), 1u);
}

// Pages on 55/11 keep a download's mean while busy under the line its windows
// read: capped at that mean by the decision, "latest" came out 17-18 % low.
// The decision hands its readings to the reading gate as read, with the mean
// as their evidence; the gate's rules (a mean bounds bounds only) decide.
TEST(RxDecision, ReadingsGoToTheGateAsReadWithTheTransfersMean) {
  const PollSeries rx = download(3000, 5000);  // 40 Mbit/s while busy
  RxDecisionState st;
  FakeEstimator est;
  RxDecisionServices svc = est.services();
  double sent = 0;
  svc.transfer_read = [&](double s, double, bool) { sent = s; };
  RxDecisionInput in = idle_gated_input(&rx, 1000.0);
  in.pick = RankerPick{5.5 * MB, 0.9, true, RankerOutcome::picked};  // 44 Mbit/s
  decide_rx(st, in, svc);
  EXPECT_NEAR(sent, 5 * MB, 0.02 * 5 * MB);
  EXPECT_NE(std::find(est.candidates.begin(), est.candidates.end(), 5.5 * MB), est.candidates.end())
      << ::testing::PrintToString(est.candidates);
}

// 100/20 halved to 50/10: a download reads 50 from idle while three onsets of
// the old rate still form the top cluster. Its onset-commit of 99 is the line's
// business (the follow-down decides), but no reading of this transfer: it is
// committed as a cluster's, and the transfer's newest reading stays its own
// onset. Where the transfer's onset is part of the cluster, the cluster is its
// reading.
TEST(RxDecision, AnOnsetClusterItsOwnOnsetIsNotPartOfIsNoReadingOfTheTransfer) {
  const PollSeries rx = download(3000, 6250);  // 50 Mbit/s
  struct Row {
    const char* name;
    double earlier_onsets_Bps;
    bool as_cluster;
  };
  const Row rows[] = {
      {"the old rate's onsets", 12.4 * MB, true},
      {"onsets of this rate", 6.2 * MB, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RxDecisionState st;
    for (int i = 0; i < 3; ++i) st.onsets_gated.emplace_back(990.0 + i, r.earlier_onsets_Bps);
    FakeEstimator est;
    est.line = {true, 12.5 * MB, 0, 0.85, ""};
    RxDecisionServices svc = est.services();
    std::vector<double> clusters;
    svc.commit_cluster = [&](double v, double, CommitSource) {
      clusters.push_back(v);
      return CommitVerdict::refresh;
    };
    decide_rx(st, idle_gated_input(&rx, 1000.0), svc);
    ASSERT_EQ(clusters.size() + est.commits.size(), 1u) << ::testing::PrintToString(est.notes);
    EXPECT_EQ(clusters.size(), r.as_cluster ? 1u : 0u);
    const double committed = r.as_cluster ? clusters[0] : est.commits[0].value;
    EXPECT_NEAR(committed, r.earlier_onsets_Bps, 0.02 * r.earlier_onsets_Bps);
    ASSERT_FALSE(est.candidates.empty());
    EXPECT_NEAR(est.candidates.back(), r.as_cluster ? 6.25 * MB : committed, 0.03 * 6.25 * MB)
        << "the transfer's newest reading";
  }
}

// A line measured at 25 Mbit/s now carries 50 (a plan upgrade): a first
// download held 50 for seconds. Where its raise waits for a second reading,
// the old value is shown as a lower bound meanwhile; a raise ends that.
TEST(RxDecision, ADownloadWellAboveTheMeasuredLineShowsItAsABoundUntilTheRaise) {
  const PollSeries rx = download(3000, 6250);  // 50 Mbit/s
  for (const bool raise_passes : {false, true}) {
    SCOPED_TRACE(raise_passes);
    RxDecisionState st;
    FakeEstimator est;
    est.line = {true, 3.125 * MB, 0, 0.85, ""};
    RxDecisionServices svc = est.services();
    svc.commit = [&](double, double, CommitSource, bool) {
      return raise_passes ? CommitVerdict::up : CommitVerdict::hold;
    };
    std::vector<double> shown;
    svc.contest = [&](double v) { shown.push_back(v); };
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.pick = RankerPick{raise_passes ? 6.25 * MB : 7.2 * MB, 0.9, true, RankerOutcome::picked};
    decide_rx(st, in, svc);
    ASSERT_FALSE(shown.empty()) << ::testing::PrintToString(est.notes);
    if (raise_passes) {
      EXPECT_EQ(shown.back(), 0.0);
    } else {
      EXPECT_NEAR(shown.back(), 6.25 * MB, 0.05 * MB) << ::testing::PrintToString(est.notes);
      EXPECT_TRUE(est.noted("rx: the download held 50 Mbit/s for a second, above the line's 25 Mbit/s"));
    }
  }
}

TEST(RxDecision, StepDownNeverRaisesAndWarmFlightBelowTheTriggerIsDiagnostic) {
  const PollSeries rx = download(3000, 5000);
  RxDecisionState st;
  for (int i = 0; i < 3; ++i) st.stepdown_history.emplace_back(990.0 + i, 37.5 * MB);  // 300 Mbit/s
  FakeEstimator est;
  est.line = {true, 20 * MB, 0, 0.8, ""};
  RxDecisionInput in = idle_gated_input(&rx, 1000.0);
  in.onset.pre_idle_us = 0;  // no onset-commit in the way
  in.trigger_Bps = 1.25 * MB;  // 10 Mbit/s
  in.warm_flight = ModerationRate{};
  in.warm_flight->ok = true;
  in.warm_flight->rate_mbps = 8;
  in.warm_flight->rate_lo_mbps = 7;
  in.warm_flight->rate_hi_mbps = 9;
  in.warm_flight->flights = 5;
  EXPECT_FALSE(decide_rx(st, in, est.services()));
  EXPECT_TRUE(est.noted("rx stepdown 300 Mbit/s \xE2\x80\x94 burst-local, never raises: diagnostic only"));
  EXPECT_TRUE(est.noted("rx warm-flight: 8 Mbit/s (CI [7 Mbit/s, 9 Mbit/s], 5 flights) (below trigger floor -> diagnostic)"));
  EXPECT_TRUE(est.commits.empty());

  // At or below the line: a commit that is never corroborated.
  st.stepdown_history.assign(3, {995.0, 2.5 * MB});
  FakeEstimator low;
  low.line = {true, 20 * MB, 0, 0.8, ""};
  (void)decide_rx(st, in, low.services());
  ASSERT_EQ(low.commits.size(), 1u);
  EXPECT_FALSE(low.commits[0].corroborated);
  EXPECT_TRUE(low.noted("rx stepdown-commit 20 Mbit/s [committed]"));
}

// A download captured by a thread the busy machine held up: every 25th poll
// comes 10 ms late with the bytes of its gap (29 % of the transfer late).
PollSeries busy_download(int polls, std::int64_t bytes) {
  PollSeries s = download(polls, bytes);
  std::int64_t shift = 0;
  for (std::size_t i = 2; i < s.t_us.size(); ++i) {
    if (i % 25 == 0) {
      shift += 9000;
      s.octets[i] = 10 * bytes;
      s.late[i] = 1;
    }
    s.t_us[i] += shift;
  }
  return s;
}

// A 150 Mbit/s line: the ranker picked a mode 4 % under the rate the
// download held for whole seconds, which its onset confirmed. The 1 s windows
// are the reading then; a pick further off, one they do not clearly exceed, an
// epoch others shared and a late capture keep the pick as read.
TEST(RxDecision, APickUnderWhatTheTransferHeldReadsTheHeldRate) {
  struct Row {
    const char* why;
    double pick_share;  // of the 50 Mbit/s the download held
    bool foreign, busy;
    bool raised;
  };
  const Row rows[] = {
      {"4 % under, onsets agree", 0.96, false, false, true},
      {"1 % under: within the windows' own reading", 0.99, false, false, false},
      {"9 % under: no mode's error", 0.91, false, false, false},
      {"others used the line", 0.96, true, false, false},
      {"the capture ran late", 0.96, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const PollSeries rx = r.busy ? busy_download(3000, 6250) : download(3000, 6250);  // 50 Mbit/s
    RxDecisionState st;
    FakeEstimator est;
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.rx_mask = rx.late;
    in.foreign_traffic = r.foreign;
    in.pick = RankerPick{r.pick_share * 6.25 * MB, 0.9, true, RankerOutcome::picked};
    (void)decide_rx(st, in, est.services());
    EXPECT_EQ(est.noted("(the transfer held it over 1 s windows; the onsets agree at"), r.raised);
    if (r.foreign) continue;  // the commit gate decides what a shared epoch's pick is worth
    ASSERT_EQ(est.commits.size(), 1u);
    if (r.raised) {
      EXPECT_LE(est.commits[0].value, 6.25 * MB);
      EXPECT_GE(est.commits[0].value, 0.99 * 6.25 * MB);
    } else {
      EXPECT_EQ(est.commits[0].value, in.pick.rate);
    }
  }
}

// A 40 Mbit/s line with 12 busy loops beside the program: three downloads, the
// first without a pick, then the ranker picked 36 Mbit/s (p 0.61) while the
// idle-gated onsets of both downloads read 40; the pick went out as measured,
// 10 % low. The capture's late polls and the agreeing onsets refuse it; the
// same pick from a capture on time, or a pick the onsets confirm, still commits.
TEST(RxDecision, APickTheOnsetsContradictOnALateCaptureIsNoMeasurement) {
  struct Row {
    const char* why;
    bool busy;
    double pick_mbit;
    bool measured;
  };
  const Row rows[] = {
      {"late capture, pick 8 % under the onsets", true, 36, false},
      {"late capture, pick the onsets confirm", true, 39.5, true},
      {"capture on time: the pick stands as read", false, 36, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const PollSeries rx = r.busy ? busy_download(3000, 5000) : download(3000, 5000);
    RxDecisionState st;
    FakeEstimator est;
    std::vector<double> bounds;
    RxDecisionServices svc = services_recording_bounds(est, bounds);
    RxDecisionInput first = idle_gated_input(&rx, 1000.0);
    first.rx_mask = rx.late;
    EXPECT_TRUE(decide_rx(st, first, svc));
    ASSERT_EQ(bounds.size(), 1u) << "the first download alone is a lower bound";
    EXPECT_GE(bounds[0], 0.95 * 5 * MB);

    RxDecisionInput second = idle_gated_input(&rx, 1027.0);
    second.rx_mask = rx.late;
    second.pick = RankerPick{r.pick_mbit * MB / 8, 0.61, true, RankerOutcome::picked};
    (void)decide_rx(st, second, svc);
    EXPECT_EQ(est.noted("NOT MEASURED"), !r.measured);
    if (r.measured) {
      ASSERT_EQ(est.commits.size(), 1u);
      EXPECT_EQ(est.commits[0].value, r.pick_mbit * MB / 8);
      continue;
    }
    EXPECT_TRUE(est.commits.empty()) << "nothing measured from the contradicted pick";
    EXPECT_TRUE(est.noted("rx pick 36 Mbit/s NOT MEASURED: 2 idle-gated onsets agree at 39 Mbit/s, 9 % above it, "
                          "while the capture ran late for 29 % of the transfer"))
        << est.notes.back();
    ASSERT_EQ(bounds.size(), 2u) << "the onsets still bound the line from below";
    EXPECT_GE(bounds[1], 0.95 * 5 * MB);
    EXPECT_LE(bounds[1], 5 * MB);
  }
}

// Real captures of a 40 Mbit/s download: one on a machine loaded by busy loops
// (tests/fixtures/rx_busy_40.json), one on an idle machine (rx_run_40_1.json).
// Only the busy one refuses the ranker's 36 Mbit/s, though both onsets read 40.
TEST(RxDecision, ARealBusyCaptureRefusesThePickItsOnsetsContradict) {
  struct Row {
    const char* fixture;
    bool untrusted;
  };
  for (const Row r : {Row{"rx_busy_40.json", true}, Row{"rx_run_40_1.json", false}}) {
    SCOPED_TRACE(r.fixture);
    const PollSeries rx = fixture_rx(r.fixture);
    EXPECT_EQ(capture_pace(rx).untrusted, r.untrusted) << capture_pace(rx).late_share;
    RxDecisionState st;
    FakeEstimator est;
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.rx_mask = rx.late;
    in.pick = RankerPick{36 * MB / 8, 0.61, true, RankerOutcome::picked};
    (void)decide_rx(st, in, est.services());
    EXPECT_TRUE(est.noted("rx onset: 40 Mbit/s"));
    EXPECT_EQ(est.noted("rx pick 36 Mbit/s NOT MEASURED: 1 idle-gated onset agrees at 40 Mbit/s"), r.untrusted);
    EXPECT_EQ(est.commits.size(), r.untrusted ? 0u : 1u);
  }
}

// Web pages fetched a few objects at a time: no fetch holds a rate for a
// second, and the ranker's mode of their short windows (14 Mbit/s on a 55
// Mbit/s line, committed as measured in a lab run) sits far under what a
// download from idle carried. That pick measures the senders; one a download
// from idle agrees with still commits.
TEST(RxDecision, APickNoTransferHeldUnderWhatADownloadFromIdleCarriedIsNoMeasurement) {
  struct Row {
    const char* why;
    std::int64_t idle_bytes_per_ms;
    bool measured;
  };
  const Row rows[] = {
      {"a download from idle carried 52 Mbit/s", 6500, false},
      {"a download from idle carried 14 Mbit/s", 1750, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const PollSeries idle_download = download(3000, r.idle_bytes_per_ms);
    const PollSeries fetches = download(800, 1750);  // 0.8 s at 14 Mbit/s
    RxDecisionState st;
    FakeEstimator est;
    std::vector<double> bounds;
    RxDecisionServices svc = services_recording_bounds(est, bounds);
    (void)decide_rx(st, idle_gated_input(&idle_download, 1000.0), svc);
    ASSERT_EQ(st.onsets_gated.size(), 1u);
    RxDecisionInput in = idle_gated_input(&fetches, 1020.0);
    in.onset.pre_idle_us = 0;
    in.pick = RankerPick{14 * MB / 8, 0.89, true, RankerOutcome::picked};
    (void)decide_rx(st, in, svc);
    EXPECT_EQ(est.noted("rx pick 14 Mbit/s NOT MEASURED: no transfer of the epoch held a rate for 1 s"), !r.measured);
    EXPECT_EQ(est.commits.size(), r.measured ? 1u : 0u);
    if (r.measured) {
      EXPECT_EQ(est.commits[0].value, 14 * MB / 8);
    }
  }
}

// A satellite line (25 Mbit/s, 600 ms to the first hop): a page fetch climbed
// from 4 to 14 Mbit/s over two seconds and ended, and its pick went out as a
// measured 13 (-48 %). Its sender was still opening its window. The download
// after it reached 25 within half a second and held it: that pick commits.
TEST(RxDecision, APickTheTransferClimbedToOnALongRoundTripIsNoMeasurement) {
  struct Row {
    const char* fixture;
    double pick_mbit;
    bool measured;
  };
  for (const Row r : {Row{"rx_sat_25_fetch.json", 14, false}, Row{"rx_sat_25_download.json", 25, true}}) {
    SCOPED_TRACE(r.fixture);
    const FakeEstimator est = decide_on_pick(fixture_rx(r.fixture), r.pick_mbit, 0.62,
                                             [](RxDecisionInput& in) { in.trigger_Bps = 2.82 * MB / 8; });
    EXPECT_EQ(est.noted("rx pick 14 Mbit/s NOT MEASURED: the transfer climbed for "), !r.measured);
    EXPECT_EQ(est.commits.size(), r.measured ? 1u : 0u);
  }
}

// Pages on the same line: a fetch ran at 5 Mbit/s for a quarter second, then
// carried 7.5 to 10.9; a lab run committed such a pick (5, -80 %) as measured.
// A pick the transfer then passed for a whole second is no line reading.
TEST(RxDecision, APickTheTransferPassedIsNoMeasurement) {
  const FakeEstimator est = decide_on_pick(fixture_rx("rx_sat_25_pages.json"), 5, 0.89,
                                           [](RxDecisionInput& in) { in.trigger_Bps = 2.82 * MB / 8; });
  EXPECT_TRUE(est.noted("rx pick 5 Mbit/s NOT MEASURED: after the transfer ran at 5 Mbit/s it carried 10 Mbit/s for a "
                        "whole second"))
      << ::testing::PrintToString(est.notes);
  EXPECT_TRUE(est.commits.empty());
}

// A 20 Mbit/s line whose download passes its first megabytes at 100: a 4 s
// download beside a short upload started inside the boost (onset 99) and never
// settled (its best second 29). Its pick read 20 in this lab run, 20.76 and
// 21.39 in two others; none of them is a reading of the line.
TEST(RxDecision, ADownloadThatMetABoostBucketRunningDryIsALowerBound) {
  for (const double pick : {20.0, 21.39}) {
    SCOPED_TRACE(pick);
    RxDecisionState st;
    FakeEstimator est;
    std::vector<double> bounds;
    const PollSeries rx = fixture_rx("rx_boost_20_100_short.json");
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.pick = RankerPick{pick * MB / 8, 0.88, true, RankerOutcome::picked};
    (void)decide_rx(st, in, services_recording_bounds(est, bounds));
    EXPECT_TRUE(est.commits.empty()) << ::testing::PrintToString(est.notes);
    ASSERT_EQ(bounds.size(), 1u) << ::testing::PrintToString(est.notes);
    EXPECT_LE(bounds[0], pick * MB / 8);
    bool said = false;
    for (const auto& n : est.notes) said |= n.find("a boost bucket ran dry under it") != std::string::npos;
    EXPECT_TRUE(said) << ::testing::PrintToString(est.notes);
  }
}

// A 50 Mbit/s line 160 ms from its first hop: a page fetch climbed 6, 12, 30,
// 16 Mbit/s in quarter seconds and ended; its pick (30), clamped to its onset,
// went out as a measured 14 (-72 %). No second of it was held and it ran at the
// pick for one quarter. A one-second download that ran flat at 40 from its
// start, no second of it held either, still commits.
TEST(RxDecision, AFetchNothingHeldThatDidNotRunFlatIsNoMeasurement) {
  struct Row {
    const char* fixture;
    double pick_mbit;
    bool measured;
  };
  for (const Row r : {Row{"rx_far_50_fetch.json", 30, false}, Row{"epoch_download.json", 40, true}}) {
    SCOPED_TRACE(r.fixture);
    const FakeEstimator est = decide_on_pick(fixture_rx(r.fixture), r.pick_mbit, 0.89,
                                             [](RxDecisionInput& in) { in.trigger_Bps = MB; });  // 8 Mbit/s
    EXPECT_EQ(est.noted("rx pick 30 Mbit/s NOT MEASURED: no transfer of the epoch held a rate for 1 s, and the epoch "
                        "ran at it for 0.25 of its 0.75 busy seconds"),
              !r.measured)
        << ::testing::PrintToString(est.notes);
    EXPECT_EQ(est.commits.size(), r.measured ? 1u : 0u);
  }
}

// On a satellite line (600 ms to the first hop) a page's fetches held 5 Mbit/s
// for about a second on a 25 Mbit/s line, and the flat pick went out as
// measured: a sender still opening its window holds its pace for a round trip
// or two. Three round trips of the path are needed; a 20 ms path needs 60 ms.
TEST(RxDecision, APickHeldForFewerThanThreeRoundTripsOfThePathIsNoMeasurement) {
  struct Row {
    const char* why;
    int quarters;
    double path_rtt_ms;
    bool measured;
  };
  const Row rows[] = {
      {"1.5 s on a 600 ms path", 6, 600, false},
      {"2 s on a 600 ms path", 8, 600, true},
      {"1.5 s on a 20 ms path", 6, 20, true},
      {"1.5 s, the path's RTT unknown", 6, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const FakeEstimator est = decide_on_pick(quarters(std::vector<double>(static_cast<std::size_t>(r.quarters), 5.0)),
                                             5, 0.9, [&](RxDecisionInput& in) { in.path_rtt_ms = r.path_rtt_ms; });
    EXPECT_EQ(est.noted("rx pick 5 Mbit/s NOT MEASURED: the transfer ran at 5 Mbit/s for 1.50 s, under 3 round trips "
                        "of this path (600 ms)"),
              !r.measured)
        << ::testing::PrintToString(est.notes);
    EXPECT_EQ(est.commits.size(), r.measured ? 1u : 0u);
  }
}

TEST(RxDecision, RateClimbReadsHowATransferCameToARate) {
  struct Row {
    const char* why;
    PollSeries rx;
    double rate_mbit, climb_s, hold_s;
    bool reached;
    double passed_mbit;
  };
  const Row rows[] = {
      {"a line-held download reaches its rate at once", quarters({50, 50, 50, 50, 50, 50}), 50, 0, 1.5, true, 0},
      {"a boost bucket first, then the line", quarters({100, 100, 20, 20, 20, 20, 20}), 20, 0, 1.75, true, 0},
      {"a window opening once a round trip", quarters({4, 5, 6, 8, 9, 12, 14, 13.5, 13.5}), 14, 1.5, 0.75, true, 0},
      {"quiet quarters before the transfer do not count", quarters({0, 0, 0, 40, 40, 40}), 40, 0, 0.75, true, 0},
      {"never reached", quarters({4, 5, 6}), 50, 0.75, 0, false, 0},
      {"passed after it ran at the rate", quarters({5, 7, 8, 9, 10, 5}), 5, 0, 1.5, true, 8.5},
      {"15 % above: within a line's own wobble", quarters({40, 46, 46, 46, 46}), 40, 0, 1.25, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const RateClimb c = rate_climb(r.rx, r.rate_mbit * MB / 8, 2 * MB / 8);
    EXPECT_NEAR(c.climb_s, r.climb_s, 1e-9);
    EXPECT_NEAR(c.hold_s, r.hold_s, 1e-9);
    EXPECT_EQ(c.reached, r.reached);
    EXPECT_NEAR(c.passed_Bps, r.passed_mbit * MB / 8, 1e-6);
  }
}

// Onsets from idle that read paced senders' first round trips agree with each
// other (three page fetches on a long round trip), but not with what the
// epoch's transfer then held for a second: they are no line reading.
TEST(RxDecision, AnOnsetClusterUnderWhatTheEpochHeldIsNoMeasurement) {
  struct Row {
    const char* why;
    PollSeries rx;
    const char* held;  // empty: the cluster commits
  };
  const Row rows[] = {
      {"a steady download at 40", download(3000, 5000), "40 Mbit/s"},
      {"fetches with pauses, one second at 30 on average", quarters({20, 0, 60, 60, 0, 0}), "30 Mbit/s"},
      {"a download at the onsets' 20", download(3000, 2500), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RxDecisionState st;
    FakeEstimator est;
    for (int i = 0; i < 3; ++i) st.onsets_gated.emplace_back(990.0 + i, 2.5 * MB);  // 20 Mbit/s
    RxDecisionInput in = idle_gated_input(&r.rx, 1000.0);
    in.onset.pre_idle_us = 0;  // this epoch's own onset stays out of the cluster
    (void)decide_rx(st, in, est.services());
    const std::string refused =
        std::string("rx onset-commit 20 Mbit/s NOT MEASURED: this epoch's transfer held ") + r.held + " for 1 s";
    EXPECT_EQ(est.noted(refused), *r.held != 0) << ::testing::PrintToString(est.notes);
    EXPECT_EQ(est.commits.size(), *r.held != 0 ? 0u : 1u);
  }
}

// Quarter seconds of a download on a 48 Mbit/s line that lets a bucket out at
// 72 first: `bucket` quarters at 72, then `held` at 48 (with a line's wobble).
PollSeries boost_download(int bucket, int held) {
  std::vector<double> q(static_cast<std::size_t>(bucket), 72.0);
  for (int i = 0; i < held; ++i) q.push_back(i % 2 == 0 ? 47.0 : 49.0);
  return quarters(q);
}

// The same series polled by a busy host: every `every` ms the poller is held
// up for `held_ms`, and the poll after it brings all that arrived meanwhile.
PollSeries lumped(const PollSeries& in, int every, int held_ms) {
  PollSeries s;
  std::int64_t carry = 0;
  for (std::size_t i = 0; i < in.t_us.size(); ++i) {
    const auto k = static_cast<int>(i % static_cast<std::size_t>(every + held_ms));
    carry += in.octets[i];
    if (k >= every && k + 1 < every + held_ms && i + 1 < in.t_us.size()) continue;
    s.t_us.push_back(in.t_us[i]);
    s.octets.push_back(carry);
    s.pkts.push_back(1);
    s.late.push_back(k + 1 == every + held_ms ? 1 : 0);
    carry = 0;
  }
  return s;
}

TEST(RxDecision, BucketDrainReadsAStartAboveARateHeldFlatForSeconds) {
  struct Row {
    const char* why;
    PollSeries rx;
    bool valid;
    double start_s, held_mbit, held_s;
  };
  const Row rows[] = {
      {"a 1 s bucket at 72, then 48 for 5 s", boost_download(4, 20), true, 1.0, 48, 4.75},
      {"a line-held download from its start", quarters(std::vector<double>(24, 48.0)), false, 0, 0, 0},
      {"the bucket, then 48 for only 1.5 s", boost_download(4, 6), false, 0, 0, 0},
      {"a window opening, then the line", quarters({10, 20, 40, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48}), false, 0,
       0, 0},
      {"pages: parallel fetches with pauses", quarters({56, 56, 50, 30, 0, 55, 40, 20, 56, 45, 0, 0, 56, 30}), false,
       0, 0, 0},
      {"a sender that stopped after its start", quarters({72, 72, 72, 72, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0, 0, 0},
      // A busy host's poller held up 120 ms in every 200: counted where its late
      // polls landed, the lumps made the flat 48 uneven and no bucket was seen.
      {"the bucket and 48, polled by a busy host", lumped(boost_download(4, 20), 80, 120), true, 1.0, 48, 4.75},
      {"the bucket's tail in the quarter it ran dry", quarters({72, 72, 72, 63, 48, 48, 48, 48, 48, 48, 48, 48, 48,
                                                               48, 48, 48, 48, 48, 48, 48}),
       true, 0.75, 48, 4.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const BucketDrain b = read_bucket_drain(r.rx, 8 * MB / 8);
    EXPECT_EQ(b.valid, r.valid);
    if (!r.valid) continue;
    EXPECT_NEAR(b.start_s, r.start_s, 1e-9);
    EXPECT_NEAR(b.held_Bps, r.held_mbit * MB / 8, 0.01 * r.held_mbit * MB / 8);
    EXPECT_NEAR(b.held_s, r.held_s, 1e-9);
    EXPECT_NEAR(b.start_Bps, 72 * MB / 8, 0.01 * 72 * MB / 8);
  }
}

// boost-down-48-9: the line lets 3 MB out at 72 Mbit/s before it holds 48, and
// the bucket refills while the line idles between downloads. Their onsets read
// 72 each time; a cluster of them was committed as the measured line (+50 %).
// A download that then held 48 flat for seconds while its queue stood shows
// the bucket: its onset stays diagnostic, the cluster goes out as nothing, the
// transfer's reading and what the line carried of it are the held 48. Pages
// (app-limited, busy briefly) and a transfer the line held at the cluster's
// rate from its start still commit the cluster.
TEST(RxDecision, OnsetsThatReadABoostBucketAreNoLineValue) {
  struct Row {
    const char* why;
    PollSeries rx;
    double cluster_mbit;
    bool committed;
  };
  const Row rows[] = {
      {"a 6 s download on the boost line", boost_download(4, 20), 72, false},
      {"a download the line held at the cluster's rate", quarters(std::vector<double>(24, 48.0)), 48, true},
      {"pages at the cluster's rate with pauses", quarters({56, 56, 55, 30, 0, 55, 56, 20, 56, 45, 0, 0, 56, 30}), 55,
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RxDecisionState st;
    FakeEstimator est;
    RxDecisionServices svc = est.services();
    double carried = -1;
    svc.transfer_read = [&](double, double c, bool) { carried = c; };
    const double c = r.cluster_mbit * MB / 8;
    for (int i = 0; i < 3; ++i) st.onsets_gated.emplace_back(900.0 + 20 * i, c);
    RxDecisionInput in = idle_gated_input(&r.rx, 1000.0);
    in.corroborate_commit = true;
    in.downlink_queue_stood = true;
    in.downlink_queue_judged = true;
    in.queue_rose = true;  // the saturation guard certified the queue
    (void)decide_rx(st, in, svc);
    ASSERT_FALSE(est.candidates.empty());
    if (r.committed) {
      ASSERT_EQ(est.commits.size(), 1u) << ::testing::PrintToString(est.notes);
      EXPECT_TRUE(rates_agree(est.commits[0].value, c, 1.05)) << est.commits[0].value;
      continue;
    }
    EXPECT_TRUE(est.commits.empty()) << ::testing::PrintToString(est.notes);
    EXPECT_TRUE(est.noted("rx onset: 71 Mbit/s (a boost bucket: the transfer ran above 48 Mbit/s for 1.00 s, then "
                          "held it for 4.75 s -> diagnostic)"))
        << ::testing::PrintToString(est.notes);
    EXPECT_TRUE(est.noted("rx onset-commit 72 Mbit/s NOT MEASURED: this transfer ran above 48 Mbit/s for 1.00 s, "
                          "then held it for 4.75 s"))
        << ::testing::PrintToString(est.notes);
    EXPECT_EQ(st.onsets_gated.size(), 3u);
    for (const double v : est.candidates) EXPECT_LT(v, 50 * MB / 8) << "no reading of the bucket goes out";
    EXPECT_NEAR(carried, 48 * MB / 8, 0.02 * 48 * MB / 8);
  }
}

// The same boost download with the ranker's pick: a pick near the held rate
// reads the held run, the line (a busy machine's lumpy polls left a pick of
// 54 on this 48 line: measured +12 %); a pick of the bucket's rate is no
// reading of it (a bound at the held rate).
TEST(RxDecision, APickOfABoostBucketIsABoundAtTheRateTheDownloadHeld) {
  const PollSeries rx = boost_download(4, 20);
  for (const double pick : {48.5, 54.0, 46.0, 70.0}) {
    SCOPED_TRACE(pick);
    RxDecisionState st;
    FakeEstimator est;
    std::vector<double> bounds;
    for (int i = 0; i < 3; ++i) st.onsets_gated.emplace_back(900.0 + 20 * i, 48 * MB / 8);
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.pick = RankerPick{pick * MB / 8, 0.88, true, RankerOutcome::picked};
    in.downlink_queue_stood = true;
    in.downlink_queue_judged = true;
    (void)decide_rx(st, in, services_recording_bounds(est, bounds));
    if (pick < 55) {
      ASSERT_EQ(est.commits.size(), 1u) << ::testing::PrintToString(est.notes);
      EXPECT_NEAR(est.commits[0].value, 48 * MB / 8, 0.01 * 48 * MB / 8) << ::testing::PrintToString(est.notes);
      EXPECT_TRUE(bounds.empty());
    } else {
      EXPECT_TRUE(est.commits.empty()) << ::testing::PrintToString(est.notes);
      ASSERT_EQ(bounds.size(), 1u) << ::testing::PrintToString(est.notes);
      EXPECT_LE(bounds[0], 49 * MB / 8);
    }
  }
}

// A measured 55 line under page loads: six connections fetching small objects
// read 54 while their best second held 45. Where the downlink queue was judged
// and never stood, nothing showed the line held them: the held second is their
// pace, no bound on the reading. Where the queue stood, the held second bounds it.
TEST(RxDecision, PagesTheLineDidNotHoldAreNotClampedToTheirHeldSecond) {
  const PollSeries rx = quarters({54, 54, 30, 54, 30, 54, 30, 54, 30, 54, 30, 54});
  for (const bool stood : {false, true}) {
    SCOPED_TRACE(stood);
    RxDecisionState st;
    FakeEstimator est;
    est.line.set = true;
    est.line.value = 55 * MB / 8;
    for (int i = 0; i < 3; ++i) st.onsets_gated.emplace_back(900.0 + 20 * i, 55 * MB / 8);
    RxDecisionInput in = idle_gated_input(&rx, 1000.0);
    in.pick = RankerPick{54 * MB / 8, 0.9, true, RankerOutcome::picked};
    in.downlink_queue_judged = true;
    in.downlink_queue_stood = stood;
    (void)decide_rx(st, in, est.services());
    ASSERT_EQ(est.commits.size(), 1u) << ::testing::PrintToString(est.notes);
    if (stood) {
      EXPECT_LT(est.commits[0].value, 50 * MB / 8) << ::testing::PrintToString(est.notes);
    } else {
      EXPECT_DOUBLE_EQ(est.commits[0].value, 54 * MB / 8) << ::testing::PrintToString(est.notes);
    }
  }
}

}  // namespace
}  // namespace lineest
