#include "lineest/sched/startup_budget.h"

#include <gtest/gtest.h>

#include "lineest/probes/ttl_train.h"
#include "lineest/sched/router_fifo.h"
#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;
using testing_support::train_of;

constexpr double kMbit = 1e6 / 8;

// Fresh seat: one second of the uplink; known seat: a tenth; no rate yet: one
// second of 0.5 Mbit/s. A measured rate is never replaced by a ballpark, and a
// ballpark counts at a quarter (it may be a token bucket's peak), never below
// the budget that holds on the slowest line served.
TEST(StartupBudget, LimitsFollowTheSeatAndItsBestRate) {
  StartupBudget fresh;
  EXPECT_DOUBLE_EQ(fresh.limit_bytes(), 62500);
  fresh.set_uplink(32 * kMbit, "tx ballpark", false);
  EXPECT_DOUBLE_EQ(fresh.limit_bytes(), 1e6);
  fresh.spend(400000, "k-trains");
  fresh.spend(-5);  // a counter that went back adds nothing
  EXPECT_DOUBLE_EQ(fresh.left_bytes(), 600000);
  EXPECT_TRUE(fresh.allows(600000));
  EXPECT_FALSE(fresh.allows(600001));
  fresh.spend(10240, "path probes");
  fresh.spend(10240, "k-trains");
  EXPECT_EQ(startup_budget_line(fresh),
            "startup bytes: 411 KB up the line of a 977 KB budget (1 s of the 32.0 Mbit/s uplink, tx ballpark counted "
            "75 % low): k-trains 401 KB, path probes 10 KB");
  fresh.spend(900000);
  EXPECT_DOUBLE_EQ(fresh.left_bytes(), 0);
  fresh.set_uplink(8 * kMbit, "measured tx line", true);
  EXPECT_DOUBLE_EQ(fresh.limit_bytes(), 1e6);

  StartupBudget known;
  known.known_seat = true;
  known.set_uplink(8 * kMbit, "measured tx line", true);
  known.set_uplink(20 * kMbit, "tx ballpark history", false);
  EXPECT_DOUBLE_EQ(known.uplink_Bps, 8 * kMbit);
  EXPECT_EQ(known.basis, "measured tx line");
  EXPECT_DOUBLE_EQ(known.limit_bytes(), 100000);
  EXPECT_FALSE(known.allows(1.3e6)) << "a known seat's budget holds no fingerprint beyond the line";
  known.spend(2048);
  EXPECT_DOUBLE_EQ(known.fresh_left_bytes(), 1e6 - 2048);
  EXPECT_DOUBLE_EQ(known.left_bytes(), 100000 - 2048);
  EXPECT_EQ(startup_budget_line(known),
            "startup bytes: 2 KB up the line of a 98 KB budget (0.1 s of the 8.0 Mbit/s uplink, measured tx line; "
            "known seat): other 2 KB");
  EXPECT_EQ(startup_budget_line(StartupBudget{}),
            "startup bytes: 0 KB up the line of a 61 KB budget (no uplink rate known: 1 s of 0.5 Mbit/s)");
}

// The pass's lowest sound reading stands: a later peak reading (a boost
// line's bucket) does not raise the budget, a lower one lowers it, a measured
// line replaces any ballpark. A slow line's ballpark keeps the floor's budget.
TEST(StartupBudget, APeakReadingCannotRaiseTheBudget) {
  StartupBudget b;
  b.set_uplink(5 * kMbit, "k-train reading", false);
  b.set_uplink(20 * kMbit, "tx ballpark", false);
  EXPECT_DOUBLE_EQ(b.uplink_Bps, 5 * kMbit);
  EXPECT_EQ(b.basis, "k-train reading");
  EXPECT_DOUBLE_EQ(b.left_at_reading(40 * kMbit), 5 * kMbit * 0.25);
  EXPECT_DOUBLE_EQ(b.left_at_reading(4 * kMbit), 4 * kMbit * 0.25);
  b.set_uplink(4 * kMbit, "tx ballpark", false);
  EXPECT_DOUBLE_EQ(b.uplink_Bps, 4 * kMbit);
  b.set_uplink(9 * kMbit, "measured tx line", true);
  EXPECT_DOUBLE_EQ(b.limit_bytes(), 9 * kMbit);

  StartupBudget slow;
  slow.set_uplink(0.8 * kMbit, "tx ballpark", false);
  EXPECT_DOUBLE_EQ(slow.limit_bytes(), kStartupBudgetFloorBytes);
  slow.known_seat = true;
  EXPECT_DOUBLE_EQ(slow.limit_bytes(), kStartupBudgetFloorBytes * kStartupBudgetKnownS);
}

// Once a reading shows an uplink slower than 0.5 Mbit/s, the rest of the pass
// keeps to one second of that reading (never below 0.25 Mbit/s, the slowest
// served: a spoiled train that read lower does not starve the pass); a faster
// reading, counted at a quarter, keeps the floor of 0.5 Mbit/s.
TEST(StartupBudget, ASlowReadingLowersTheFloorToOneSecondOfIt) {
  struct Case {
    double reading_mbit;
    double limit;
  };
  const Case cases[] = {{0.1, 31250}, {0.25, 31250}, {0.4, 50000}, {0.5, 62500}, {2, 62500}, {8, 250000}};
  for (const Case& c : cases) {
    StartupBudget b;
    b.set_uplink(c.reading_mbit * kMbit, "k-train reading", false);
    EXPECT_DOUBLE_EQ(b.limit_bytes(), c.limit) << c.reading_mbit;
    b.known_seat = true;
    EXPECT_DOUBLE_EQ(b.limit_bytes(), c.limit * kStartupBudgetKnownS) << c.reading_mbit;
  }
  // The trace names the floor's second as it is, not a reading counted low.
  StartupBudget slow;
  slow.set_uplink(0.25 * kMbit, "k-train reading", false);
  EXPECT_EQ(startup_budget_line(slow),
            "startup bytes: 0 KB up the line of a 31 KB budget (1 s of the 0.25 Mbit/s uplink, k-train reading)");
  StartupBudget faster;
  faster.set_uplink(0.8 * kMbit, "k-train reading", false);
  EXPECT_EQ(startup_budget_line(faster),
            "startup bytes: 0 KB up the line of a 61 KB budget (1 s of the 0.80 Mbit/s uplink, k-train reading "
            "counted 38 % low)");
}

// The k-trains of a fresh pass on the slowest lines, after 21 kB of path
// probes, sized by the pass's budget: a 0.25 Mbit/s uplink (10 frames fit its
// queue) took 60 kB, 1.9 s of it, and a 0.5 Mbit/s one (16 fit) 61 kB. The
// first now keeps to about one second (its one readable pair is the shortest
// there is), the second to two short pairs that agree.
TEST(StartupBudget, TheSlowestLinesKTrainsKeepToASecondOfTheirReading) {
  struct Case {
    double line_Bps;
    int fit;
    double max_seconds;
  };
  for (const Case c : {Case{31250, 10, 1.05}, Case{62500, 16, 0.75}}) {
    FakeProber line;
    line.train_rule = [c](const testing_support::TrainCall& call) {
      return call.payload > 1 ? train_of(std::min(call.count, c.fit), 1514 / c.line_Bps * 1e6) : train_of(call.count, 4);
    };
    StartupBudget budget;
    budget.spend(21000, "saturation gate");
    const KTrainAllowance allowance = [&budget](double rate) { return budget.left_at_reading(rate); };
    const KTrainBallpark k = run_k_trains(line, "198.51.100.1", 2, true, 15, 96, 6, allowance);
    ASSERT_TRUE(k.ok) << c.line_Bps;
    EXPECT_NEAR(k.rate_Bps, 1500 / (1514 / c.line_Bps), 0.01 * c.line_Bps);
    EXPECT_LE(budget.spent_bytes + k.sent_bytes, c.max_seconds * c.line_Bps) << c.line_Bps;
  }
}

// A line sold with a boost: the uplink lets a 2 MB bucket out at 20 Mbit/s and
// keeps up 5 Mbit/s. Every k-train stays inside the bucket and reads the peak;
// the series, sized by a fresh pass's budget on what it reads, still keeps to
// one second of the 5 Mbit/s (it took 907 KB, 1.45 s, counted at 80 %).
TEST(StartupBudget, ABoostLinesKTrainsKeepToASecondOfItsSustainedRate) {
  constexpr double kPeak = 20 * kMbit;
  FakeProber line;
  line.train_rule = [](const testing_support::TrainCall& c) {
    return train_of(c.count, c.payload > 1 ? 1514 / kPeak * 1e6 : 15.0);
  };
  StartupBudget budget;
  budget.spend(20000, "path probes");
  const KTrainAllowance allowance = [&budget](double rate) { return budget.left_at_reading(rate); };
  const KTrainBallpark k = run_k_trains(line, "198.51.100.1", 2, true, 15, 96, 6, allowance);
  ASSERT_TRUE(k.ok);
  EXPECT_NEAR(k.rate_Bps, kPeak, 0.05 * kPeak);  // the reading is the peak's: nothing shorter than a bucket sees less
  EXPECT_GE(k.n_big, 2);
  EXPECT_LE(budget.spent_bytes + k.sent_bytes, 5 * kMbit);
}

// A known seat re-measures only what is stale: a tx ballpark of the last half
// hour is reused whatever the budget would allow (a 300/50 seat's restart sent
// its k-trains again, 453 KB), a remembered tx line alone sweeps when it fits.
TEST(TxSweepChoice, AKnownSeatReusesWhatIsFresh) {
  struct Case {
    bool known, fresh_ballpark, tx_line, fits;
    TxSweepChoice want;
  };
  const Case cases[] = {
      {false, true, true, false, TxSweepChoice::run},             // a fresh seat always sweeps
      {true, true, false, true, TxSweepChoice::reuse_ballpark},  // even with room in the budget
      {true, true, true, false, TxSweepChoice::reuse_ballpark},
      {true, false, true, false, TxSweepChoice::keep_tx_line},
      {true, false, true, true, TxSweepChoice::run},
      {true, false, false, false, TxSweepChoice::run},  // nothing to keep
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tx_sweep_choice(c.known, c.fresh_ballpark, c.tx_line, c.fits), c.want)
        << c.known << c.fresh_ballpark << c.tx_line << c.fits;
  }
}

// The FIFO's series needs a reference rate (else its queue delay never becomes
// bytes: the "no_rate" refusal after a whole series) and room for one reading.
TEST(RouterFifoStart, NeedsARateAndRoomForOneReading) {
  struct Case {
    double ref_Bps;
    double left;
    int packets;
    bool start;
    double cap;
    const char* why;
  };
  const Case cases[] = {
      {0, 1e9, 96, false, 0,
       "router uplink FIFO: not started (no rate reference: no measured tx line and no tx ballpark yet)"},
      {0, -1, 96, false, 0,
       "router uplink FIFO: not started (no rate reference: no measured tx line and no tx ballpark yet)"},
      {8 * kMbit, -1, 96, true, 10485760, ""},                // the deep calibration's click: its own cap
      {8 * kMbit, 880000, 96, true, 880000, ""},              // the budget left caps the series
      {8 * kMbit, 4e7, 96, true, 10485760, ""},               // never beyond the series' own cap
      {8 * kMbit, 400000, 96, false, 0,
       "router uplink FIFO: not started (start-up budget: 391 KB left, one reading needs 426 KB)"},
      {8 * kMbit, 3 * 96 * 1514.0, 96, true, 3 * 96 * 1514.0, ""},
  };
  for (const Case& c : cases) {
    const FifoStart s = router_fifo_start(c.ref_Bps, c.left, c.packets, 10485760);
    EXPECT_EQ(s.start, c.start) << c.ref_Bps << " " << c.left;
    EXPECT_DOUBLE_EQ(s.byte_cap, c.cap) << c.ref_Bps << " " << c.left;
    EXPECT_EQ(s.why, c.why);
  }
}

// The reference: the measured tx line first, else the start-up's ballpark; a
// reading taken against the ballpark is stored as such, so a measured tx commit
// re-converts it later.
TEST(RouterFifoStart, ReferenceAndTheStoredSourceOfC) {
  CommittedRate measured;
  measured.bps = 10 * kMbit;
  measured.tier = 3;
  CommittedRate ballpark_tier = measured;
  ballpark_tier.tier = 2;
  FifoTailInputs in;
  in.tx_ballpark_Bps = 8 * kMbit;
  EXPECT_EQ(router_fifo_reference(in), std::make_pair(8 * kMbit, std::string("ballpark")));
  in.tx_committed = &ballpark_tier;
  EXPECT_EQ(router_fifo_reference(in).second, "ballpark");
  in.tx_committed = &measured;
  EXPECT_EQ(router_fifo_reference(in), std::make_pair(10 * kMbit, std::string("measured")));
  EXPECT_DOUBLE_EQ(router_fifo_tail_request(in).line_rate, 10 * kMbit);
  EXPECT_EQ(router_fifo_reference(FifoTailInputs{}).first, 0);

  BurstTailResult r;
  r.ok = 1;
  r.q_bytes = 100000;
  r.d_tail_ms = 100;
  r.c_rate = 8 * kMbit;
  r.c_source = "ref";
  r.n_clean = 3;
  r.n_bursts = 3;
  const FifoTailOutcome o = router_fifo_tail_outcome(r, RouterFifo{}, "wired", 1.7e9, "ballpark");
  ASSERT_TRUE(o.has_candidate);
  EXPECT_EQ(o.candidate.c_src, "ballpark");
  EXPECT_EQ(o.text.substr(0, 40), "3 clean / 3 bursts, C=8 Mbit/s (ballpark");
  RouterFifo stored = o.candidate;
  EXPECT_TRUE(stored.rebase(10 * kMbit, "measured")) << "a ballpark C gives way to the measured line";
  EXPECT_DOUBLE_EQ(stored.q_bytes, 125000);
}

// The stored reading follows the drain rate it is converted with: the same
// queue delay D is worth (C' - C) x D more bytes. Rows: the source of the new
// rate against the stored reading's C, and whether the seat's medium is the one
// the reading was taken on.
TEST(RouterFifoReconversion, TheStoredQueueFollowsABetterDrainRate) {
  const auto reading = [](const char* method, const char* c_src, double c_mbit) {
    RouterFifo f;
    f.q_bytes = 100000;  // 100 ms at 8 Mbit/s
    f.q_delay_ms = 100;
    f.method = method;
    f.band = {90000, 110000};
    f.t = 1.7e9;
    f.medium = "wired";
    f.c_bps = c_mbit * kMbit;
    f.c_src = c_src;
    return f;
  };
  struct Case {
    const char* name;
    RouterFifo stored;
    const char* medium;
    double rate_mbit;
    const char* source;
    bool changed;
    double q_after;
    const char* text;
  };
  const Case cases[] = {
      {"a measured upload re-converts a ballpark reading", reading("burst_tail", "ballpark", 8), "wired", 10,
       "measured", true, 125000,
       "router uplink FIFO: re-converted the ballpark-converted wired tail Q 98 -> 122 KB (D 100.0 ms, C 8 -> 10 "
       "Mbit/s, measured tx line)"},
      {"and lowers it when the line is slower", reading("burst_tail", "ballpark", 8), "wired", 6, "measured", true,
       75000,
       "router uplink FIFO: re-converted the ballpark-converted wired tail Q 98 -> 73 KB (D 100.0 ms, C 8 -> 6 "
       "Mbit/s, measured tx line)"},
      {"a ballpark below a fill slope", reading("burst_tail", "slope", 8), "wired", 6, "ballpark", true, 75000,
       "router uplink FIFO: re-converted the slope-converted wired tail Q 98 -> 73 KB (D 100.0 ms, C 8 -> 6 Mbit/s, "
       "the minimum of its fill slope and the startup tx ballpark)"},
      {"a ballpark above the fill slope keeps it", reading("burst_tail", "slope", 8), "wired", 10, "ballpark", false,
       100000,
       "router uplink FIFO: kept Q ~98 KB (D 100.0 ms) \xe2\x80\x94 its fill-slope C 8 Mbit/s is not above the "
       "startup tx ballpark 10 (C = the minimum of both)"},
      {"a paced radio knee", reading("burst_knee", "ballpark", 8), "wired", 10, "measured", true, 125000,
       "router uplink FIFO: re-converted the ballpark-paced radio knee Q 98 -> 122 KB (D 100.0 ms, C 8 -> 10 Mbit/s, "
       "measured tx line)"},
      {"a reading on the measured line stays", reading("burst_tail", "measured", 8), "wired", 10, "measured", false,
       100000, ""},
      {"a reading of another medium stays", reading("burst_tail", "ballpark", 8), "wireless", 10, "measured", false,
       100000, ""},
      {"a reading without a medium stays", [&] {
         RouterFifo f = reading("burst_tail", "ballpark", 8);
         f.medium.clear();
         return f;
       }(),
       "", 10, "measured", false, 100000, ""},
      {"no reading", RouterFifo{}, "wired", 10, "measured", false, 0, ""},
  };
  for (const Case& c : cases) {
    RouterFifo f = c.stored;
    const FifoReconversion r = reconvert_fifo_reading(f, c.medium, c.rate_mbit * kMbit, c.source);
    EXPECT_EQ(r.changed, c.changed) << c.name;
    EXPECT_NEAR(f.q_bytes, c.q_after, 1e-6) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    if (c.changed) {
      EXPECT_EQ(f.c_src, c.source) << c.name;
      EXPECT_NEAR(f.band.hi - f.band.lo, 20000, 1e-6) << c.name << ": the band moves with Q";
    }
  }
}

// A known seat's pass spends a tenth of a second of its uplink; one with a
// measured uplink and no reading spends its one second on the reading once,
// and again only once a reading it took would have aged out (30 days).
TEST(RouterFifoStart, AKnownSeatSpendsItsOneSecondOnTheReadingOnce) {
  constexpr double kNow = 1.7e9;
  constexpr double kDay = 86400;
  struct Case {
    const char* name;
    bool known;
    bool measured;
    double last_t;
    bool due;
  };
  const Case cases[] = {
      {"a known seat with a measured uplink", true, true, 0, true},
      {"a fresh seat has its second anyway", false, true, 0, false},
      {"no measured uplink: a ballpark may be a bucket's peak", true, false, 0, false},
      {"spent yesterday", true, true, kNow - kDay, false},
      {"spent 31 days ago", true, true, kNow - 31 * kDay, true},
      {"a clock set back", true, true, kNow + kDay, false},
  };
  for (const Case& c : cases) EXPECT_EQ(fifo_second_due(c.known, c.measured, c.last_t, kNow), c.due) << c.name;

  StartupBudget known;
  known.known_seat = true;
  known.set_uplink(8 * kMbit, "measured tx line", true);
  known.spend(2048, "path probes");
  EXPECT_FALSE(router_fifo_start(8 * kMbit, known.left_bytes(), 96, 10485760).start) << "a tenth: 96 KB";
  const FifoStart s = router_fifo_start(8 * kMbit, known.fresh_left_bytes(), 96, 10485760);
  ASSERT_TRUE(s.start);
  EXPECT_DOUBLE_EQ(s.byte_cap, 1e6 - 2048) << "the series keeps within the second";
  // Its first burst is the largest of which three fit: 192 packets in 977 KB
  // (3 x 290 KB), 96 in what a tenth leaves, 3072 at most.
  EXPECT_EQ(first_burst_packets_within(known.fresh_left_bytes()), 192);
  EXPECT_EQ(first_burst_packets_within(known.left_bytes()), 96);
  EXPECT_EQ(first_burst_packets_within(1e9), 3072);
  known.grant_fresh_second();
  known.spend(600000, "router FIFO");
  EXPECT_EQ(startup_budget_line(known),
            "startup bytes: 588 KB up the line of a 977 KB budget (1 s of the 8.0 Mbit/s uplink, measured tx line; "
            "known seat, its one second for the router FIFO): path probes 2 KB, router FIFO 586 KB");
}

}  // namespace
}  // namespace lineest
