// The connection ledger and its accounting window, fed with hand-made capture
// records; the route classifier is a table so every flow's class is known.
#include "lineest/capture/connection_ledger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace lineest {
namespace {

// Feeds hand-made records into a ConnectionLedger and reads back its flows and window totals. Flow
// events open, update and end flows, byte entries and UDP samples add traffic to them, and
// close_window sets the sums against the interface's counters and decides whether totals are given
// out. A flow's class follows from its owner and from the route table of the fixture. Time comes
// from the stamps in the records, so expiry is tested without waiting. The last test covers the
// pure functions that turn counter changes and offload settings into accounting states.
constexpr std::uint32_t kOwnPid = 100;
constexpr std::uint32_t kUserPid = 200;
constexpr std::int64_t kHz = 1000000;  // capture ticks: microseconds
constexpr const char* kGateway = "192.168.1.1";
constexpr const char* kNas = "192.168.1.20";
constexpr const char* kServer = "203.0.113.7";

// Holds one ledger and the helpers that build its records. The route callback reads the routes
// member through this at each call, so a test can add routes after construction.
class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest()
      : ledger(kOwnPid,
               [this](const RemoteAddr& r) {
                 // An address missing from the table answers unknown, which lets a test open a
                 // flow before its route is known.
                 const auto it = routes.find(r.addr);
                 return it == routes.end() ? RouteAnswer::unknown : it->second;
               },
               [](const EtwEndpoint& ep) { return ep.addr == kGateway; }, kHz) {}

  static EtwEndpoint ep(const std::string& addr, std::uint16_t port) {
    EtwEndpoint e;
    e.addr = addr;
    e.port = port;
    return e;
  }

  // The local endpoint and the remote port are the same in each call, and tests reuse remote
  // addresses, so flows are told apart by tcb alone.
  void connect(std::uint64_t tcb, const std::string& remote, std::uint32_t pid = kUserPid, std::int64_t t = 1) {
    EtwFlowEvent e;
    e.kind = EtwFlowKind::connect;
    e.time = t;
    e.tcb = tcb;
    e.local = ep("192.168.1.2", 50000);
    e.remote = ep(remote, 443);
    e.pid = pid;
    e.state = kRecordStateEstablished;
    ledger.on_flow_event(e);
  }

  // An entry carries a sequence range and no byte count: from 1000 to 101000 adds 100,000 received
  // bytes. Only the receive range is marked valid, so the entry says nothing about sending.
  static EtwByteEntry rx_entry(std::uint32_t from, std::uint32_t to, std::int64_t t = 10) {
    EtwByteEntry b;
    b.first_time = t;
    b.last_time = t + 1;
    b.rcv_nxt_valid = true;
    b.rcv_nxt_first = from;
    b.rcv_nxt_last = to;
    return b;
  }

  // The sending counterpart: from 70 to 1070 adds 1000 sent bytes and leaves the receive side
  // alone.
  static EtwByteEntry tx_entry(std::uint32_t from, std::uint32_t to, std::int64_t t = 10) {
    EtwByteEntry b;
    b.first_time = t;
    b.last_time = t + 1;
    b.snd_max_valid = true;
    b.snd_max_first = from;
    b.snd_max_last = to;
    return b;
  }

  // Ports are fixed, so flows differ by process and address. Lookups use the remote port 5000,
  // while an endpoint close names the local port 6000.
  static EtwUdpSample udp(const std::string& addr, std::uint64_t bytes, bool send, std::int64_t t,
                          std::uint32_t pid = kUserPid) {
    EtwUdpSample s;
    s.time = t;
    s.bytes = bytes;
    s.pid = pid;
    s.remote_port = 5000;
    s.local_port = 6000;
    // Direction lives in one flag; without it the sample counts as received.
    s.flags = kUdpFlagRemoteValid | (send ? kUdpFlagSend : 0);
    s.addr_text_len = static_cast<std::uint8_t>(addr.size());
    // The length goes in its own field and no terminator is copied. The address text has to fit in
    // addr_text, as nothing here cuts it.
    std::memcpy(s.addr_text.data(), addr.data(), addr.size());
    return s;
  }

  // The third and fourth values follow the octets at one per 1000, plus one so that they stay
  // above zero even for small windows.
  static WindowCounters counters(std::uint64_t rx, std::uint64_t tx) { return {rx, tx, rx / 1000 + 1, tx / 1000 + 1, true}; }

  // One state for each direction, both ok, so a test that gets another result has caused it
  // through its own records.
  static constexpr std::pair<FlowAccountingState, FlowAccountingState> kOk{FlowAccountingState::ok,
                                                                           FlowAccountingState::ok};

  // Declared ahead of ledger, so the table is built first and destroyed last, and the ledger's
  // callback does not outlive it.
  std::map<std::string, RouteAnswer> routes{{kNas, RouteAnswer::on_link}, {kServer, RouteAnswer::via_gateway}};
  ConnectionLedger ledger;
};

TEST_F(LedgerTest, WindowSplitsBytesByClassAndRoute) {
  connect(1, kServer);
  connect(2, kNas);
  connect(3, kServer, kOwnPid);  // the program's own probe: excluded
  ledger.on_byte_entry(1, rx_entry(1000, 101000), false);
  ledger.on_byte_entry(2, rx_entry(5000, 25000), false);
  ledger.on_byte_entry(2, tx_entry(70, 1070), false);
  ledger.on_byte_entry(3, rx_entry(0, 3000), false);
  ledger.close_window(counters(130000, 2000), kOk);

  EXPECT_EQ(ledger.counter_check(), CounterCheckState::measured);
  // The total is 100,000 + 20,000 + 3,000. The program's own flow is part of it, since the
  // interface carried those bytes too, but it appears in neither the WAN nor the LAN sums.
  EXPECT_EQ(ledger.total_rx(), 123000u);
  EXPECT_EQ(ledger.wan_gateway_rx(), 100000u);
  EXPECT_EQ(ledger.lan_rx(), 20000u);
  EXPECT_EQ(ledger.lan_tx(), 1000u);
  EXPECT_EQ(ledger.wan_other_rx(), 0u);
  EXPECT_EQ(ledger.iface_total(), 132000u);
  EXPECT_EQ(ledger.find_tcp_flow(2)->flow_class, FlowClass::lan);
  // Both directions together: 20,000 received and 1,000 sent.
  EXPECT_EQ(ledger.find_tcp_flow(2)->window_bytes, 21000u);

  // The next window counts only what came after the close.
  ledger.on_byte_entry(1, rx_entry(101000, 111000, 20), false);
  ledger.close_window(counters(20000, 2000), kOk);
  // The range goes on from 101000, where the first window ended, so only the new 10,000 bytes
  // count.
  EXPECT_EQ(ledger.wan_gateway_rx(), 10000u);
  EXPECT_EQ(ledger.lan_rx(), 0u);
}

// Each row: what happens in the window, and the check it must get.
TEST_F(LedgerTest, CounterCheckRefusesWhatTheInterfaceCannotExplain) {
  struct Case {
    const char* why;
    WindowCounters counters;
    bool broken_seq_without_snd;
    CounterCheckState expect;
  } cases[] = {
      {"flows fit", {200000, 1000, 150, 10, true}, false, CounterCheckState::measured},
      {"flows exceed the octets", {90000, 1000, 150, 10, true}, false, CounterCheckState::refused},
      {"octet delta of 2^32 is a fault", {4294967296ULL, 1000, 150, 10, true}, false, CounterCheckState::refused},
      {"counters missing", {200000, 1000, 150, 10, false}, false, CounterCheckState::refused},
      {"send side unmeasurable", {200000, 100000, 150, 10, true}, true, CounterCheckState::refused},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh ledger, so a refusal or a broken sequence cannot carry over to the
    // next.
    ConnectionLedger l(kOwnPid, [](const RemoteAddr&) { return RouteAnswer::via_gateway; },
                       [](const EtwEndpoint&) { return false; }, kHz);
    EtwFlowEvent e;
    e.kind = EtwFlowKind::connect;
    e.tcb = 9;
    e.remote = ep(kServer, 443);
    e.pid = kUserPid;
    l.on_flow_event(e);
    // The flow receives 100,000 bytes in each row, which fits into 200,000 octets but not into
    // 90,000.
    l.on_byte_entry(9, rx_entry(0, 100000), false);
    // These entries carry only seq_no and no snd_max, so sending has to be judged from seq_no
    // alone. The second runs back from 6000 to 4000, and the check is refused although the receive
    // side would fit.
    if (c.broken_seq_without_snd) {
      EtwByteEntry s;
      s.seq_no_valid = true;
      s.seq_no_first = 5000;
      s.seq_no_last = 6000;
      l.on_byte_entry(9, s, false);
      s.seq_no_first = 6000;
      s.seq_no_last = 4000;  // behind the flow's latest: a break
      l.on_byte_entry(9, s, false);
    }
    l.close_window(c.counters, kOk);
    EXPECT_EQ(l.counter_check(), c.expect) << c.why;
    // Totals exist only for a measured window; otherwise the optional is empty, so a caller cannot
    // take a refused window for zero traffic.
    EXPECT_EQ(l.total_rx().has_value(), c.expect == CounterCheckState::measured) << c.why;
  }
}

TEST_F(LedgerTest, WindowWithoutEntriesReadsAbsent) {
  connect(1, kServer);
  ledger.on_byte_entry(1, rx_entry(0, 5000), false);
  ledger.close_window(counters(10000, 100), kOk);
  // Nothing arrived since the previous close. The values must then be missing and not zero, even
  // though the flow is still open and the interface counted octets.
  ledger.close_window(counters(10000, 100), kOk);
  EXPECT_EQ(ledger.counter_check(), CounterCheckState::absent);
  EXPECT_FALSE(ledger.find_tcp_flow(1)->window_bytes.has_value());
  EXPECT_FALSE(ledger.total_rx().has_value());
}

TEST_F(LedgerTest, CloseAppliesFinalEntryAndKeepsBytesInTheWindow) {
  connect(1, kServer);
  EtwFlowEvent close;
  close.kind = EtwFlowKind::close;
  close.tcb = 1;
  close.time = 30;
  // The close event brings the flow's only byte entry, so the 40,000 bytes are lost unless it is
  // applied before the flow is removed.
  close.final_entry = rx_entry(0, 40000);
  close.has_final_entry = true;
  ledger.on_flow_event(close);
  // The flow has left the table, yet its bytes must still reach the totals of the window that
  // closes next.
  EXPECT_EQ(ledger.find_tcp_flow(1), nullptr);
  ledger.close_window(counters(50000, 100), kOk);
  EXPECT_EQ(ledger.total_rx(), 40000u);
  EXPECT_EQ(ledger.wan_gateway_rx(), 40000u);

  // A close of an unknown connection with a final entry is counted, nothing else.
  close.tcb = 77;
  ledger.on_flow_event(close);
  EXPECT_EQ(ledger.final_entries_unmatched, 1u);
}

TEST_F(LedgerTest, RundownOutsideEstablishedMakesNoFlow) {
  EtwFlowEvent e;
  e.kind = EtwFlowKind::rundown;
  e.tcb = 5;
  e.remote = ep(kServer, 443);
  // This is not the established state, so the rundown record opens no flow and the byte entry that
  // follows finds no owner and is counted as unmatched.
  e.state = 5;
  ledger.on_flow_event(e);
  ledger.on_byte_entry(5, rx_entry(0, 100), false);
  EXPECT_EQ(ledger.live_flow_count(), 0);
  EXPECT_EQ(ledger.entries_unmatched, 1u);
}

TEST_F(LedgerTest, ConnectOfKnownFlowOnlyUpdatesIt) {
  connect(1, kServer, kOwnPid, 5);
  EXPECT_EQ(ledger.find_tcp_flow(1)->flow_class, FlowClass::excluded);
  connect(1, kServer, kUserPid, 9);  // the owner became known: reclassified
  // The second connect has the same tcb and must not add a second flow, though process and time
  // are taken from it.
  EXPECT_EQ(ledger.live_flow_count(), 1);
  EXPECT_EQ(ledger.find_tcp_flow(1)->flow_class, FlowClass::wan);
  EXPECT_EQ(ledger.find_tcp_flow(1)->last_time, 9);
}

TEST_F(LedgerTest, RegressionLeavesBytesUnchanged) {
  connect(1, kServer);
  ledger.on_byte_entry(1, rx_entry(1000, 9000), false);
  ledger.on_byte_entry(1, rx_entry(8000, 8500), false);  // lies behind 9000
  EXPECT_EQ(ledger.regressions, 1u);
  // The first range gave 9000 - 1000 = 8000 bytes. The entry behind it is counted as a regression
  // and adds or subtracts nothing.
  EXPECT_EQ(ledger.find_tcp_flow(1)->rx_bytes, 8000u);
}

TEST_F(LedgerTest, UdpFlowsAttributionExpiryAndEndpointClose) {
  ledger.on_udp_sample(udp(kNas, 1200, false, 1 * kHz));
  ledger.on_udp_sample(udp(kNas, 800, true, 2 * kHz));
  EtwUdpSample unspecified = udp("0.0.0.0", 100, false, 2 * kHz);
  unspecified.flags |= kUdpFlagUnspecified;
  ledger.on_udp_sample(unspecified);
  // The two samples for the same address share one flow although they go in opposite directions.
  // The one with an unspecified address opens no flow and is only counted.
  ASSERT_EQ(ledger.live_flow_count(), 1);
  EXPECT_EQ(ledger.unattributed_samples, 1);
  EXPECT_EQ(ledger.lan_udp_flows, 1);

  // 30 s of capture time without a sample ends the flow; its LAN bytes stay in the window.
  ledger.on_udp_sample(udp(kServer, 10, false, 33 * kHz, kUserPid + 1));
  ledger.advance_clock();
  EXPECT_EQ(ledger.find_udp_flow({kUserPid, 5000, kNas}), nullptr);
  EXPECT_EQ(ledger.closed_lan_udp_rx, 1200u);
  EXPECT_EQ(ledger.closed_lan_udp_tx, 800u);

  // An endpoint close without a remote address ends every flow of the process on that port.
  ledger.on_udp_sample(udp("192.168.1.30", 10, false, 34 * kHz, kUserPid + 1));
  EtwFlowEvent close;
  close.kind = EtwFlowKind::udp_close;
  close.pid = kUserPid + 1;
  // Both remaining flows of this process, to two addresses, use local port 6000, so the empty
  // address has to end them together.
  close.local = ep("", 6000);
  ledger.on_flow_event(close);
  EXPECT_EQ(ledger.live_flow_count(), 0);
}

TEST_F(LedgerTest, UdpDoubtTurnsOkIntoUndecAndLanUdpCounts) {
  routes["192.168.1.21"] = RouteAnswer::on_link;
  connect(1, kServer);
  ledger.on_byte_entry(1, rx_entry(0, 1000), false);
  ledger.on_udp_sample(udp(kNas, 500, false, 5));
  ledger.close_window(counters(10000, 100), kOk);
  EXPECT_EQ(ledger.direction_state(0), FlowAccountingState::ok);
  EXPECT_EQ(ledger.lan_udp_flow_count(), 0);  // both directions ok: the flows are accounted
  EXPECT_EQ(ledger.window_lan_udp_flows, 1);
  EXPECT_EQ(ledger.udp_rx(), 500u);

  ledger.on_byte_entry(1, rx_entry(1000, 2000), false);
  // It opens a LAN flow without adding bytes, which leaves doubt about what the window really
  // carried.
  ledger.on_udp_sample(udp("192.168.1.21", 0, false, 6));  // a zero-byte sample
  ledger.close_window(counters(10000, 100), kOk);
  // The window was closed with kOk, so the change to undec comes from the ledger itself. Only the
  // flow sampled in this window is counted, not the one from the window before.
  EXPECT_EQ(ledger.direction_state(0), FlowAccountingState::undec);
  EXPECT_EQ(ledger.lan_udp_flow_count(), 1);
  EXPECT_FALSE(ledger.udp_rx().has_value());  // a LAN UDP flow carried samples while not ok
}

TEST_F(LedgerTest, FlowLimitRefusesNewFlows) {
  // Starting at 1 and including the limit opens exactly as many flows as allowed, so the first
  // refusal belongs to the UDP sample below.
  for (std::uint64_t tcb = 1; tcb <= kLedgerFlowLimit; ++tcb) connect(tcb, kServer);
  ledger.on_udp_sample(udp(kNas, 10, false, 5));
  // TCP and UDP flows share one limit: with it used up by TCP, the sample is refused a flow and
  // counted as unattributed.
  EXPECT_EQ(ledger.live_flow_count(), static_cast<int>(kLedgerFlowLimit));
  EXPECT_EQ(ledger.flows_refused, 1);
  EXPECT_EQ(ledger.unattributed_samples, 1);
}

TEST_F(LedgerTest, CensusCountsLanAndSmallLanFlowsBelowShare) {
  connect(1, kServer);
  connect(2, kNas);
  connect(3, "192.168.1.21");
  routes["192.168.1.21"] = RouteAnswer::on_link;
  // The route of the third address was added after its connect, so its class has to be worked out
  // again before the window is judged.
  ledger.reclassify_all();
  ledger.on_byte_entry(1, rx_entry(0, 900000), false);
  ledger.on_byte_entry(2, rx_entry(0, 500000), false);
  ledger.on_byte_entry(3, rx_entry(0, 100), false);
  ledger.on_byte_entry(3, tx_entry(0, 100), false);
  ledger.close_window(counters(1500000, 2000), kOk);
  LanShareCensus census;
  ledger.lan_share_census(census, nullptr);
  EXPECT_EQ(census.wan, 1);
  EXPECT_EQ(census.lan, 1);
  // The third flow moved 200 bytes in a window of about 1.4 million, too small a share to count as
  // a LAN flow.
  EXPECT_EQ(census.ignored_below_share, 1);
  EXPECT_EQ(census.counter_check, 1);
  // The small flow is left out of the count but not out of the bytes: 500,000 + 100 received.
  EXPECT_EQ(census_lan_bytes(census, 0), 500100u);
}

TEST(FlowAccounting, StatesAndOffloadCodes) {
  // After the two presence flags the numbers come in pairs, the current reading before the
  // previous one; equal pairs mean nothing was lost.
  const CounterDeltas clean = counter_deltas(true, true, 5, 5, 0, 0, 2, 2);
  // The counters are clean for both directions, so offl in the second comes from its offload code
  // alone.
  EXPECT_EQ(accounting_states(clean, OffloadCode::off, OffloadCode::on),
            std::make_pair(FlowAccountingState::ok, FlowAccountingState::offl));
  EXPECT_EQ(accounting_states(counter_deltas(true, true, 6, 5, 0, 0, 2, 2), OffloadCode::off, OffloadCode::off).first,
            FlowAccountingState::gap);
  // A restarted capture (counters lower than before) is a gap, not a clean window.
  EXPECT_EQ(accounting_states(counter_deltas(true, true, 0, 5, 0, 0, 0, 2), OffloadCode::off, OffloadCode::off).first,
            FlowAccountingState::gap);
  // Without a current reading there is nothing to compare, which is none and not a gap.
  EXPECT_EQ(accounting_states(counter_deltas(false, true, 0, 0, 0, 0, 0, 0), OffloadCode::off, OffloadCode::off).first,
            FlowAccountingState::none);
  EXPECT_STREQ(accounting_state_name(7), "-");

  // For en4 and en6, -1 means not known. With per_family, one family switched on is enough for on,
  // while two unknowns stay undetermined; without it, the unknown en6 does not stand in the way of
  // off. A status other than ok overrides both values.
  struct Row {
    const char* st;
    int en4, en6;
    bool per_family;
    OffloadCode expect;
  } rows[] = {
      {"ok", -1, 1, true, OffloadCode::on},        {"ok", -1, -1, true, OffloadCode::undetermined},
      {"ok", 0, -1, false, OffloadCode::off},      {"ok", 0, 0, true, OffloadCode::off},
      {"no_row", 1, 1, true, OffloadCode::no_row}, {"unavail", 1, 1, true, OffloadCode::undetermined},
  };
  for (const Row& r : rows) {
    NicOffloadRow row;
    row.st = r.st;
    row.en4 = r.en4;
    row.en6 = r.en6;
    row.per_family = r.per_family;
    EXPECT_EQ(offload_state_code(row), r.expect) << r.st << " " << r.en4 << "/" << r.en6;
  }
}

}  // namespace
}  // namespace lineest
