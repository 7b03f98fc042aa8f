#include "lineest/estimator/epoch_evaluation.h"

#include <gtest/gtest.h>

#include <regex>

#include "lineest/core/config.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/decisions/wifi_guards.h"
#include "lineest/gateway/gateway_views.h"
#include "tests/support/meter_watched.h"

namespace lineest {
namespace {

// One series entry per 1 ms carrying the given octets.
PollSeries series_of(std::initializer_list<std::int64_t> octets) {
  PollSeries s;
  std::int64_t t = 0;
  for (const auto o : octets) {
    s.t_us.push_back(t += 1000);
    s.octets.push_back(o);
    s.pkts.push_back(1);
    s.late.push_back(0);
  }
  return s;
}

CapturedEpoch epoch_of(std::int64_t rx, std::int64_t tx) {
  CapturedEpoch e;
  e.poll.rx = series_of({rx / 2, rx - rx / 2});
  e.poll.tx = series_of({tx});
  e.poll.period_us = 1000;
  return e;
}

EpochTiming replayed_timing() {
  EpochTiming t;
  t.flag = true;
  t.close_unix_s = 1'700'000'000.5;
  t.start_ms = 1'700'000'000'000;
  t.end_ms = 1'700'000'000'500;
  t.min_rtt_ms = 12.5;
  t.trigger_Bps = 250'000;
  t.end_qpc = 5'000'000;
  return t;
}

// Trace lines without their "[HH:MM:SS] " stamp.
std::vector<std::string> unstamped(RealEstimator& est) {
  static const std::regex kStamp(R"(^\[\d\d:\d\d:\d\d\] )");
  std::vector<std::string> out;
  for (const auto& line : est.readTrace(1000)) out.push_back(std::regex_replace(line, kStamp, ""));
  return out;
}

// Whether the trace holds this line (time stamps off); the trace on failure.
::testing::AssertionResult traced(RealEstimator& est, const std::string& want) {
  const auto lines = unstamped(est);
  if (std::find(lines.begin(), lines.end(), want) != lines.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(lines);
}

// The estimator as behind a router whose WAN meter watches the line (its counts
// judge nothing here, so only the window's own evidence speaks).
class EpochHub : public ::testing::Test {
 protected:
  explicit EpochHub(bool meter = true) : est{Config{}, testing_support::meter_watched(meter)} {}
  void SetUp() override {
    est.clearTrace();
    // The one-time measurability line has its own test.
    est.epoch_state().measurability_traced = true;
  }
  RealEstimator est;
  MainLoopArgs args;
  double last_active = 0;
  int rx_calls = 0, tx_calls = 0;
  void count_decisions(bool commit) {
    auto& hooks = est.epoch_state().hooks;
    hooks.decide_rx = [this, commit](const EpochDecisionInput&) { ++rx_calls; return commit; };
    hooks.decide_tx = [this, commit](const EpochDecisionInput&) { ++tx_calls; return commit; };
  }
};

TEST(EpochDirectionRule, ThreeTimesStrict) {
  EXPECT_EQ(epoch_direction(300, 100), EpochDirection::mixed);
  EXPECT_EQ(epoch_direction(301, 100), EpochDirection::rx);
  EXPECT_EQ(epoch_direction(100, 301), EpochDirection::tx);
  EXPECT_EQ(epoch_direction(0, 0), EpochDirection::mixed);
  EXPECT_EQ(epoch_direction(5, 5), EpochDirection::mixed);
  EXPECT_EQ(format_mbit(0), "-");
  EXPECT_EQ(format_mbit(12'500'000), "100 Mbit/s");
}

TEST_F(EpochHub, MixedEpochAbstainsAndPublishes) {
  count_decisions(true);
  EpochTiming t = replayed_timing();
  EXPECT_FALSE(est.evaluate_epoch(epoch_of(300, 100), args, false, &last_active, t));
  EXPECT_EQ(rx_calls + tx_calls, 0);
  const auto lines = unstamped(est);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "(not confident - abstaining)");
  EXPECT_EQ(est.epoch_state().samples_published, 1u);
}

TEST_F(EpochHub, EachDominantDirectionReachesItsOwnDecision) {
  count_decisions(false);
  EpochTiming t = replayed_timing();
  est.note("close");
  EXPECT_FALSE(est.evaluate_epoch(epoch_of(301, 100), args, false, &last_active, t));
  EXPECT_EQ(rx_calls, 1);
  EXPECT_EQ(tx_calls, 0);
  EXPECT_EQ(unstamped(est).back(), "close  \xE2\x80\x94  (not confident - abstaining)");
  EXPECT_FALSE(est.evaluate_epoch(epoch_of(100, 301), args, false, &last_active, t));
  EXPECT_EQ(tx_calls, 1);
  EXPECT_EQ(rx_calls, 1);
}

TEST_F(EpochHub, CommitWritesLineSpeedWithDashForTheUnsetDirection) {
  auto& hooks = est.epoch_state().hooks;
  double seen_trigger = 0;
  hooks.decide_rx = [&](const EpochDecisionInput& in) {
    seen_trigger = in.trigger_Bps;
    est.note("rx: commit");
    return true;
  };
  EpochTiming t = replayed_timing();
  LineRecord line;
  ASSERT_NE(est.commit_line(0, 12'500'000.0, 1.0, CommitSource::measured, t.close_unix_s, 0, false, line, 3, 1, true,
                            "test", false),
            CommitVerdict::hold);
  EXPECT_TRUE(est.evaluate_epoch(epoch_of(1000, 10), args, false, &last_active, t));
  EXPECT_DOUBLE_EQ(seen_trigger, 250'000);  // the capture's own trigger, not today's setting
  EXPECT_DOUBLE_EQ(est.live_sample().max_rx, 100000.0);  // the line values published, in kbit/s
  const auto lines = unstamped(est);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "rx: commit");
  EXPECT_EQ(lines.back(), "  LINE SPEED  rx: 100 Mbit/s   tx: -");
}

TEST_F(EpochHub, RxPeakReferenceComesFromTheCurrentLine) {
  LineRecord& line = est.line_store().line_record(est.line_store().cur_line);
  line.burst_pass.peak_bps = 3e6;
  EpochTiming t = replayed_timing();
  est.evaluate_epoch(epoch_of(300, 100), args, false, &last_active, t);
  EXPECT_DOUBLE_EQ(est.epoch_state().rx_peak_ref_Bps, 3e6);
  line.rx_peak.bps = 5e6;  // the line's own peak wins over the burst pass
  est.evaluate_epoch(epoch_of(300, 100), args, false, &last_active, t);
  EXPECT_DOUBLE_EQ(est.epoch_state().rx_peak_ref_Bps, 5e6);
}

TEST_F(EpochHub, WanFloorCommitStandsWhenTheBranchAbstains) {
  count_decisions(false);
  est.epoch_state().hooks.wan_floor_hold = [](double, const EpochDecisionInput&) { return true; };
  EpochTiming t = replayed_timing();
  EXPECT_TRUE(est.evaluate_epoch(epoch_of(300, 100), args, false, &last_active, t));
  EXPECT_EQ(unstamped(est).back(), "  LINE SPEED  rx: -   tx: -");
}

TEST_F(EpochHub, LanLocalEpochIsDiscardedWithoutSample) {
  count_decisions(true);
  auto& hooks = est.epoch_state().hooks;
  std::int64_t seen_bytes = 0, seen_start = 0, seen_end = 0;
  hooks.lan_local_by_wan_meter = [&](std::int64_t start, std::int64_t end, std::int64_t bytes, const std::string&) {
    seen_start = start;
    seen_end = end;
    seen_bytes = bytes;
    return true;
  };
  int floor_calls = 0;
  hooks.wan_floor_hold = [&](double, const EpochDecisionInput&) { ++floor_calls; return true; };
  std::vector<bool> harvests;
  hooks.harvest_evidence = [&](std::int64_t, double, bool discard) { harvests.push_back(discard); };
  EpochTiming t = replayed_timing();
  est.note("burst 40 Mbit/s");
  EXPECT_FALSE(est.evaluate_epoch(epoch_of(4000, 100), args, false, &last_active, t));
  EXPECT_EQ(seen_bytes, 4100);
  EXPECT_EQ(seen_start, t.start_ms);
  EXPECT_EQ(seen_end, t.end_ms);
  EXPECT_EQ(floor_calls + rx_calls + tx_calls, 0);
  EXPECT_EQ(harvests, std::vector<bool>{true});
  EXPECT_EQ(est.epoch_state().samples_published, 0u);
  EXPECT_EQ(unstamped(est).back(),
            "burst 40 Mbit/s  \xE2\x80\x94  LAN-local (gateway WAN meter): epoch discarded, no commit");
  // Its polls still tell how the NIC counts: they join the counter-regime history.
  EXPECT_EQ(est.epoch_state().regime_classifier.ingested, 2u);
}

// The monitor view the epochs inform.
struct MonitorSpy : SharedLineView {
  std::vector<std::string>* calls;
  explicit MonitorSpy(std::vector<std::string>* c) : calls(c) {}
  void set_lan_flows(int n) override { calls->push_back("lan_flows " + std::to_string(n)); }
  void set_wifi_hold(bool hold) override { calls->push_back(hold ? "wifi_hold on" : "wifi_hold off"); }
};

TEST_F(EpochHub, LanLinesFollowTheWanMeterTestAndTheMonitorHearsOfADisturbedWifi) {
  count_decisions(false);
  std::vector<std::string> calls;
  est.set_shared_line_view(std::make_unique<MonitorSpy>(&calls));
  auto& hooks = est.epoch_state().hooks;
  hooks.lan_step = nullptr;  // this machine's census would add its own lines
  bool lan_local = true;
  hooks.lan_local_by_wan_meter = [&](std::int64_t, std::int64_t, std::int64_t, const std::string&) {
    calls.push_back("wan meter");
    return lan_local;
  };
  hooks.lan_traces = [&](bool) { calls.push_back("lan lines"); };
  EpochTiming t = replayed_timing();
  est.evaluate_epoch(epoch_of(4000, 100), args, false, &last_active, t);
  EXPECT_EQ(calls, std::vector<std::string>{"wan meter"}) << "a LAN-local epoch writes no flow or route lines";

  calls.clear();
  lan_local = false;
  est.guard_state().link_wireless = false;
  est.evaluate_epoch(epoch_of(4000, 100), args, false, &last_active, t);
  EXPECT_EQ(calls, (std::vector<std::string>{"wan meter", "lan lines", "wifi_hold off"}));

  // A wireless link whose 2 ms burst is shorter than one air burst: the guards
  // call it disturbed, and so does the monitor's flag.
  calls.clear();
  est.guard_state().link_wireless = true;
  est.evaluate_epoch(epoch_of(4000, 100), args, false, &last_active, t);
  ASSERT_TRUE(wifi_veto_any(est.guard_state().wifi_veto));
  EXPECT_EQ(calls, (std::vector<std::string>{"wan meter", "lan lines", "wifi_hold on"}));
}

// A monitor whose path-RTT verdict stands (a housemate filled the queue while
// our own traffic was quiet), or whose first burst saw it and awaits a second.
struct HousemateByRtt : SharedLineView {
  bool verdict = true;
  bool line_shared() override { return verdict; }
  bool housemate_shared() override { return verdict; }
  bool rtt_suspected() override { return !verdict; }
};

// Behind a router with UPnP off: no meter watches the line.
class EpochHubWithoutMeter : public EpochHub {
 protected:
  EpochHubWithoutMeter() : EpochHub(false) {}
};

TEST_F(EpochHubWithoutMeter, ThePathRttVerdictKeepsAReadingFromMeasured) {
  // A router with UPnP off: no meter ever judges a window. As recorded on such a
  // 50/10 line, our upload read 5.14 Mbit/s while the housemate pushed the rest
  // and the monitor's verdict ("uplink (housemate uploading) — data-path RTT
  // 27 ms vs idle 22 ms") stood: the reading is our share, not the line.
  est.set_shared_line_view(std::make_unique<HousemateByRtt>());
  LineRecord& line = est.line_store().line_record(est.line_store().cur_line);
  CommitVerdict verdict = CommitVerdict::hold;
  auto& hooks = est.epoch_state().hooks;
  hooks.decide_rx = [](const EpochDecisionInput&) { return false; };
  hooks.decide_tx = [&](const EpochDecisionInput& in) {
    verdict = est.commit_line(1, 5.14e6 / 8, 0.9, CommitSource::passive, in.now_s, 0, false, line, 3, -1, true,
                              "tx_confident", false);
    return verdict != CommitVerdict::hold;
  };
  EpochTiming t = replayed_timing();
  est.evaluate_epoch(epoch_of(100, 400000), args, false, &last_active, t);
  EXPECT_EQ(verdict, CommitVerdict::up);
  EXPECT_EQ(est.line_commit().tier(1), 2) << "a lower bound, not measured";
  EXPECT_TRUE(traced(est, "tx 5 Mbit/s is a lower bound: shared window (shared-line verdict)"));
}

TEST_F(EpochHubWithoutMeter, ADownloadNothingWatchedIsALowerBoundUntilItsValueRepeatsOverAnHour) {
  // Recorded: a housemate's paced 20 Mbit/s left our download 31.8 of the
  // 50 Mbit/s, with no RTT rise while we were idle and no meter to count it.
  LineRecord& line = est.line_store().line_record(est.line_store().cur_line);
  double mbit = 0;
  auto& hooks = est.epoch_state().hooks;
  hooks.decide_tx = [](const EpochDecisionInput&) { return false; };
  hooks.decide_rx = [&](const EpochDecisionInput& in) {
    return est.commit_line(0, mbit * 1e6 / 8, 0.88, CommitSource::passive, in.now_s, 0, false, line, 3, -1, true,
                           "rx_confident", false) != CommitVerdict::hold;
  };
  const auto download = [&](double rate, double at_s) {
    mbit = rate;
    EpochTiming t = replayed_timing();
    t.close_unix_s += at_s;
    est.evaluate_epoch(epoch_of(4'000'000, 100), args, false, &last_active, t);
  };
  download(31.82, 0);
  EXPECT_EQ(est.line_commit().tier(0), 2) << "a lower bound, not measured";
  EXPECT_TRUE(traced(
      est, "rx 32 Mbit/s is a lower bound: shared window (no WAN meter: others on the line would go unseen)"));
  download(49.7, 300);  // the housemate gone: the bound rises, still not measured
  EXPECT_EQ(est.line_commit().tier(0), 2);
  EXPECT_NEAR(est.line_commit().committed_line(0).value, 49.7e6 / 8, 1);
  download(49.6, 1500);  // the same value 20 minutes on: below the bound, held
  EXPECT_EQ(est.line_commit().tier(0), 2);
  download(49.5, 3900);  // and an hour after the first
  EXPECT_EQ(est.line_commit().tier(0), 3);
  EXPECT_NEAR(est.line_commit().committed_line(0).value, 49.5e6 / 8, 1);
}

TEST_F(EpochHubWithoutMeter, ARaisedRttAwaitingItsVerdictKeepsAReadingFromMeasured) {
  // Recorded: a housemate's download had run 11 s when ours began; the monitor
  // had seen the path's RTT raised once and our download (20 Mbit/s of 50)
  // went out as measured before its second sighting.
  auto view = std::make_unique<HousemateByRtt>();
  view->verdict = false;
  est.set_shared_line_view(std::move(view));
  LineRecord& line = est.line_store().line_record(est.line_store().cur_line);
  auto& hooks = est.epoch_state().hooks;
  hooks.decide_tx = [](const EpochDecisionInput&) { return false; };
  hooks.decide_rx = [&](const EpochDecisionInput& in) {
    return est.commit_line(0, 19.68e6 / 8, 0.88, CommitSource::passive, in.now_s, 0, false, line, 3, -1, true,
                           "rx_confident", false) != CommitVerdict::hold;
  };
  EpochTiming t = replayed_timing();
  est.evaluate_epoch(epoch_of(4'000'000, 100), args, false, &last_active, t);
  EXPECT_EQ(est.line_commit().tier(0), 2) << "a lower bound, not measured";
}

TEST_F(EpochHub, CounterRegimeIsTracedOnChangeOnly) {
  SampleRing ring;
  for (int i = 0; i < 800; ++i) {
    const bool tick = i % 4 == 3;
    PollSample s;
    s.t_us = 125 * (i + 1);
    s.rx_octets = tick ? 12112 : 0;
    s.rx_pkts = tick ? 8 : 0;
    ring.push_back(s);
  }
  auto& st = est.epoch_state();
  st.measurability_traced = false;
  st.regime_classifier.ingest(ring);
  EpochTiming t = replayed_timing();
  est.evaluate_epoch(epoch_of(300, 100), args, false, &last_active, t);
  const std::string first = unstamped(est).back();
  EXPECT_NE(first.find("counter-regime rx: regime=grid_batched (ok)"), std::string::npos) << first;
  EXPECT_NE(first.find(" [accum 800 polls, 0.1 s]"), std::string::npos) << first;
  EXPECT_NE(first.find("counter-regime: seat measurability \xE2\x80\x94 ingesting=yes anchor=125us ingested=800; "
                       "polls 800/40 gaps(rx) 199/8; rx=grid_batched(ok) tx=unknown(too_few_byte_ticks)"),
            std::string::npos)
      << first;
  EXPECT_EQ(st.regime_rx_name, "grid_batched");
  EXPECT_EQ(st.tx_ack_clock_mode, "live");
  est.evaluate_epoch(epoch_of(300, 100), args, false, &last_active, t);
  EXPECT_EQ(unstamped(est).back(), "(not confident - abstaining)");
}

TEST_F(EpochHub, StartupResetClearsTheRegimeHistoryAndItsLines) {
  auto& st = est.epoch_state();
  SampleRing ring;
  PollSample s;
  s.t_us = 5;
  ring.push_back(s);
  st.regime_classifier.ingest(ring);
  st.tx_ack_clock_mode = "batched";
  est.reset_counter_regime(3);  // a new interface
  EXPECT_TRUE(st.regime_classifier.history.empty());
  EXPECT_EQ(st.regime_classifier.resets, 1);
  EXPECT_FALSE(st.measurability_traced);
  EXPECT_EQ(st.tx_ack_clock_mode, "");
  est.reset_counter_regime(3);  // the same interface again: a plain reset
  EXPECT_EQ(st.regime_classifier.resets, 2);
}

TEST_F(EpochHub, PendingEpochsSupersedeReleaseAndDrop) {
  count_decisions(false);
  est.epoch_state().hooks.lan_step = nullptr;  // this machine's census would add its own lines
  est.epoch_state().hooks.lan_traces = nullptr;
  EpochTiming t = replayed_timing();
  t.flag = false;
  double seen_trigger = 0;
  est.epoch_state().hooks.decide_rx = [&](const EpochDecisionInput& in) {
    seen_trigger = in.trigger_Bps;
    return false;
  };
  double cap = 300;
  int level = 0;
  double until = 0;
  est.note("first close");
  est.stash_pending_epoch(epoch_of(1000, 10), args, false, t, &last_active, cap, &level, &until);
  EXPECT_TRUE(est.pending_epoch_held());
  EXPECT_TRUE(unstamped(est).empty());
  // A newer epoch forces the first one's evaluation.
  est.note("second close");
  est.stash_pending_epoch(epoch_of(10, 1000), args, false, t, &last_active, cap, &level, &until);
  auto lines = unstamped(est);
  ASSERT_GE(lines.size(), 1u);  // then the capture back-off's own line for the result
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("first close \\[burst at \\d\\d:\\d\\d:\\d\\d\\]  \xE2\x80\x94  \\(not confident - abstaining\\)")))
      << lines[0];
  EXPECT_DOUBLE_EQ(seen_trigger, 250'000);  // replayed: the capture's trigger
  // Not yet due: keeps waiting; the lane catching up releases it.
  const std::int64_t now = est.epoch_state().pending.stash_us;
  EXPECT_FALSE(est.release_pending_epoch(0, now + 1000, &last_active).has_value());
  EXPECT_TRUE(est.release_pending_epoch(t.end_qpc, now + 1000, &last_active).has_value());
  EXPECT_FALSE(est.pending_epoch_held());
  // A note from elsewhere stays its own line when a replay starts.
  est.stash_pending_epoch(epoch_of(10, 1000), args, false, t, &last_active, cap, &level, &until);
  est.note("unrelated");
  EXPECT_TRUE(est.release_pending_epoch(0, est.epoch_state().pending.stash_us + kPendingTimeoutUs, &last_active)
                  .has_value());
  lines = unstamped(est);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "unrelated");
  EXPECT_EQ(lines.back().rfind(" [burst at ", 0), 0u);  // stashed with an empty note
  // Drop.
  est.stash_pending_epoch(epoch_of(10, 1000), args, false, t, &last_active, cap, &level, &until);
  est.drop_pending_epoch("reset requested");
  EXPECT_TRUE(std::regex_match(unstamped(est).back(),
                               std::regex(" \\[burst at \\d\\d:\\d\\d:\\d\\d\\]  \xE2\x80\x94  deferred epoch dropped "
                                          "\\(reset requested\\)")));
  est.drop_pending_epoch("again");  // nothing held: nothing happens
  EXPECT_EQ(defer_text(est.epoch_state().defer), " defer=4/1/1/1/1");
}

TEST(PendingWakeReason, LaneTimeoutOrWait) {
  EXPECT_EQ(pending_wake_reason(100, 100, 0, 1), 1);
  EXPECT_EQ(pending_wake_reason(99, 100, 5, 1), 0);
  EXPECT_EQ(pending_wake_reason(0, 100, 1 + kPendingTimeoutUs, 1), 2);
  EXPECT_EQ(pending_wake_reason(0, 100, 5, 0), 2);  // a stash time that is not positive
}

}  // namespace
}  // namespace lineest
