// The raise gate: which of the drain, signal, LAN-share and occupancy questions
// holds a raise, with which text, and the order of raise_hold_reason (no raise,
// warm-up, veto, saturation guard).
#include "lineest/decisions/raise_gate.h"

#include <gtest/gtest.h>

#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "tests/support/meter_watched.h"

namespace lineest {
namespace {

constexpr double MB = 1e6;  // bytes/s
constexpr double kNow = 1'700'000'000.0;

// Shared setup for the gate tests: a wireless link with both Wi-Fi settings on, so a test only has
// to set the evidence it is about. The tests write straight into the estimator's guard state and
// hooks, then ask raise_veto for the single answer or raise_hold_reason for the whole order.
class RaiseGate : public ::testing::Test {
 protected:
  void SetUp() override {
    settings(true, true);  // the settings file is shared by the tests of this run
    // The drain veto needs a wireless link. At 100 MB/s each way a candidate in MB/s reads
    // directly as a percentage of the link speed.
    g.link_wireless = true;
    g.rx_link_Bps = 100 * MB;
    g.tx_link_Bps = 100 * MB;
  }
  void TearDown() override { settings(true, true); }
  // Starts from the current setup, so just the two switches change and the other settings are
  // written back as they were.
  void settings(bool drain, bool signal) {
    lineest::Setup s = est.setup();
    s.wifi_drain_guard = drain;
    s.wifi_signal_gate = signal;
    est.setSetup(s);
  }
  // Puts a line in place as the incumbent. The tier also picks the source: 3 and above goes in as
  // measured, below that as passive.
  void commit(int direction, double value, int tier) {
    LineRecord line;
    est.commit_line(direction, value, 1.0, tier >= 3 ? CommitSource::measured : CommitSource::passive, kNow, 0,
                    false, line, tier, 1, true, "test", false);
  }
  // Asks for direction 0 with counting on. The default t0 of -1 means there is no span to
  // integrate over, which leaves the LAN question to the flows or the occupancy test.
  RaiseVeto veto(int kind, double candidate, int lan_flows = 0, bool lan_on = false, double t0 = -1,
                 double t1 = -1) {
    return est.raise_veto(kind, 0, candidate, lan_flows, lan_on, t0, t1, true);
  }
  RealEstimator est{Config{}, testing_support::meter_watched()};
  // Bound to est's own state, so est must stay declared before it: members are initialised in
  // declaration order.
  DecisionGuardState& g = est.guard_state();
};

TEST(RaiseGatePredicates, DrainTextPriorityAndPhyProximity) {
  struct Row {
    const char* why;
    // The flags in order, as the rows use them: wireless, below the floor, falling onset, scan,
    // PHY-proximate, dp-RTT inflation.
    WifiVetoState state;
    bool enabled;
    int kind;
    const char* text;  // nullptr: no veto
  };
  const Row rows[] = {
      {"scan wins over falling onset", {true, false, true, true, false, false}, true, 1, "own-radio scan active"},
      {"falling onset over the floor", {true, true, true, false, false, false}, true, 1,
       "falling onset (AP backlog draining)"},
      {"floor alone", {true, true, false, false, false, false}, true, 3, "window below air-burst floor"},
      {"proximity with inflation", {true, false, false, false, true, true}, true, 8,
       "PHY-proximate candidate + dp-RTT inflation"},
      {"proximity alone is no veto", {true, false, false, false, true, false}, true, 1, nullptr},
      {"inflation alone is no veto", {true, false, false, false, false, true}, true, 1, nullptr},
      {"setting off", {true, true, true, true, true, true}, false, 1, nullptr},
      {"wired", {false, true, true, true, true, true}, true, 1, nullptr},
      {"kind outside 0..8", {true, true, false, false, false, false}, true, 9, nullptr},
  };
  for (const Row& r : rows) {
    const auto text = wifi_veto_reason_name(r.state, r.enabled, r.kind);
    if (r.text == nullptr) {
      EXPECT_FALSE(text.has_value()) << r.why;
    } else {
      // The fallback string turns a missing veto into a failed comparison that names the row.
      EXPECT_EQ(text.value_or("(none)"), r.text) << r.why;
    }
  }
  EXPECT_TRUE(is_phy_proximate(50, 100, true, 0.5));  // the boundary counts
  EXPECT_FALSE(is_phy_proximate(49.9, 100, true, 0.5));
  EXPECT_FALSE(is_phy_proximate(60, 100, false, 0.5));
  EXPECT_FALSE(is_phy_proximate(60, 0, true, 0.5));
  // The gate is off at -1 and on at 0, the lowest kind.
  EXPECT_FALSE(signal_gate_applicable(true, true, -1, true));
  EXPECT_TRUE(signal_gate_applicable(true, true, 0, true));
}

TEST_F(RaiseGate, PhyProximateCandidateWithInflatedDpRtt) {
  // The proximity flag is left false here, yet 60 MB/s is vetoed: raise_veto works proximity out
  // for each candidate from the link speed. 60 of 100 is past the half, 40 of 100 is not.
  g.wifi_veto = {true, false, false, false, false, true};
  EXPECT_EQ(veto(1, 60 * MB).reason, "drain-veto: PHY-proximate candidate + dp-RTT inflation");
  EXPECT_TRUE(veto(1, 40 * MB).clear);
  g.rx_link_Bps = 0;  // no link speed: no proximity
  EXPECT_TRUE(veto(1, 60 * MB).clear);
}

TEST_F(RaiseGate, SettingsSwitchTheirVetoOff) {
  // Both pieces of evidence stand for the whole test, so a text that disappears does so because of
  // its setting alone.
  g.wifi_veto = {true, true, false, false, false, false};
  g.signal_poor = true;
  EXPECT_EQ(veto(1, 10 * MB).reason,
            "drain-veto: window below air-burst floor; signal-veto: poor Wi-Fi signal (rate adaptation churn)");
  settings(false, true);
  EXPECT_EQ(veto(1, 10 * MB).reason, "signal-veto: poor Wi-Fi signal (rate adaptation churn)");
  settings(true, false);
  EXPECT_EQ(veto(1, 10 * MB).reason, "drain-veto: window below air-burst floor");
  settings(false, false);
  EXPECT_TRUE(veto(1, 10 * MB).clear);
}

TEST_F(RaiseGate, AllThreeFailingJoinInOrderAndCountNothing) {
  g.wifi_veto = {true, true, false, false, false, false};
  g.signal_poor = true;
  // Half the rx window was LAN traffic.
  g.hooks.raise.lan_shares = [] {
    LanShare rx{500, true, 1000, true, 0};
    return std::pair<LanShare, LanShare>{rx, LanShare{}};
  };
  // False means the span share is at or above the threshold. The expected text is still the plain
  // "lan-veto", because the flows with their half share answer before the span is asked.
  g.hooks.raise.counter_occupancy = [](int, int, double, double) { return false; };
  const RaiseVeto v = veto(3, 10 * MB, 2, true, 0, 5);
  EXPECT_FALSE(v.clear);
  EXPECT_EQ(v.reason,
            "drain-veto: window below air-burst floor; signal-veto: poor Wi-Fi signal (rate adaptation churn); "
            "lan-veto");
  // The plain LAN veto belongs to neither counter; those two count the span and occupancy vetoes.
  EXPECT_EQ(g.lan_span_vetoes[0] + g.lan_phi_vetoes[0], 0u);
}

TEST_F(RaiseGate, LanVetoOnlyWhileTheVetoIsOnAndTheKindWatches) {
  // The span share is at the threshold for every direction the kind watches.
  g.hooks.raise.counter_occupancy = [](int kind, int dir, double, double) {
    const auto [rx, tx] = lan_veto_directions(kind, dir);
    return !rx && !tx;
  };
  // The occupancy test needs a flow source; the end of this test removes it and the same 20 MB/s
  // raise is clear.
  g.hooks.raise.flow_source = [] { return 1; };
  MediumUtilisation& mu = est.epoch_state().medium_util;
  mu.rx_valid = true;
  mu.rx_util = 0.5;
  // The occupancy test compares the candidate with this headroom: 20 MB/s claims more than 5 and
  // is held, 4 MB/s fits.
  mu.rx_headroom = 5 * MB;
  struct Row {
    const char* why;
    int kind;
    int lan_flows;
    bool lan_on;
    double t0;
    const char* reason;  // "" clear
  };
  const Row rows[] = {
      {"veto off: nothing", 3, 4, false, 0, ""},
      {"flows without a usable share", 3, 4, true, -1, "lan-veto"},
      {"kind 6 watches nothing", 6, 4, true, 0, ""},
      {"kind 7 watches nothing", 7, 4, true, 0, ""},
      {"kind 8 watches nothing", 8, 4, true, 0, ""},
      {"span share at the threshold", 3, 0, true, 0, "lan-veto: span-integrated share at-or-above threshold"},
      {"no span: the occupancy test", 3, 0, true, -1,
       "lan-veto: phi occupancy left less link capacity than the raise claims"},
  };
  for (const Row& r : rows) {
    // A t0 of -1 gives a t1 of 0, which still counts as no span.
    const RaiseVeto v = veto(r.kind, 20 * MB, r.lan_flows, r.lan_on, r.t0, r.t0 + 1);
    EXPECT_EQ(v.reason, r.reason) << r.why;
    EXPECT_EQ(v.clear, std::string(r.reason).empty()) << r.why;
  }
  // One row ends in each of the two counted texts, so each counter stands at 1. Index 1 stays at 0
  // since direction 1 is not asked about.
  EXPECT_EQ(g.lan_span_vetoes[0], 1u);
  EXPECT_EQ(g.lan_phi_vetoes[0], 1u);
  EXPECT_EQ(g.lan_span_vetoes[1] + g.lan_phi_vetoes[1], 0u);
  // Without counting the counters stay.
  EXPECT_FALSE(est.raise_veto(3, 0, 20 * MB, 0, true, 0, 1, false).clear);
  EXPECT_EQ(g.lan_span_vetoes[0], 1u);
  // Below the headroom, or on the counter flow source: no occupancy veto.
  EXPECT_TRUE(veto(3, 4 * MB, 0, true).clear);
  g.hooks.raise.flow_source = nullptr;
  EXPECT_TRUE(veto(3, 20 * MB, 0, true).clear);
}

TEST_F(RaiseGate, HoldReasonNoRaiseComesFirst) {
  commit(0, 50 * MB, 3);
  // Floor, falling onset and scan all stand, so an empty reason below can come only from the
  // no-raise check running first. A candidate equal to the line is no raise either.
  g.wifi_veto = {true, true, true, true, false, false};
  g.signal_poor = true;
  EXPECT_EQ(est.raise_hold_reason(3, 0, 50 * MB), "");
  EXPECT_EQ(est.raise_hold_reason(3, 0, 40 * MB), "");
  // rfind from position 0 tests for a prefix. 51 is a raise but under the warm-up limit of 57.5,
  // so the veto answers, with the scan text winning among the drain reasons.
  EXPECT_EQ(est.raise_hold_reason(3, 0, 51 * MB).rfind("drain-veto: own-radio scan active; signal-veto", 0), 0u);
}

TEST_F(RaiseGate, WarmupAboveARestoredIncumbent) {
  commit(0, 50 * MB, 3);
  // This guard objects to every raise, so seeing its text proves that the warm-up and the veto
  // before it let the raise through.
  g.hooks.raise.rx_saturation_guard = [](int, double) { return std::string("sat-guard"); };
  // 57 is not above 1.15 x 50 = 57.5: no warm-up, the saturation guard answers.
  EXPECT_EQ(est.raise_hold_reason(3, 0, 57 * MB), "sat-guard");
  // 58 is above 57.5 and one of the two required windows has been seen, so the raise is deferred.
  // The second window ends the warm-up for the same candidate.
  g.onset_windows_seen = 1;
  EXPECT_EQ(est.raise_hold_reason(3, 0, 58 * MB),
            "drain-guard: warm-up \xE2\x80\x94 raise above restored incumbent deferred (1/2 windows seen)");
  g.onset_windows_seen = 2;
  EXPECT_EQ(est.raise_hold_reason(3, 0, 58 * MB), "sat-guard");
  // A ballpark (tier 2) incumbent is no restored line.
  g.onset_windows_seen = 0;
  // With the window count back at 0 and the same 50 to 58 raise, the tier is what keeps the
  // warm-up away.
  commit(1, 50 * MB, 2);
  EXPECT_EQ(est.raise_hold_reason(3, 1, 58 * MB), "sat-guard");
}

TEST_F(RaiseGate, NoLineNoWarmupButVetoAndSaturationGuardRun) {
  int sat_calls = 0;
  // Counts its calls and objects to nothing, which shows whether raise_hold_reason got as far as
  // the guard.
  g.hooks.raise.rx_saturation_guard = [&](int, double) {
    ++sat_calls;
    return std::string();
  };
  EXPECT_EQ(est.raise_hold_reason(3, 0, 90 * MB), "");
  EXPECT_EQ(sat_calls, 1);
  g.wifi_veto = {true, false, false, true, false, false};
  EXPECT_EQ(est.raise_hold_reason(3, 0, 90 * MB), "drain-veto: own-radio scan active");
  // Still 1: a veto ends the search before the saturation guard is asked.
  EXPECT_EQ(sat_calls, 1);
  // The same numbers as the warm-up test: 58 against 50 x 1.15, one window of two. The next line
  // flips the fourth argument alone, and that is enough to switch the warm-up off.
  EXPECT_TRUE(drain_guard_warmup_applies(true, true, 3, true, 50, 58, 1, 2, 0.15));
  EXPECT_FALSE(drain_guard_warmup_applies(true, true, 3, false, 50, 58, 1, 2, 0.15));
}

}  // namespace
}  // namespace lineest
