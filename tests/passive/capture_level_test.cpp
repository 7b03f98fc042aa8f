// The run's one offload-evidence window, stepped on a manual clock against a
// stand-in capture, counter and NIC record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineest/passive/capture_level.h"

namespace lineest {
namespace {

// Plays the capture, the interface counters and the stored NIC record for the steering under test.
// The tests change its fields between steps, and the callbacks from ops() read them at the moment
// of the call. Those callbacks hold a pointer to this Seat, so it must outlive them and stay where
// it is.
struct Seat {
  bool running = true;
  bool seeded = true;
  bool level_on = false;
  bool fail_level_off = false;
  bool fail_level_on = false;
  bool counters_ok = true;
  // For both probes 1 means the event can be reported and 0 leads to a stored "cannot"; nbl_level
  // is the level the second event needs.
  int basis_probe = 1;
  int nbl_probe = 1;
  int nbl_level = 5;
  std::uint64_t packets = 1000;
  std::uint64_t octets = 1000000;
  std::uint32_t lost = 0;
  int takes = 0;
  OffloadEvidenceSums sums;
  RscBasis basis;
  RscNbl nbl;
  UdpOffload udp;
  std::vector<std::string> persisted;  // what was handed to the persist points, in order

  CaptureLevelOps ops() {
    CaptureLevelOps o;
    o.session_running = [this] { return running; };
    o.session_seeded = [this] { return seeded; };
    o.set_rsc_level = [this](bool on) {
      // Each direction has its own failure switch, and a refused change leaves level_on as it was.
      if (on ? fail_level_on : fail_level_off) return false;
      // Switching on clears the sums, so a test has to fill them after the window has opened.
      if (on) sums = {};
      level_on = on;
      return true;
    };
    o.take_offload_evidence = [this] {
      ++takes;
      // Taking the evidence also empties it, and takes counts the calls, so a test can tell sums
      // that were discarded from sums never collected.
      return std::exchange(sums, OffloadEvidenceSums{});
    };
    o.events_lost = [this] { return lost; };
    o.read_evidence_counters = [this](std::uint64_t& p, std::uint64_t& oct) {
      // The values are filled in even when the read reports failure, so only the returned flag
      // tells the caller not to use them.
      p = packets;
      oct = octets;
      return counters_ok;
    };
    o.probe_rsc_basis_events = [this] { return basis_probe; };
    o.probe_rsc_nbl_event = [this](int* l) {
      *l = nbl_level;
      return nbl_probe;
    };
    o.probe_uro_event = [](int* l) {
      *l = 5;
      return 1;
    };
    o.probe_uso_event = [](int* l) {
      *l = 5;
      return 1;
    };
    // These return what the persist callbacks below last stored, so a second steering object on
    // the same Seat behaves like the next run.
    o.stored_basis = [this] { return basis; };
    o.stored_nbl = [this] { return nbl; };
    o.persist_rsc_basis = [this](const RscBasis& r) {
      basis = r;
      persisted.push_back("basis " + r.verdict + "/" + r.reason);
    };
    o.persist_rsc_nbl = [this](const RscNbl& r) {
      nbl = r;
      persisted.push_back("nbl " + r.verdict + "/" + r.reason);
    };
    o.persist_udp_offload = [this](const UdpOffload& r) {
      udp = r;
      persisted.push_back(std::string("udp ") + (r.ran ? "ran" : "manifest"));
    };
    o.unix_s = [] { return 1700000000.0; };
    return o;
  }
};

TEST(CaptureLevel, OneWindowOpensDrainsAndStoresTheVerdicts) {
  Seat seat;
  seat.seeded = false;
  CaptureLevelSteering steering;
  steering.manage(100, seat.ops());
  EXPECT_EQ(steering.state(), OffloadWindowState::idle) << "an unseeded session waits";
  EXPECT_FALSE(seat.level_on);

  seat.seeded = true;
  steering.manage(130, seat.ops());
  ASSERT_EQ(steering.state(), OffloadWindowState::open);
  EXPECT_TRUE(seat.level_on);
  EXPECT_TRUE(steering.run_started());
  // The download during the window: 10000 coalesced units of 4 segments.
  seat.sums.n1602 = 10000;
  seat.sums.seg1602 = 40000;
  seat.sums.bytes1602 = 40000ull * 1448;
  seat.sums.n1227 = 10000;
  seat.sums.seg1227 = 40000;
  seat.sums.exc1227 = 30000;
  seat.sums.ge2_1227 = 10000;
  // The window opened at 130 and lasts 20 s, so at 149.9 it is still open and at 150 it ends.
  steering.manage(149.9, seat.ops());
  EXPECT_EQ(steering.state(), OffloadWindowState::open);
  // The rise of 10000 matches the coalesced units and not their 40000 segments, which makes the
  // basis verdict "merged".
  seat.packets += 10000;  // the counter counted the units
  seat.octets += 60000000;
  steering.manage(150, seat.ops());
  EXPECT_EQ(steering.state(), OffloadWindowState::draining);
  EXPECT_FALSE(seat.level_on);
  // The end counters were read at 150, so dpkts below stays 10000 and does not become 15000.
  seat.packets += 5000;  // after the end: not part of the window
  steering.manage(153.9, seat.ops());
  EXPECT_TRUE(seat.persisted.empty());
  // Draining lasts 4 s after the end at 150, and the verdicts are stored only then. span_s still
  // counts the 20 s of the window alone.
  steering.manage(154, seat.ops());
  EXPECT_EQ(steering.state(), OffloadWindowState::done);
  EXPECT_EQ(seat.persisted, (std::vector<std::string>{"basis merged/", "nbl merged/", "udp ran"}));
  EXPECT_EQ(seat.basis.dpkts, 10000);
  EXPECT_EQ(seat.basis.span_s, 20);
  EXPECT_EQ(seat.udp.rx, "available");
  EXPECT_EQ(seat.udp.rx_lvl, 5);

  steering.manage(1000, seat.ops());
  steering.close_window(seat.ops());
  EXPECT_EQ(seat.persisted.size(), 3u) << "done is final for the run";
  EXPECT_EQ(steering.level_switches(), 1);
}

TEST(CaptureLevel, SettledOrMissingEvidenceRunsNoWindow) {
  // The capture cannot report the events: "cannot" is stored once for each,
  // the UDP record refreshed, and the run ends.
  Seat seat;
  seat.basis_probe = 0;
  seat.nbl_probe = 0;
  CaptureLevelSteering first;
  first.manage(10, seat.ops());
  EXPECT_EQ(first.state(), OffloadWindowState::done);
  EXPECT_FALSE(seat.level_on);
  EXPECT_EQ(seat.persisted, (std::vector<std::string>{"basis cannot/", "nbl cannot/", "udp manifest"}));
  // The next run finds both stored and settles at once.
  seat.persisted.clear();
  // A new steering object has no memory of the first run; it settles from the two stored "cannot"
  // records and writes only the UDP record again.
  CaptureLevelSteering next;
  next.manage(10, seat.ops());
  EXPECT_EQ(next.state(), OffloadWindowState::done);
  EXPECT_EQ(seat.persisted, (std::vector<std::string>{"udp manifest"}));

  // The indication event only above the window's level.
  Seat high;
  // With the basis already stored, only the indication event is open. It needs level 6 where the
  // window offers 5, so it is stored as "cannot" with the reason "level" and nothing is left to
  // measure.
  high.basis.verdict = "wire";
  high.nbl_level = 6;
  CaptureLevelSteering s;
  s.manage(10, high.ops());
  EXPECT_EQ(high.nbl.verdict, "cannot");
  EXPECT_EQ(high.nbl.reason, "level");
  EXPECT_EQ(s.state(), OffloadWindowState::done);
  EXPECT_FALSE(high.level_on) << "the stored basis verdict settles the question";
}

TEST(CaptureLevel, FailuresEndTheRunWithoutVerdicts) {
  {
    Seat seat;
    seat.counters_ok = false;
    CaptureLevelSteering s;
    s.manage(10, seat.ops());
    EXPECT_EQ(s.state(), OffloadWindowState::done);
    EXPECT_FALSE(seat.level_on) << "the level goes back when the start counters cannot be read";
    // A window that fails to start still refreshes the UDP record but stores no basis or nbl
    // verdict, so a later run can try again.
    EXPECT_EQ(seat.persisted, (std::vector<std::string>{"udp manifest"}));
  }
  {
    Seat seat;
    seat.fail_level_on = true;
    CaptureLevelSteering s;
    s.manage(10, seat.ops());
    EXPECT_EQ(s.state(), OffloadWindowState::done);
    EXPECT_EQ(seat.persisted, (std::vector<std::string>{"udp manifest"}));
  }
  {
    // The end counters unreadable: no verdicts, the sums discarded.
    Seat seat;
    CaptureLevelSteering s;
    s.manage(10, seat.ops());
    seat.counters_ok = false;
    // At 30 the 20 s are over and the end counters are due. Their failure ends the run at once,
    // without draining, and not even the UDP record is written.
    s.manage(30, seat.ops());
    EXPECT_EQ(s.state(), OffloadWindowState::done);
    EXPECT_EQ(seat.takes, 1);
    EXPECT_TRUE(seat.persisted.empty());
  }
  {
    // Events lost during the window make both verdicts insufficient.
    Seat seat;
    CaptureLevelSteering s;
    s.manage(10, seat.ops());
    // The count rises after the window opened at 10, so the loss falls inside it.
    seat.lost = 3;
    s.manage(30, seat.ops());
    s.manage(34, seat.ops());
    EXPECT_EQ(seat.basis.reason, "lost");
    EXPECT_EQ(seat.nbl.reason, "lost");
    EXPECT_TRUE(seat.udp.lost);
  }
}

TEST(CaptureLevel, AFailedReturnToTheNormalLevelIsRetriedAtEveryStep) {
  Seat seat;
  CaptureLevelSteering s;
  s.manage(10, seat.ops());
  // Set only after the window has opened, so the switch up succeeds and the return at 30 is what
  // fails.
  seat.fail_level_off = true;
  s.manage(30, seat.ops());
  EXPECT_EQ(s.state(), OffloadWindowState::draining) << "the window goes on";
  EXPECT_TRUE(s.level_restore_pending());
  s.manage(31, seat.ops());
  EXPECT_TRUE(seat.level_on);
  EXPECT_EQ(s.level_switches(), 2);
  seat.fail_level_off = false;
  // The retry succeeds at 32, while the window is still draining until 34, and raises the switch
  // count from 2 to 3.
  s.manage(32, seat.ops());
  EXPECT_FALSE(seat.level_on);
  EXPECT_FALSE(s.level_restore_pending());
  EXPECT_EQ(s.level_switches(), 3);
}

TEST(CaptureLevel, ClosingAnOpenWindowRestoresTheLevelAndDiscardsTheSums) {
  Seat seat;
  CaptureLevelSteering s;
  // Closing while idle does not use up the run: the step at 10 can still open a window.
  s.close_window(seat.ops());
  EXPECT_EQ(s.state(), OffloadWindowState::idle) << "nothing to close before a window";
  s.manage(10, seat.ops());
  seat.sums.n1602 = 5;
  s.close_window(seat.ops());
  EXPECT_EQ(s.state(), OffloadWindowState::done);
  EXPECT_FALSE(seat.level_on);
  EXPECT_EQ(seat.takes, 1);
  // By 40 a window opened at 10 would have ended (30) and drained (34), so an empty list shows
  // that the closed one never stores a verdict.
  s.manage(40, seat.ops());
  EXPECT_TRUE(seat.persisted.empty());
}

}  // namespace
}  // namespace lineest
