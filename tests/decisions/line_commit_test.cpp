// The commit gate with its surroundings: caps, tier precedence, de-rate, the
// clear generation, step-down bookkeeping (WAN rate, evidence, high-water mark),
// the seat record and the store file. A fixture stands in for the estimator:
// a link, a shared-line flag, a real line store in a temporary data folder and a
// persist point that saves it while the generation is current.
#include "lineest/decisions/line_commit.h"

#include "lineest/analysis/throughput_evidence.h"
#include "lineest/core/estimator.h"
#include "lineest/os/fs.h"
#include "lineest/store/data_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>

namespace lineest {
namespace {

constexpr double MB = 1e6;
constexpr double kNow = 1'700'000'000.0;
constexpr double kHwmAge = 7 * 86400.0;

class CommitGate : public ::testing::Test {
 protected:
  CommitGate() : cfg_("TEQO_CONFIG_DIR", dir_.path().c_str()) {
    store_.select("nic-a", "gw-1");
    LineCommitter::Services s;
    s.generation_current = [this] { return generation_current_; };
    s.link_facts = [this] { return link_; };
    s.shared_derate = [this] { return shared_derate_; };
    s.line_shared = [this] { return shared_; };
    s.line_share = [this] { return share_; };
    s.store = [this] { return &store_; };
    s.persist = [this](const std::string& tag, int, double, int, CommitSource, bool) {
      persisted_.push_back(tag);
      if (generation_current_) (void)store_.save();
    };
    s.log = [this](const std::string& l) { log_.push_back(l); };
    s.steady_now_s = [] { return 42.0; };
    s.line_moved = [this](int d, double from, double to, double) { moves_.push_back({d, from, to}); };
    s.reconvert_router_fifo = [this](LineRecord&, double v) {
      fifo_tx_ = v;
      return true;
    };
    gate_ = std::make_unique<LineCommitter>(mutex_, std::move(s));
    gate_->set_line_event_listener([this](const LineEvent& e) { events_.push_back(e); });
  }

  LineRecord& line() { return store_.line_record("gw-1"); }
  SeatRecord& seat() { return store_.seat_record(seat_key("nic-a", "gw-1")); }

  CommitVerdict commit(int dir, double value, double conf, CommitSource src, int tier, bool hwm = false,
                       int corroborated = -1, bool clean = false, bool track = false, double now = kNow) {
    return gate_->commit_line(dir, value, conf, src, now, kHwmAge, hwm, line(), tier, corroborated, clean, "test",
                              track);
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv cfg_;
  std::mutex mutex_;
  LineStore store_;
  std::unique_ptr<LineCommitter> gate_;
  bool generation_current_ = true;
  std::optional<CommitLinkFacts> link_;
  bool shared_derate_ = false;
  bool shared_ = false;
  LineShare share_;
  std::vector<std::string> persisted_;
  std::vector<std::string> log_;
  std::vector<LineEvent> events_;
  double fifo_tx_ = 0;
  std::vector<std::array<double, 3>> moves_;  // (direction, from, to) the gate reported
};

TEST_F(CommitGate, FirstReadingCommitsAtTierThreeAndReachesTheStoreFile) {
  EXPECT_EQ(commit(0, 50 * MB, 0.5, CommitSource::passive, 3), CommitVerdict::up);
  EXPECT_EQ(gate_->commit_verdict_text(0, CommitVerdict::up), "[committed]");
  EXPECT_EQ(gate_->tier(0), 3);
  EXPECT_EQ(gate_->last_measured_commit_s(0), 42.0);
  EXPECT_EQ(seat().rx_committed.bps, 50 * MB);
  EXPECT_EQ(seat().rx_committed.tier, 3);
  ASSERT_EQ(persisted_, std::vector<std::string>{"persist_fp"});
  const LineStore back = LineStore::load(line_store_path());
  ASSERT_EQ(back.seat.count(seat_key("nic-a", "gw-1")), 1u);
  EXPECT_EQ(back.seat.at(seat_key("nic-a", "gw-1")).rx_committed.bps, 50 * MB);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().reason, "up");
  EXPECT_TRUE(events_.back().flag);
  EXPECT_EQ(events_.back().value_kbps, 400'000);

  Sample s;
  {
    std::lock_guard g(mutex_);
    gate_->copy_line_values_locked(s);
  }
  EXPECT_EQ(s.max_rx, 400'000);
  EXPECT_EQ(s.max_rx_ts, static_cast<std::int64_t>(kNow * 1000));
  EXPECT_FALSE(s.max_rx_ballpark);
  EXPECT_EQ(s.max_tx, 0);
}

// A filled transfer that read a measured line far below it: the live value is
// that reading as a lower bound until the follow-down decides; the committed
// line itself is untouched.
TEST_F(CommitGate, ContestedMeasuredLineShowsTheReadingAsALowerBound) {
  const auto shown = [&] {
    Sample s;
    std::lock_guard g(mutex_);
    gate_->copy_line_values_locked(s);
    return std::pair{s.max_rx, s.max_rx_ballpark};
  };
  gate_->set_contested(0, 6 * MB);  // nothing committed yet: nothing shown
  EXPECT_EQ(shown(), std::pair(0.0, false));
  ASSERT_EQ(commit(0, 12.5 * MB, 0.5, CommitSource::passive, 3), CommitVerdict::up);  // 100 Mbit/s measured
  EXPECT_EQ(shown(), std::pair(100'000.0, false));  // a contest from before the line does not count
  gate_->set_contested(0, 6.25 * MB);
  EXPECT_EQ(shown(), std::pair(50'000.0, true));
  EXPECT_DOUBLE_EQ(gate_->committed_line(0).value, 12.5 * MB);
  EXPECT_EQ(gate_->tier(0), 3);
  gate_->set_contested(0, 0);  // a filled reading at the line withdrew it
  EXPECT_EQ(shown(), std::pair(100'000.0, false));
  // A committed value that comes down near the reading shows itself, measured.
  gate_->set_contested(0, 6.25 * MB);
  gate_->edit_locked(0, [](CommittedLine& c, int&, CandidateHistory&) { c.value = 6.4 * MB; });
  EXPECT_EQ(shown(), std::pair(51'200.0, false));
  // A reading inside the band under the line contests nothing.
  gate_->set_contested(0, 6.0 * MB);
  EXPECT_EQ(shown(), std::pair(51'200.0, false));
  // One well above it (the line rose?) leaves the line's own value shown, as a lower bound.
  gate_->set_contested(0, 12.5 * MB);
  EXPECT_EQ(shown(), std::pair(51'200.0, true));
  gate_->set_contested(0, 6.8 * MB);  // within 8 % above: nothing
  EXPECT_EQ(shown(), std::pair(51'200.0, false));
  gate_->reset_line_state();
  EXPECT_EQ(shown(), std::pair(0.0, false));
  // A value in parentheses the line no longer reaches shows the reading below
  // it; one above it is no news for a bound.
  ASSERT_EQ(commit(0, 0.375 * MB, 0.5, CommitSource::passive, 1), CommitVerdict::up);  // >= 3 Mbit/s
  ASSERT_LT(gate_->tier(0), 3);
  EXPECT_EQ(shown(), std::pair(3'000.0, true));
  gate_->set_contested(0, 0.1875 * MB);
  EXPECT_EQ(shown(), std::pair(1'500.0, true));
  gate_->set_contested(0, 0.75 * MB);
  EXPECT_EQ(shown(), std::pair(3'000.0, true));
}

TEST_F(CommitGate, UserClearBetweenCaptureAndCommitHoldsAndPersistsNothing) {
  generation_current_ = false;
  EXPECT_EQ(commit(0, 50 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::hold);
  EXPECT_FALSE(gate_->committed_line(0).set);
  EXPECT_TRUE(persisted_.empty());
  EXPECT_EQ(events_.back().reason, "hold:superseded-gen");
  EXPECT_EQ(os::file_kind(line_store_path()), os::FileKind::missing);
}

TEST_F(CommitGate, TierPrecedence) {
  ASSERT_EQ(commit(1, 50 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::up);
  struct Row {
    const char* why;
    double value;
    const char* reason;
  };
  const Row rows[] = {{"ballpark below a measured line", 30 * MB, "hold:precedence"},
                      {"ballpark at the measured line", 50 * MB, "hold:weaker-tier-override"},
                      {"ballpark above the measured line", 55 * MB, "hold:weaker-tier-override"}};
  for (const auto& r : rows) {
    EXPECT_EQ(commit(1, r.value, 0.9, CommitSource::passive, 2), CommitVerdict::hold) << r.why;
    EXPECT_EQ(events_.back().reason, r.reason) << r.why;
  }
  EXPECT_EQ(gate_->committed_line(1).value, 50 * MB);
}

TEST_F(CommitGate, CapsToTheAttachment) {
  struct Row {
    const char* why;
    CommitLinkFacts link;
    double wan;
    double reading;
    double committed;
  };
  const Row rows[] = {
      {"Wi-Fi 300 Mbit/s: 34.5 MB/s passes", {37.5 * MB, 37.5 * MB, true, 71}, 0, 34.5 * MB, 34.5 * MB},
      {"Wi-Fi 300 Mbit/s: 40 MB/s is cut to 30", {37.5 * MB, 37.5 * MB, true, 71}, 0, 40 * MB, 30 * MB},
      {"1 Gbit/s Ethernet: the WAN rate does not cap", {125 * MB, 125 * MB, false, 6}, 40 * MB, 60 * MB, 60 * MB},
      {"unknown link: the WAN rate caps", {0, 0, false, 6}, 40 * MB, 60 * MB, 40 * MB},
  };
  for (const auto& r : rows) {
    gate_->reset_line_state();
    link_ = r.link;
    line().wan_rx = WanRate{r.wan, "nic-a", "wired", true, 1};
    ASSERT_EQ(commit(0, r.reading, 0.9, CommitSource::measured, 3), CommitVerdict::up) << r.why;
    EXPECT_DOUBLE_EQ(gate_->committed_line(0).value, r.committed) << r.why;
  }
}

TEST_F(CommitGate, SharedLineHalvesConfidence) {
  shared_derate_ = true;
  shared_ = true;
  EXPECT_EQ(commit(0, 50 * MB, 0.7, CommitSource::passive, 3), CommitVerdict::hold) << "0.35 < 0.4";
  shared_ = false;
  EXPECT_EQ(commit(0, 50 * MB, 0.7, CommitSource::passive, 3), CommitVerdict::up);
}

// A housemate pulled 20 Mbit/s of the line while we read ours: our bytes are a
// lower bound, never "measured", and they never lower a measured line.
TEST_F(CommitGate, SharedWindowIsALowerBoundAndNeverLowersTheLine) {
  ShareWindow w;
  w.seconds = 6;
  w.step_s = 1;
  w.own_rx = 23.25 * MB;  // 31 Mbit/s
  w.wan_rx = 38.25 * MB;  // 51 Mbit/s
  share_ = line_share(w);
  EXPECT_EQ(commit(0, 3.875 * MB, 0.9, CommitSource::passive, 3), CommitVerdict::up);
  EXPECT_EQ(gate_->tier(0), 2);
  Sample s;
  {
    std::lock_guard g(mutex_);
    gate_->copy_line_values_locked(s);
  }
  EXPECT_TRUE(s.max_rx_ballpark) << "not measured";
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "rx 31 Mbit/s is a lower bound: shared window (other devices ~20.0 Mbit/s)");
  // A decision that held its reading commits nothing: no trace line calls it a bound.
  const std::size_t lines = log_.size();
  EXPECT_EQ(commit(0, 0, 0.9, CommitSource::passive, 3), CommitVerdict::hold);
  EXPECT_EQ(log_.size(), lines);
  // The line alone: measured.
  share_ = LineShare{};
  EXPECT_EQ(commit(0, 6.25 * MB, 0.9, CommitSource::passive, 3), CommitVerdict::up);
  EXPECT_EQ(gate_->tier(0), 3);
  // Shared again: the lower reading is held.
  share_ = line_share(w);
  EXPECT_EQ(commit(0, 3.875 * MB, 0.9, CommitSource::passive, 3), CommitVerdict::hold);
  EXPECT_EQ(events_.back().reason, "hold:shared-window");
  EXPECT_EQ(gate_->committed_line(0).value, 6.25 * MB);
  EXPECT_EQ(gate_->tier(0), 3);
}

// Behind a router with UPnP off: a reading is a lower bound until its value
// repeats over an hour; a value an earlier run stored keeps its tier.
TEST_F(CommitGate, WithoutAMeterAReadingWaitsForItsRepeatAndAStoredValueKeepsItsTier) {
  ShareWindow w;
  w.meter = false;
  share_ = line_share(w);
  EXPECT_EQ(gate_->commit_line(1, 1.25 * MB, 0.9, CommitSource::passive, kNow - 60, kHwmAge, false, line(), 3, -1,
                               false, "restore", false),
            CommitVerdict::up);
  EXPECT_EQ(gate_->tier(1), 3) << "restored as stored, before any meter could answer";
  EXPECT_EQ(commit(0, 6.2 * MB, 0.9, CommitSource::passive, 3), CommitVerdict::up);
  EXPECT_EQ(gate_->tier(0), 2);
  EXPECT_EQ(commit(0, 6.15 * MB, 0.9, CommitSource::passive, 3, false, -1, false, false, kNow + 600), CommitVerdict::hold)
      << "10 minutes on, a little below the bound: never lowers it";
  EXPECT_EQ(commit(0, 6.15 * MB, 0.9, CommitSource::passive, 3, false, -1, false, false, kNow + 1200),
            CommitVerdict::hold)
      << "a third time 20 minutes after the first: not yet";
  EXPECT_EQ(commit(0, 6.15 * MB, 0.9, CommitSource::passive, 3, false, -1, false, false, kNow + 3600),
            CommitVerdict::refresh);
  EXPECT_EQ(gate_->tier(0), 3) << "the same value over an hour: measured";
  EXPECT_EQ(gate_->committed_line(0).value, 6.15 * MB);
}

// A lower bound from one transfer is shown as what it is, and the first measured
// reading replaces it, below it as well as above it.
TEST_F(CommitGate, MarkedLowerBoundGivesWayToTheFirstMeasuredReading) {
  for (const double measured : {0.24 * MB, 0.2 * MB, 0.3 * MB}) {
    gate_->reset_line_state();
    ASSERT_EQ(commit(0, 0.25 * MB, 0.5, CommitSource::passive, 2, false, 1), CommitVerdict::up);
    gate_->mark_lower_bound(0);
    EXPECT_EQ(gate_->tier(0), 2);
    EXPECT_NE(commit(0, measured, 0.5, CommitSource::passive, 3, false, 1), CommitVerdict::hold) << measured;
    EXPECT_EQ(gate_->committed_line(0).value, measured);
    EXPECT_EQ(gate_->tier(0), 3) << measured;
  }
  // Unmarked, a passive reading 20 % below the line moves nothing.
  gate_->reset_line_state();
  ASSERT_EQ(commit(0, 0.25 * MB, 0.5, CommitSource::passive, 2, false, 1), CommitVerdict::up);
  EXPECT_EQ(commit(0, 0.2 * MB, 0.5, CommitSource::passive, 3, false, 1), CommitVerdict::hold);
  // Marking a measured line changes nothing: it stays measured.
  gate_->reset_line_state();
  ASSERT_EQ(commit(0, 0.25 * MB, 0.5, CommitSource::passive, 3, false, 1), CommitVerdict::up);
  gate_->mark_lower_bound(0);
  EXPECT_EQ(commit(0, 0.2 * MB, 0.5, CommitSource::passive, 3, false, 1), CommitVerdict::hold);
}

TEST_F(CommitGate, StepDownLowersTheProvenWanRateAndResetsTheFloor) {
  ASSERT_EQ(commit(1, 50 * MB, 0.9, CommitSource::measured, 3, true), CommitVerdict::up);
  line().wan_tx = WanRate{48 * MB, "nic-a", "wired", true, 1};
  line().tx_hwm = HighWater{50 * MB, kNow - 10};
  SeatEvidence ev;
  EvidenceEntry e;
  e.bps = 49 * MB;
  e.t = kNow - 100;
  e.span_s = 5;
  ev.lists[1][1].push_back(e);
  ev.lists[0][0].push_back(e);
  seat().evidence = ev;
  // The fresh mark (50) is far above 20: the first measured reading holds, the second steps down.
  EXPECT_EQ(commit(1, 20 * MB, 0.9, CommitSource::measured, 3, true), CommitVerdict::hold);
  EXPECT_EQ(commit(1, 21 * MB, 0.9, CommitSource::measured, 3, true, -1, false, false, kNow + 60),
            CommitVerdict::down);
  EXPECT_EQ(gate_->commit_verdict_text(1, CommitVerdict::down), "[STEP-DOWN (line dropped)]");
  EXPECT_EQ(line().wan_tx.bps, 21 * MB);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "tx WAN cap follows the step-down: per-gateway cap lowered to 168 Mbit/s (this seat proved it)");
  EXPECT_EQ(line().tx_hwm.bps, 21 * MB);
  const SeatEvidence after = seat().evidence;
  EXPECT_TRUE(after.lists[1][1].empty()) << "the direction's evidence is gone";
  EXPECT_EQ(after.lists[0][0].size(), 1u) << "the other direction's stays";
}

TEST_F(CommitGate, StepDownLeavesAnotherNicsWanRate) {
  ASSERT_EQ(commit(1, 50 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::up);
  line().wan_tx = WanRate{48 * MB, "nic-b", "wired", true, 1};
  EXPECT_EQ(commit(1, 20 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::down);
  EXPECT_EQ(line().wan_tx.bps, 48 * MB);
  EXPECT_TRUE(log_.empty());
}

TEST_F(CommitGate, CleanCommitOnWiredEthernetRaisesTheWanRate) {
  link_ = CommitLinkFacts{125 * MB, 125 * MB, false, 6};
  ASSERT_EQ(commit(0, 40 * MB, 0.5, CommitSource::passive, 2, false, 1, true), CommitVerdict::up);
  EXPECT_EQ(line().wan_rx.bps, 40 * MB);
  EXPECT_EQ(line().wan_rx.seat, "nic-a");
  EXPECT_EQ(line().wan_rx.medium, "wired");
  EXPECT_EQ(gate_->tier(0), 2);
  Sample s;
  {
    std::lock_guard g(mutex_);
    gate_->copy_line_values_locked(s);
  }
  EXPECT_TRUE(s.max_rx_ballpark);
}

// A measured commit that moves the line past the follow bands tells the
// estimator: what was read on the old line no longer speaks for the new one.
TEST_F(CommitGate, AMeasuredCommitThatMovesTheLineSaysSo) {
  ASSERT_EQ(commit(1, 10 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::up);
  EXPECT_TRUE(moves_.empty()) << "a first value moves nothing";
  ASSERT_EQ(commit(1, 10.5 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::up);
  EXPECT_TRUE(moves_.empty()) << "5 % is the same line";
  ASSERT_EQ(commit(1, 12 * MB, 0.9, CommitSource::measured, 3, false, 1), CommitVerdict::up);
  ASSERT_EQ(moves_.size(), 1u);
  EXPECT_EQ(moves_[0], (std::array<double, 3>{1, 10.5 * MB, 12 * MB}));
  ASSERT_EQ(commit(1, 20 * MB, 0.5, CommitSource::passive, 2, false, 1), CommitVerdict::hold);
  ASSERT_EQ(commit(1, 6 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::down);
  ASSERT_EQ(moves_.size(), 2u);
  EXPECT_EQ(moves_[1], (std::array<double, 3>{1, 12 * MB, 6 * MB}));
  ASSERT_EQ(commit(0, 40 * MB, 0.5, CommitSource::passive, 2), CommitVerdict::up);
  ASSERT_EQ(commit(0, 60 * MB, 0.5, CommitSource::passive, 2, false, 1), CommitVerdict::up);
  EXPECT_EQ(moves_.size(), 2u) << "a lower bound that rises is no measured move";
}

TEST_F(CommitGate, MeasuredTxTakesTheMedianOfRecentMeasurements) {
  double combined = 0;
  EXPECT_EQ(gate_->commit_measured_tx("tx.burst", 10 * MB, kNow, kHwmAge, false, line(), &combined),
            CommitVerdict::up);
  EXPECT_EQ(combined, 10 * MB);
  EXPECT_EQ(gate_->commit_measured_tx("tx.burst", 12 * MB, kNow + 10, kHwmAge, false, line(), &combined),
            CommitVerdict::up);
  EXPECT_EQ(combined, 11 * MB);
  EXPECT_EQ(line().line_est.size(), 2u);
  EXPECT_EQ(fifo_tx_, 11 * MB) << "a measured tx line reconverts the router FIFO";
  EXPECT_EQ(persisted_.back(), "tx.burst");
}

// Once the tx line is measured, any commit that is no hold, in either direction
// and of any grade, hands it to the router FIFO's stored reading: a reading
// stored since the last upload commit follows the measured line at the next
// commit. Before a measured tx line there is no drain rate to hand on.
TEST_F(CommitGate, EveryCommitAfterAMeasuredTxLineGivesTheRouterFifoItsDrainRate) {
  ASSERT_EQ(commit(0, 40 * MB, 0.9, CommitSource::measured, 3), CommitVerdict::up);
  ASSERT_EQ(commit(1, 1 * MB, 0.5, CommitSource::passive, 2), CommitVerdict::up);
  EXPECT_EQ(fifo_tx_, 0) << "a ballpark tx line is no drain rate";
  ASSERT_EQ(gate_->commit_measured_tx("tx.burst", 10 * MB, kNow, kHwmAge, false, line()), CommitVerdict::up);
  EXPECT_EQ(fifo_tx_, 10 * MB);

  struct Case {
    const char* what;
    int dir;
    double value;
    CommitSource src;
    int tier;
    CommitVerdict verdict;
    double handed;  // the drain rate handed to the router FIFO, 0: none
  } const cases[] = {
      {"an rx re-confirmation", 0, 40 * MB, CommitSource::passive, 3, CommitVerdict::refresh, 10 * MB},
      {"an rx raise of ballpark grade", 0, 44 * MB, CommitSource::passive, 2, CommitVerdict::hold, 0},
      {"an rx raise", 0, 44 * MB, CommitSource::passive, 3, CommitVerdict::up, 10 * MB},
      {"a tx raise of a passive decision", 1, 11 * MB, CommitSource::passive, 3, CommitVerdict::up, 11 * MB},
      {"a hold", 1, 4 * MB, CommitSource::passive, 3, CommitVerdict::hold, 0},
  };
  for (const Case& c : cases) {
    fifo_tx_ = 0;
    EXPECT_EQ(commit(c.dir, c.value, 0.9, c.src, c.tier), c.verdict) << c.what;
    EXPECT_EQ(fifo_tx_, c.handed) << c.what;
  }
}

TEST_F(CommitGate, LowClusterAsksForAReMeasureOnlyBelowAMeasuredLine) {
  std::string note;
  const auto sink = [&](const std::string& t) { note = t; };
  ASSERT_EQ(commit(0, 40 * MB, 0.5, CommitSource::passive, 2), CommitVerdict::up);
  EXPECT_FALSE(gate_->check_low_cluster(0, 10 * MB, "fused picks", sink)) << "tier-2 line";
  gate_->reset_line_state();
  ASSERT_EQ(commit(0, 40 * MB, 0.5, CommitSource::passive, 3), CommitVerdict::up);
  EXPECT_FALSE(gate_->check_low_cluster(0, 30 * MB, "fused picks", sink)) << "exactly 75 % is not below";
  EXPECT_TRUE(gate_->check_low_cluster(0, 20 * MB, "fused picks", sink));
  EXPECT_EQ(note, "reproducible low cluster 160 Mbit/s << committed: scheduling re-measure [fused picks]");
  EXPECT_TRUE(gate_->take_remeasure_request(0));
  EXPECT_FALSE(gate_->take_remeasure_request(0));
}

TEST_F(CommitGate, HeldCandidateIsNamedWhenSuperseded) {
  ASSERT_EQ(commit(0, 80 * MB, 0.5, CommitSource::passive, 3), CommitVerdict::up);
  gate_->set_held_candidate(0, 84 * MB);
  ASSERT_EQ(commit(0, 86 * MB, 0.5, CommitSource::passive, 3), CommitVerdict::up);
  EXPECT_EQ(gate_->commit_verdict_text(0, CommitVerdict::up), "[committed; supersedes HELD 672 Mbit/s]");
  EXPECT_EQ(gate_->held_candidate(0), 0);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

constexpr double kMbit = 125000.0;

ReadingEvidence upload_that_moved(double sent_mbit, double carried_mbit = 0) {
  ReadingEvidence e;
  e.origin = EvidenceOrigin::transfer;
  e.sent_Bps = sent_mbit * kMbit;
  e.carried_Bps = carried_mbit * kMbit;
  e.floor_Bps = carried_mbit * kMbit;
  return e;
}

// 500/500: uploads read ">= 494" and ">= 499 LOWER BOUND" (tier 2, committed
// beside others), then the upload right after a download offered "tx
// confident: 0 Mbit/s" (0.19) over what it moved, 497.10: before the gate it
// stepped the line down and the store kept "0 Mbit/s measured" to restore it.
TEST_F(CommitGate, AValueItsOwnTransferContradictsReachesNeitherTheLineNorTheStore) {
  gate_->open_reading(1, upload_that_moved(499.5));
  ASSERT_EQ(commit(1, 499 * kMbit, 0.5, CommitSource::passive, 2), CommitVerdict::up);
  gate_->mark_lower_bound(1);
  gate_->close_reading(1);
  const CommittedRate stored = seat().tx_committed;
  gate_->open_reading(1, upload_that_moved(497.10));
  EXPECT_EQ(commit(1, 0.19 * kMbit, 0.45, CommitSource::passive, 3), CommitVerdict::hold);
  gate_->close_reading(1);
  EXPECT_DOUBLE_EQ(gate_->committed_line(1).value, 499 * kMbit);
  EXPECT_EQ(gate_->tier(1), 2);
  EXPECT_DOUBLE_EQ(seat().tx_committed.bps, stored.bps);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().reason, "hold:gate");
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("tx gate: line 0.19 Mbit/s refused"), std::string::npos) << log_.back();
  // The stored line carries the evidence it went out with, and comes back
  // through the gate at the next start.
  EXPECT_TRUE(stored.stamped);
  EXPECT_DOUBLE_EQ(stored.sent_bps, 499.5 * kMbit);
}

// The row's latest is the newest transfer's outcome: its line value, else the
// bound it stated (shown as a bound), else what it read; a start-up ballpark
// is latest only until a transfer reads the line, and never over a measured
// line; a transfer that was not whole leaves it as it was.
TEST_F(CommitGate, LatestIsTheNewestTransfersOutcome) {
  const auto latest = [&] {
    Sample s;
    std::lock_guard g(mutex_);
    gate_->copy_line_values_locked(s);
    return std::pair{s.tx_cand / 1000.0, s.tx_cand_bound};
  };
  // "latest (3.16)" from the start-up sweep on a 48/9 line.
  gate_->propose_latest(1, 3.16 * kMbit, false, true);
  EXPECT_EQ(latest(), std::pair(3.16, false));
  // An upload that read "tx: >= 9 Mbit/s LOWER BOUND" (and 8.43 on its way).
  gate_->open_reading(1, upload_that_moved(9.2));
  gate_->propose_latest(1, 8.43 * kMbit);
  EXPECT_NEAR(gate_->state_bound(1, 9 * kMbit) / kMbit, 9, 1e-9);
  gate_->close_reading(1);
  EXPECT_EQ(latest(), std::pair(9.0, true));
  // One that was cut gives nothing: the bound stays the newest reading.
  ReadingEvidence cut = upload_that_moved(16);
  cut.disturbed = "it began 0.4 s after the default route came back";
  gate_->open_reading(1, cut);
  gate_->propose_latest(1, 15.91 * kMbit);
  EXPECT_EQ(gate_->state_bound(1, 16 * kMbit), 0.0);
  gate_->close_reading(1);
  EXPECT_EQ(latest(), std::pair(9.0, true));
  // A measured upload: its value, and the ballpark is no reading any more.
  gate_->open_reading(1, upload_that_moved(9.1, 8.9));
  EXPECT_EQ(commit(1, 8.97 * kMbit, 0.45, CommitSource::passive, 3), CommitVerdict::up);
  gate_->close_reading(1);
  EXPECT_EQ(latest(), std::pair(8.97, false));
  gate_->propose_latest(1, 3.16 * kMbit, false, true);
  EXPECT_EQ(latest(), std::pair(8.97, false));
  // Beside others a reading is our share: a bound of what the router counted.
  ReadingEvidence mate = upload_that_moved(6.7);
  mate.shared = true;
  mate.counted_Bps = 6.98 * kMbit;
  gate_->open_reading(1, mate);
  gate_->propose_latest(1, 6.6 * kMbit);
  gate_->close_reading(1);
  EXPECT_EQ(latest(), std::pair(6.98, true));
  // Also where the decision held its reading back ("rx confident ... [held (48 Mbit/s stands)]"
  // with our share, 27, beside a housemate on 48/9).
  gate_->open_reading(1, mate);
  gate_->set_held_candidate(1, 6.5 * kMbit);
  gate_->close_reading(1);
  EXPECT_EQ(latest(), std::pair(6.98, true));
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// A bound under the measured line says nothing the line does not ("tx: >= 9
// Mbit/s LOWER BOUND" from an upload's first second on a measured 10): the
// row's latest stays the reading that measured it.
TEST_F(CommitGate, ABoundUnderTheMeasuredLineLeavesTheLatestAsItWas) {
  ReadingEvidence upload;
  upload.origin = EvidenceOrigin::transfer;
  upload.sent_Bps = 10.1 * 125000;
  gate_->open_reading(1, upload);
  ASSERT_EQ(commit(1, 10 * 125000, 0.45, CommitSource::passive, 3), CommitVerdict::up);
  gate_->close_reading(1);
  upload.sent_Bps = 9.1 * 125000;
  gate_->open_reading(1, upload);
  EXPECT_GT(gate_->state_bound(1, 8.96 * 125000), 0.0);
  gate_->close_reading(1);
  Sample s;
  {
    std::lock_guard g(mutex_);
    gate_->copy_line_values_locked(s);
  }
  EXPECT_DOUBLE_EQ(s.tx_cand, 10000);
  EXPECT_FALSE(s.tx_cand_bound);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// "Ever seen ↑ 100 Mbit/s" on a 10 Mbit/s line: a high-water mark carries the
// evidence of the reading that set it (raised by a transfer, or moved by a
// step-down) and comes back at start-up only within it, as a stored line does.
TEST_F(CommitGate, AMarkCarriesItsReadingsEvidenceAndComesBackOnlyWithinIt) {
  // An upload that sent 10.2 while its queue drained 9.9 raises the mark.
  gate_->open_reading(1, upload_that_moved(10.2, 9.9));
  const std::optional<HighWater> mark = gate_->admit_mark(1, 10.1 * kMbit, kNow);
  gate_->close_reading(1);
  ASSERT_TRUE(mark.has_value());
  EXPECT_TRUE(mark->stamped);
  EXPECT_DOUBLE_EQ(mark->sent_bps, 10.2 * kMbit);
  EXPECT_DOUBLE_EQ(mark->carried_bps, 9.9 * kMbit);
  EXPECT_DOUBLE_EQ(gate_->restore_mark(1, *mark).bps, mark->bps) << "within its evidence: as it was";
  HighWater edited = *mark;
  edited.bps = 100 * kMbit;
  EXPECT_DOUBLE_EQ(gate_->restore_mark(1, edited).bps, 10.2 * kMbit) << "no more than its upload sent";
  HighWater old{100 * kMbit, kNow - 86400};
  old.stamped = false;
  EXPECT_EQ(gate_->restore_mark(1, old).bps, 0.0) << "written before marks carried evidence: not used";
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("tx gate: high-water mark 100.00 Mbit/s refused (stored before"), std::string::npos)
      << log_.back();
  EXPECT_EQ(gate_->restore_mark(1, HighWater{}).bps, 0.0) << "no mark stays none, silently";

  // Beside a housemate (24/3): the upload sent 2.81 while the router counted
  // 2.96 crossing the line, ours and theirs. The count is the value it went
  // out at, and it comes back at it, not at what our upload alone sent.
  ReadingEvidence beside = upload_that_moved(2.81, 2.6);
  beside.shared = true;
  beside.counted_Bps = 2.96 * kMbit;
  gate_->open_reading(1, beside);
  const std::optional<HighWater> shared = gate_->admit_mark(1, 2.98 * kMbit, kNow);
  gate_->close_reading(1);
  ASSERT_TRUE(shared.has_value());
  EXPECT_DOUBLE_EQ(shared->counted_bps, 2.96 * kMbit);
  HighWater reread = HighWater::from_json(
      StoreReadJson::parse("{\"m\":" + HighWater::to_json(*shared).dump() + "}"), "m");
  EXPECT_DOUBLE_EQ(reread.counted_bps, 2.96 * kMbit) << "kept in the file";
  EXPECT_NEAR(gate_->restore_mark(1, reread).bps, 2.96 * kMbit, 1e-6);

  // A step-down sets the mark to the reading that moved the line, with its evidence.
  ASSERT_EQ(commit(1, 80 * kMbit, 0.9, CommitSource::measured, 3), CommitVerdict::up);
  gate_->open_reading(1, upload_that_moved(41, 40));
  EXPECT_EQ(commit(1, 40.5 * kMbit, 0.9, CommitSource::measured, 3, true), CommitVerdict::down);
  gate_->close_reading(1);
  EXPECT_DOUBLE_EQ(line().tx_hwm.bps, 40.5 * kMbit);
  EXPECT_TRUE(line().tx_hwm.stamped);
  EXPECT_DOUBLE_EQ(line().tx_hwm.sent_bps, 41 * kMbit);
  EXPECT_DOUBLE_EQ(line().tx_hwm.carried_bps, 40 * kMbit);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// 100/20 halved to 50/10 in the lab: the downloads read 50 ("rx confident: 50
// Mbit/s [held (100 Mbit/s stands)]"), and the fused picks of the old
// transfers re-confirmed 99 in the same decision ("fused 2 epochs: 99 Mbit/s
// [re-confirmed (100 Mbit/s)]"): "latest (99.4)" stood 47 s through two
// downloads at 50. A cluster of several transfers moves the line as any commit
// does, but it is no reading of the transfer: its latest stays its own.
TEST_F(CommitGate, ACommittedClusterOfOldTransfersIsNoLatestAfterARateChange) {
  const auto latest_rx = [&] {
    Sample s;
    std::lock_guard g(mutex_);
    gate_->copy_line_values_locked(s);
    return s.rx_cand / 1000.0;
  };
  ReadingEvidence at_100;
  at_100.origin = EvidenceOrigin::transfer;
  at_100.sent_Bps = 99.5 * kMbit;
  at_100.sent_is_mean = true;
  gate_->open_reading(0, at_100);
  ASSERT_EQ(commit(0, 99.62 * kMbit, 0.9, CommitSource::passive, 3), CommitVerdict::up);
  gate_->close_reading(0);
  EXPECT_NEAR(latest_rx(), 99.62, 1e-9);

  ReadingEvidence at_50;
  at_50.origin = EvidenceOrigin::transfer;
  at_50.sent_Bps = 50.1 * kMbit;
  at_50.sent_is_mean = true;
  at_50.carried_Bps = 49.99 * kMbit;
  gate_->open_reading(0, at_50);
  gate_->propose_latest(0, 49.41 * kMbit);  // its onset
  EXPECT_EQ(commit(0, 49.70 * kMbit, 0.9, CommitSource::passive, 3), CommitVerdict::hold);
  gate_->set_held_candidate(0, 49.70 * kMbit);
  EXPECT_EQ(gate_->commit_line(0, 99.4 * kMbit, 0.55, CommitSource::passive, kNow, kHwmAge, false, line(), 3, 1,
                               false, kClusterTag, false),
            CommitVerdict::refresh);
  gate_->set_held_candidate(0, 99.4 * kMbit, true);
  gate_->close_reading(0);
  EXPECT_NEAR(latest_rx(), 49.99, 1e-9) << "its own reading (raised to what the line carried of it), not the "
                                          "old transfers' cluster";

  // A transfer whose only line value is a cluster's shows what it read itself.
  gate_->open_reading(0, at_50);
  gate_->propose_latest(0, 49.5 * kMbit);
  (void)gate_->commit_line(0, 99.4 * kMbit, 0.55, CommitSource::passive, kNow, kHwmAge, false, line(), 3, 1, false,
                           kClusterTag, false);
  gate_->close_reading(0);
  EXPECT_NEAR(latest_rx(), 49.99, 1e-9) << "its onset, raised to what the line carried of it";
}

}  // namespace
}  // namespace lineest
