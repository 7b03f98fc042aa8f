// The kernel's smoothed RTT of live connections as SRtt statistics records:
// which socket rows give one and under which connection id (the one the
// packets of that connection give), the once-a-second cadence on a manual
// clock, and the merge into the byte table's entries of connections the
// capture has seen.
#include "lineest/capture/socket_rtt_poll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "lineest/capture/capture_file.h"
#include "lineest/capture/flow_capture.h"

namespace lineest {
namespace {

constexpr std::int64_t kHz = kCaptureTicksPerSecond;

// The family comes from the local address alone, so both addresses of a row should be of the same
// kind. An empty rtt_us leaves the row without RTT info, while 0 fills the info with zeros; the
// tests need both. The parse results are dereferenced unchecked, so only valid address literals
// may be passed.
os::TcpSocketRow row(const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport,
                     std::optional<std::uint32_t> rtt_us, std::uint8_t state = os::kTcpEstablished) {
  os::TcpSocketRow r;
  r.local = *os::IpAddr::parse(local);
  r.remote = *os::IpAddr::parse(remote);
  r.family = r.local.family;
  r.local_port = lport;
  r.remote_port = rport;
  r.state = state;
  if (rtt_us) r.rtt = os::TcpRttInfo{*rtt_us, *rtt_us / 8, *rtt_us};
  return r;
}

std::array<std::uint8_t, 16> v4(const char* text) { return os::IpAddr::parse(text)->bytes; }

TEST(SocketRttPoll, RowsGiveSRttRecordsUnderThePacketsConnectionId) {
  // The expected id is built straight from the address bytes and ports, local end first, with
  // false as the last argument for IPv4 where the IPv6 case passes true. The ::ffff: row must come
  // out with this same id, otherwise its records would miss the entry its packets made.
  const std::uint64_t v4_tcb = flow_tcb(v4("198.18.1.2"), 40000, v4("198.19.1.2"), 5201, false);
  struct Case {
    const char* why;
    os::TcpSocketRow row;
    std::optional<std::uint64_t> tcb;  // empty: no record
  };
  const Case cases[] = {
      {"established with an RTT sample", row("198.18.1.2", 40000, "198.19.1.2", 5201, 30123), v4_tcb},
      {"a dual-stack socket talking IPv4 is the IPv4 connection",
       row("::ffff:198.18.1.2", 40000, "::ffff:198.19.1.2", 5201, 30123), v4_tcb},
      {"IPv6", row("2001:db8:7::2", 40000, "2001:db8:9::1", 443, 30123),
       flow_tcb(os::IpAddr::parse("2001:db8:7::2")->bytes, 40000, os::IpAddr::parse("2001:db8:9::1")->bytes, 443, true)},
      {"no RTT sample yet", row("198.18.1.2", 40000, "198.19.1.2", 5201, 0), std::nullopt},
      {"a dump without tcp_info", row("198.18.1.2", 40000, "198.19.1.2", 5201, std::nullopt), std::nullopt},
      {"not established", row("198.18.1.2", 40000, "198.19.1.2", 5201, 30123, TCP_CLOSE_WAIT), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto s = socket_srtt_sample(c.row, 777);
    ASSERT_EQ(s.has_value(), c.tcb.has_value()) << c.why;
    // Cases that expect no record end here; the lines below dereference both optionals.
    if (!s) continue;
    EXPECT_EQ(s->tcb, *c.tcb) << c.why;
    EXPECT_EQ(s->srtt, 30123u) << c.why;
    EXPECT_EQ(s->present, kStatSRtt) << c.why << ": SRtt only, no sequence field";
    EXPECT_EQ(s->time, 777) << c.why;
  }
  // Only the local port differs, 40001 against 40000, so the port must be part of the id.
  EXPECT_NE(socket_row_tcb(row("198.18.1.2", 40001, "198.19.1.2", 5201, 1)), v4_tcb);
}

// The connect event of a recorded lab connection (198.18.1.2 to the router's
// port 80) carries the id its socket row gives.
TEST(SocketRttPoll, RecordedConnectionHasTheSocketRowsId) {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/capture/lab_mixed.pcapng", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto frames = read_pcapng(ss.str());
  ASSERT_TRUE(frames.has_value());
  auto cap = EtwFlowCapture::create();
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  for (const StoredFrame& f : *frames) {
    EtwFlowCapture::on_frame(cap, {f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()), f.wirelen, f.time,
                                   f.pkttype, 0});
  }
  std::vector<EtwFlowEvent> events;
  EtwFlowCapture::drain_flow_events(cap, [&](const EtwFlowEvent& e) { events.push_back(e); }, 100);
  ASSERT_FALSE(events.empty());
  const EtwFlowEvent& e = events[0];
  ASSERT_EQ(e.kind, EtwFlowKind::connect);
  // The row is rebuilt from the event's own addresses and ports, with the event's local end as the
  // row's local end. Its RTT of 1 is a filler, since only the ids are compared.
  EXPECT_EQ(socket_row_tcb(row(e.local.addr.c_str(), e.local.port, e.remote.addr.c_str(), e.remote.port, 1)), e.tcb);
}

TEST(SocketRttPoll, PollsOnceASecondOnTheCaptureClock) {
  int dumps = 0;
  // The dump reads this flag by reference, so each step below can choose whether its dump fails.
  bool fail = false;
  SocketRttPoll poll(
      [&]() -> std::optional<std::vector<os::TcpSocketRow>> {
        // Counted before the failure check, so a failed dump counts as an attempt too.
        ++dumps;
        if (fail) return std::nullopt;
        return std::vector<os::TcpSocketRow>{row("198.18.1.2", 40000, "198.19.1.2", 5201, 30123),
                                             row("198.18.1.2", 40002, "198.19.1.2", 5201, 0)};
      },
      kHz);
  const std::int64_t t0 = 50 * kHz;
  struct Step {
    std::int64_t now;
    bool fail;
    int dumps_after;
    std::size_t records;
    const char* why;
  };
  // Dumps happen at t0, then 1, 2 and 3 seconds later, and at t0 again: five in all, one of them
  // failed. The failed one uses up its second, which is why the step half a second after it leaves
  // the count at 3. The steps share one poller, so their order matters.
  const Step steps[] = {
      {t0, false, 1, 1, "the first poll at once; the row without an RTT sample gives nothing"},
      {t0 + kHz / 2, false, 1, 0, "half a second later: not due"},
      {t0 + kHz - 1, false, 1, 0, "one tick short of a second"},
      {t0 + kHz, false, 2, 1, "a second later"},
      {t0 + 2 * kHz, true, 3, 0, "a failed dump gives nothing"},
      {t0 + 2 * kHz + kHz / 2, false, 3, 0, "and is not retried before the next second"},
      {t0 + 3 * kHz, false, 4, 1, "the next second reads again"},
      {t0, false, 5, 1, "a clock that stepped back polls at once"},
  };
  for (const Step& s : steps) {
    fail = s.fail;
    const auto records = poll.poll(s.now);
    EXPECT_EQ(dumps, s.dumps_after) << s.why;
    ASSERT_EQ(records.size(), s.records) << s.why;
    // Records carry the time passed to poll, also after the clock went back.
    for (const auto& r : records) EXPECT_EQ(r.time, s.now) << s.why;
  }
  EXPECT_EQ(poll.polls(), 5);
  EXPECT_EQ(poll.failures(), 1);
  poll.reset();
  // The last dump was at t0, only a quarter of a second earlier, so without the reset this poll
  // would not be due and would give no record.
  EXPECT_EQ(poll.poll(t0 + kHz / 4).size(), 1u) << "after a reset the next poll is at once";
}

TEST(SocketRttPoll, MergesIntoSeenConnectionsOnlyWithoutMovingTheirPacketClock) {
  TcbByteTable table(64);
  // The RTT of 0 is unimportant here: these two rows supply only the ids, and srtt below puts in
  // its own RTT.
  const auto seen = row("198.18.1.2", 40000, "198.19.1.2", 5201, 0);
  const auto unseen = row("127.0.0.1", 40004, "127.0.0.1", 8080, 0);  // loopback: never on the measured link
  TcpStatsSample packet;
  packet.tcb = socket_row_tcb(seen);
  packet.time = 10 * kHz;
  packet.rcv_nxt = 1000;
  packet.present = kStatRcvNxt;
  // This packet makes the table's entry and has to come before the SRtt merges, which make none.
  ASSERT_TRUE(table.merge_stats(packet));

  // Works on a copy of the row and dereferences the sample unchecked, so us must not be 0: a row
  // with a zero RTT gives no sample.
  auto srtt = [&](const os::TcpSocketRow& r, std::uint32_t us, std::int64_t stamp) {
    os::TcpSocketRow x = r;
    x.rtt = os::TcpRttInfo{us, 0, std::nullopt};
    return *socket_srtt_sample(x, stamp);
  };
  // Two records go in and one is counted: the return value is the number merged, not the number
  // offered.
  EXPECT_EQ(merge_socket_srtts(table, {srtt(seen, 38000, 11 * kHz), srtt(unseen, 40, 11 * kHz)}), 1);
  EXPECT_EQ(merge_socket_srtts(table, {srtt(seen, 30200, 12 * kHz)}), 1);
  // The smallest of the three values, 30200, came second, so the minimum checked below can be
  // neither the first nor the latest sample.
  EXPECT_EQ(merge_socket_srtts(table, {srtt(seen, 45000, 13 * kHz)}), 1);
  EXPECT_EQ(table.find(socket_row_tcb(unseen)), -1) << "no entry made for a connection the capture never saw";
  // The records, stamped when the kernel was read, move no packet clock: a
  // frame decoded after a poll but captured before it is not out of order.
  EXPECT_EQ(table.entry(packet.tcb)->last_time, 10 * kHz);
  // This frame is stamped 10.5 s, after the last packet at 10 s but before the polls at 11 to 13
  // s. Had a poll moved last_time, the merge would count a time regression. Its rcv_nxt repeats
  // 1000, so the sequence counter stays put as well.
  packet.time = 10 * kHz + kHz / 2;
  packet.rcv_nxt = 1000;
  ASSERT_TRUE(table.merge_stats(packet));
  EXPECT_EQ(table.time_regressions(), 0u);

  int entries = 0;
  table.for_each_active([&](const EtwByteEntry& e) {
    ++entries;
    EXPECT_EQ(e.srtt_min, 30200u);
    EXPECT_EQ(e.srtt_samples, 3);
    EXPECT_EQ(e.rcv_nxt_last, 1000u) << "an SRtt record moves no sequence counter";
  });
  EXPECT_EQ(entries, 1);
  // The next window starts without SRtt samples; the entry stays for the next poll.
  table.rebase();
  // 31000 is above the 30200 of the window before, so finding it as the minimum proves that rebase
  // dropped the old one. The return of 1 shows that the entry itself survived.
  EXPECT_EQ(merge_socket_srtts(table, {srtt(seen, 31000, 14 * kHz)}), 1);
  table.for_each_active([&](const EtwByteEntry& e) { EXPECT_EQ(e.srtt_min, 31000u); });
}

}  // namespace
}  // namespace lineest
