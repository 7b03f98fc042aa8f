// The tx historic floor, self-heal and persistent-below. Rates in MB/s (1e6 bytes/s).
#include "lineest/decisions/tx_demotions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lineest {
namespace {

// Drives the historic floor, self-heal and persistent-below decisions through a Harness that plays
// the owner of the line. Its hooks hand over the Harness's own line, tier and seat and record
// notes, logs, raises and persists, which a test reads back afterwards. The floor test cases use a
// synthetic send series, the demotion ones onset readings. TxDecisionState carries over between
// calls, so the order of calls in a demotion test matters.
constexpr double MB = 1e6;

// polls of 1 ms carrying bytes each; every 100th poll carries extra on top.
PollSeries send_series(int polls, std::int64_t bytes, std::int64_t extra_every_100 = 0) {
  PollSeries s;
  for (int i = 0; i < polls; ++i) {
    s.t_us.push_back(i * 1000);
    s.octets.push_back(bytes + (i % 100 == 50 ? extra_every_100 : 0));
    s.pkts.push_back(1);
    s.late.push_back(0);
  }
  return s;
}

// The hooks capture this, so a hooks object must not outlive its Harness or be carried over to a
// copy of it.
struct Harness {
  std::vector<std::string> notes, logs;
  CommittedLine line;
  int tier = 0;
  CandidateHistory stepdown;
  SeatRecord seat;
  int persists = 0, measured_marks = 0;
  std::vector<double> raised;
  RaiseVeto veto;
  TxLineHooks hooks() {
    TxLineHooks h;
    h.note = [this](const std::string& t) { notes.push_back(t); };
    h.log = [this](const std::string& t) { logs.push_back(t); };
    h.locked = [this](const std::function<void(LockedTxLine&)>& fn) {
      LockedTxLine l{line, tier, stepdown, &seat};
      fn(l);
    };
    // (The reading gate lets every target through here: its rules have tests of their own.)
    h.lower = [this](double target, const std::function<bool(double, LockedTxLine&)>& fn) {
      LockedTxLine l{line, tier, stepdown, &seat};
      // The callback edits line through l first, then the seat copies the result. A callback that
      // returns false leaves seat.tx_committed as it was.
      if (!fn(target, l)) return false;
      seat.tx_committed = CommittedRate{line.value, line.t, tier};
      return true;
    };
    h.mark_measured_commit = [this] { ++measured_marks; };
    h.persist = [this] { ++persists; };
    h.generation_current = [] { return true; };
    // Reads veto when the hook runs, so a test sets it before the call; the default one lets a
    // raise through.
    h.raise_veto = [this](double) { return veto; };
    h.raise_mark = [this](double v, double) -> std::optional<double> {
      raised.push_back(v);
      return v;
    };
    return h;
  }
};

TEST(TxHistoricFloor, RaisesOnlyOnDeliveryBackedClaims) {
  // 2000 bytes per 1 ms: the sustained second carries 2.0 MB.
  const PollSeries tx = send_series(1200, 2000);
  struct Row {
    const char* why;
    double segments;
    double stored_mark;
    const char* note;  // expected prefix; empty: nothing noted
    bool raised;
  };
  // At 1522 B a segment, 1400 segments cover 2.13 MB and back the 2.0 MB claim. The third claim
  // lies under a stored 3 MB mark, so there is nothing to raise and its missing witness goes
  // unmentioned.
  const Row rows[] = {
      {"1000 segments of 1522 B cover 1.522 MB < 2.0 MB", 1000, 0,
       "tx historic floor: raise held [not delivery-backed: 1000 TCP seg(s) cover <= 1.5 MB, claim 2.0 MB]", false},
      {"no TCP statistics", -1, 0,
       "tx historic floor: raise held [not delivery-backed: no TCP-egress witness this epoch]", false},
      {"an unbacked claim under the stored mark says nothing", -1, 3 * MB, "", false},
      {"1400 segments cover it", 1400, 0, "tx historic floor raised: >= ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Harness h;
    TxFloorInput in;
    in.tx = &tx;
    in.hwm_enabled = true;
    in.mtu = 1500;
    in.tcp_segments = row.segments;
    in.mark.bps = row.stored_mark;
    tx_historic_floor(in, h.hooks());
    if (*row.note == '\0') {
      EXPECT_TRUE(h.notes.empty());
    } else {
      ASSERT_EQ(h.notes.size(), 1u);
      EXPECT_EQ(h.notes[0].rfind(row.note, 0), 0u) << h.notes[0];
    }
    EXPECT_EQ(h.raised.size(), row.raised ? 1u : 0u);
    if (row.raised) EXPECT_NEAR(h.raised[0], 2 * MB, 0.05 * 2 * MB);
  }
}

TEST(TxHistoricFloor, CapsAtTheSentBoundAndHoldsSubBucketAndVetoedWindows) {
  // Ten 50 kB spikes lift the sustained second to 2.5 MB; the m4/m8 mode stays at 2 MB/s.
  const PollSeries tx = send_series(1200, 2000, 50000);
  TxFloorInput in;
  in.tx = &tx;
  in.hwm_enabled = true;
  // Far more segments than 2.5 MB needs, so delivery backing does not decide these cases.
  in.tcp_segments = 5000;
  {
    Harness h;
    tx_historic_floor(in, h.hooks());
    ASSERT_EQ(h.raised.size(), 1u);
    EXPECT_NEAR(h.raised[0], 2 * MB, 0.05 * 2 * MB);
    ASSERT_EQ(h.notes.size(), 1u);
    EXPECT_NE(h.notes[0].find("[capped to this epoch's m4/m8 sent bound; the sustained-1s offered counter read 20 "
                              "Mbit/s]"),
              std::string::npos)
        << h.notes[0];
  }
  {
    Harness h;
    h.veto = {false, "LAN transfer"};
    TxFloorInput sub = in;
    sub.cbs.method = "fit";
    // The upper end of the band counts: 400000 B would need just 3 066 667 B.
    sub.cbs.band = {400000, 500000};  // needs 500000 x 1.15 / 0.15 = 3 833 333 B
    tx_historic_floor(sub, h.hooks());
    EXPECT_TRUE(h.raised.empty());
    ASSERT_EQ(h.notes.size(), 1u);
    // A veto does not end the checks: both reasons share one note, the veto first.
    EXPECT_EQ(h.notes[0],
              "tx historic floor: raise held [LAN transfer; sub-bucket window (carried 2500000 B, needs 3833333 B to "
              "dilute a 500000 B uplink bucket to within 15%)]");
  }
}

TEST(TxSelfHeal, RefusalsAreTracedOnceEach) {
  Harness h;
  h.line = {true, 10 * MB, 0, 0.8, ""};
  TxDecisionState st;
  TxDemotionInput in;
  in.now_s = 100000;
  in.hwm_enabled = false;
  const auto hooks = h.hooks();
  EXPECT_FALSE(tx_self_heal(in, st, hooks));
  // Repeats the refusal above, and want holds one line for the two calls. There are no onsets yet
  // either, so the floor check comes first.
  EXPECT_FALSE(tx_self_heal(in, st, hooks));
  in.hwm_enabled = true;
  in.mark = {4 * MB, in.now_s - 2.5 * 86400};
  EXPECT_FALSE(tx_self_heal(in, st, hooks));
  st.onsets_gated = {{in.now_s - 10, 5 * MB}, {in.now_s - 5, 5.1 * MB}};
  EXPECT_FALSE(tx_self_heal(in, st, hooks));
  // Three onsets do agree, but at about 3 MB/s (24 Mbit/s) they lie under the 4 MB/s (32 Mbit/s)
  // already delivered, so they cannot lower the line.
  st.onsets_gated = {{in.now_s - 3, 3 * MB}, {in.now_s - 2, 3.1 * MB}, {in.now_s - 1, 3.05 * MB}};
  EXPECT_FALSE(tx_self_heal(in, st, hooks));
  const std::vector<std::string> want = {
      "tx self-heal: no demotion - no delivered-bytes floor on record (hwm off)",
      "tx self-heal: no demotion - no idle-gated onset",
      "tx self-heal: no demotion - onset cluster not corroborated",
      "tx self-heal: no demotion - evidence 24 Mbit/s below the delivered-bytes floor 32 Mbit/s (age 2d) - "
      "disproven, not counted",
  };
  EXPECT_EQ(h.logs, want);
  EXPECT_DOUBLE_EQ(h.line.value, 10 * MB);
}

TEST(TxSelfHeal, DemotesToTheAgreeingOnsetsAboveTheFloor) {
  Harness h;
  h.line = {true, 10 * MB, 0, 0.8, ""};
  TxDecisionState st;
  TxDemotionInput in;
  in.now_s = 100000;
  in.hwm_enabled = true;
  in.mark = {4 * MB, in.now_s - 100};
  // Keyed to the same nic-a as in.nic_key and passed by pointer, because the heal writes the new
  // line value back into it.
  WanRate wan{20 * MB, "nic-a", "", false, 0};
  in.wan_tx = &wan;
  in.nic_key = "nic-a";
  st.onsets_gated = {{in.now_s - 30, 5 * MB}, {in.now_s - 20, 5.1 * MB}, {in.now_s - 10, 4.9 * MB}};
  const auto hooks = h.hooks();
  // The cluster is seen three times before three agreeing candidates stand.
  EXPECT_FALSE(tx_self_heal(in, st, hooks));
  EXPECT_FALSE(tx_self_heal(in, st, hooks));
  EXPECT_TRUE(tx_self_heal(in, st, hooks));
  EXPECT_NEAR(h.line.value, 5 * MB, 1);
  EXPECT_EQ(h.tier, 3);
  EXPECT_NEAR(h.seat.tx_committed.bps, 5 * MB, 1);
  EXPECT_DOUBLE_EQ(wan.bps, h.line.value);
  EXPECT_EQ(h.persists, 1);
  EXPECT_EQ(h.measured_marks, 1);
  // Both lines belong to the third call; the two calls still gathering candidates log nothing.
  ASSERT_EQ(h.logs.size(), 2u);
  EXPECT_EQ(h.logs[0].rfind("tx SELF-HEAL: demoted committed line to 40 Mbit/s", 0), 0u) << h.logs[0];
  EXPECT_EQ(h.logs[1].rfind("tx WAN cap follows the self-heal", 0), 0u);
}

TEST(TxPersistentBelow, DemotesAfterAFullSpanButNeverBelowTheFloor) {
  struct Row {
    const char* why;
    double floor;
    double onset;
    bool demoted;
  };
  const Row rows[] = {
      {"six readings over 30 minutes demote to their largest", 4 * MB, 6 * MB, true},
      {"a run at the floor ties it: an app-limited sender", 6 * MB, 6 * MB, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Harness h;
    h.line = {true, 10 * MB, 0, 0.8, ""};
    TxDecisionState st;
    TxDemotionInput in;
    in.hwm_enabled = true;
    in.mark = {row.floor, 1};
    bool demoted = false;
    for (int i = 0; i < 6; ++i) {
      // Readings 360 s apart put the sixth 5 x 360 = 1800 s after the first, which just fills the
      // 30 minutes; five would span 1440 s.
      in.now_s = 100000 + i * 360.0;
      // The call stands left of || so that it still runs once demoted is true.
      demoted = tx_persistent_below(in, row.onset, st, h.hooks()) || demoted;
    }
    EXPECT_EQ(demoted, row.demoted);
    if (row.demoted) {
      EXPECT_DOUBLE_EQ(h.line.value, 6 * MB);
      EXPECT_EQ(h.tier, 3);
      ASSERT_FALSE(h.notes.empty());
      EXPECT_EQ(h.notes[0], "tx PERSISTENT-BELOW: demoted committed line to 48 Mbit/s (no idle-gated onset reached it "
                            "across a full span)");
    } else {
      EXPECT_DOUBLE_EQ(h.line.value, 10 * MB);
      ASSERT_EQ(h.logs.size(), 1u);
      EXPECT_EQ(h.logs[0], "tx self-heal: no demotion - persistent-below target ties the delivered-bytes floor 48 "
                           "Mbit/s - app-limited sender, not a slower line");
    }
    EXPECT_GE(h.persists, 6);  // every reading changed the run
  }
}

}  // namespace
}  // namespace lineest
