// The byte lane over a real ledger: windows close only once the capture caught
// up, coverage needs enough octets, and the contamination verdict's boundary
// (3/23 of the octets) is at-or-above.
#include "lineest/passive/byte_lane.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr std::int64_t kHz = 1000000;

struct LaneFixture : ::testing::Test {
  LaneFixture()
      : ledger(1, [](const RemoteAddr&) { return RouteAnswer::via_gateway; },
               [](const EtwEndpoint&) { return false; }, kHz) {
    EtwFlowEvent e;
    e.kind = EtwFlowKind::connect;
    e.tcb = 7;
    e.remote.addr = "203.0.113.9";
    e.pid = 2;
    ledger.on_flow_event(e);
  }

  void receive(std::uint32_t from, std::uint32_t to) {
    EtwByteEntry b;
    b.first_time = 1;
    b.last_time = 2;
    b.rcv_nxt_valid = true;
    b.rcv_nxt_first = from;
    b.rcv_nxt_last = to;
    ledger.on_byte_entry(7, b, false);
  }

  // One lane step at t with the interface totals given (rx octets, rx packets).
  bool step(std::int64_t t, std::int64_t newest, std::uint64_t rx_octets, std::uint64_t rx_packets) {
    LaneStepInputs in;
    in.t = t;
    in.last_event_time = newest;
    in.ticks_hz = kHz;
    in.counter_totals = {rx_octets, 0, rx_packets, 0};
    in.last_counters_valid = true;
    in.rx_code = OffloadCode::off;
    in.tx_code = OffloadCode::off;
    return lane.step(in, &ledger);
  }

  ConnectionLedger ledger;
  ByteLane lane;
};

TEST_F(LaneFixture, FirstStepOpensHoldsUntilCaughtUpThenCloses) {
  EXPECT_FALSE(step(1000, 500, 0, 0));  // opens the window
  EXPECT_EQ(lane.windows_held(), 1);
  receive(0, 100000);
  EXPECT_FALSE(step(2000, 900, 1000, 10));  // newest event before the window start: held
  EXPECT_TRUE(step(3000, 2500, 200000, 200));
  EXPECT_EQ(lane.windows_closed(), 1);
  EXPECT_EQ(lane.window_ms(), 2);  // 1000 -> 3000 us
  // The first close had no interface baseline (the lane starts stale).
  EXPECT_EQ(ledger.counter_check(), CounterCheckState::refused);
  receive(100000, 150000);
  EXPECT_TRUE(step(4000, 3900, 260000, 250));
  EXPECT_EQ(ledger.counter_check(), CounterCheckState::measured);
  EXPECT_EQ(lane.totals(&ledger, 0).flow_bytes, 50000u);
  EXPECT_EQ(lane.byte_coverage(&ledger, 0), 83);  // 50000 of 60000 octets
}

// Rows: interface octets and packets of the window, flow bytes, expected class and reason.
TEST(ByteLaneVerdict, ContaminationBoundaryAndUndecidableWindows) {
  struct Case {
    const char* why;
    std::uint64_t octets, packets, flow;
    ContaminationClass cls;
    ContaminationReason reason;
    std::uint64_t unattributed;
  } cases[] = {
      // g = 100, expected 2000, unattributed 300 = 2300 x 3/23 exactly: contaminated.
      {"exactly at the share", 2300, 23, 920, ContaminationClass::contaminated, ContaminationReason::judged, 300},
      {"one flow byte more: clean", 2300, 23, 921, ContaminationClass::clean, ContaminationReason::judged, 297},
      {"acks only", 5400, 100, 10, ContaminationClass::unknown, ContaminationReason::tiny_packets, 0},
      {"flows exceed the card", 2300, 23, 2000, ContaminationClass::unknown, ContaminationReason::flows_exceed, 0},
  };
  for (const Case& c : cases) {
    ConnectionLedger l(1, [](const RemoteAddr&) { return RouteAnswer::via_gateway; },
                       [](const EtwEndpoint&) { return false; }, kHz);
    EtwFlowEvent e;
    e.kind = EtwFlowKind::connect;
    e.tcb = 3;
    e.remote.addr = "203.0.113.9";
    e.pid = 2;
    l.on_flow_event(e);
    EtwByteEntry b;
    b.rcv_nxt_valid = true;
    b.rcv_nxt_last = static_cast<std::uint32_t>(c.flow);
    b.snd_max_valid = true;  // the send side is covered too, with nothing sent
    l.on_byte_entry(3, b, false);
    // The window must fit the flows to be measured; the verdict then judges the octets.
    l.close_window({std::max(c.octets, c.flow), 0, c.packets, 1, true}, {FlowAccountingState::ok, FlowAccountingState::ok});
    ByteLane lane;
    const ContaminationVerdict v = lane.verdict(&l, 0);
    EXPECT_EQ(v.contamination_class, c.cls) << c.why;
    EXPECT_EQ(v.reason, c.reason) << c.why;
    EXPECT_EQ(v.unattributed, c.unattributed) << c.why;
  }
  ByteLane lane;
  EXPECT_EQ(lane.verdict(nullptr, 0).reason, ContaminationReason::missing);
}

TEST_F(LaneFixture, CoverageNeedsEnoughOctets) {
  step(1000, 500, 0, 0);
  step(2000, 1500, 0, 0);  // baseline taken
  receive(0, 5000);
  step(3000, 2500, 10146, 8);
  EXPECT_EQ(lane.byte_coverage(&ledger, 0), -1);
  receive(5000, 10000);
  step(4000, 3500, 10146 + 10147, 16);
  EXPECT_EQ(lane.byte_coverage(&ledger, 0), 49);
}

TEST(ByteLaneTexts, PairsFlagsAndLanCompletion) {
  EXPECT_EQ(count_pair_text(-1, -1, -1), "-");
  EXPECT_EQ(count_pair_text(97, 95, 99), "97[95-99]");
  EXPECT_EQ(count_pair_text(-1, 95, 99), "-[95-99]");
  EXPECT_EQ(slash_pair_text(3, -1), "-");
  EXPECT_EQ(class_flags_text(0), "-");
  EXPECT_EQ(class_flags_text(5), "cu");

  // A window of tiny packets charges all its octets to the LAN side ('o').
  ContaminationVerdict v;
  v.reason = ContaminationReason::tiny_packets;
  v.iface_octets = 50000;
  v.lan_bytes = 100;
  v.lan_udp_closed = 20;
  std::optional<std::uint64_t> lan;
  EXPECT_EQ(complete_lan_bytes(lan, v, 90000), 'o');
  EXPECT_EQ(lan, 50120u);
  // A clean window with census LAN bytes stays as it is.
  v = {};
  v.contamination_class = ContaminationClass::clean;
  lan = 700;
  EXPECT_EQ(complete_lan_bytes(lan, v, 90000), 'c');
  EXPECT_EQ(lan, 700u);
}

}  // namespace
}  // namespace lineest
