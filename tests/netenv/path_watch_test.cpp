// The path watch: which transfers crossed a cut or a stall of their own
// connections, or began as the rest of one, from looks at the path every 0.1 s
// and at the TCP table every 0.25 s as the estimator takes them (times are the
// test's own: the watch reads no clock).
#include "lineest/netenv/path_watch.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lineest {
namespace {

constexpr std::int64_t kStep_us = 100'000;  // the main loop's pass

std::int64_t us(double s) { return static_cast<std::int64_t>(std::llround(s * 1e6)); }

// One scripted TCP connection of the client: it carries at kRate_Bps over
// [from_s, to_s) (an upload: its bytes are acknowledged; a download: received),
// except while the path gives it nothing back over [silent_from_s, silent_to_s).
// A silent sender's RTO timer fires at rto, 3 rto, 7 rto, ... after the last
// ACK (back-off doubling), with its data in flight; a receiver gets no data.
// A download's end sent its request at the start (or at asked_s, a new
// request on a kept-alive connection).
struct Conn {
  std::uint16_t port = 0;
  bool sending = true;
  double from_s = 0, to_s = 0;
  double silent_from_s = -1, silent_to_s = -1;
  double asked_s = -1;
  std::uint8_t state = os::kTcpEstablished;
  std::uint32_t rto_us = 300'000;
};

constexpr double kRate_Bps = 2.5e6;  // 20 Mbit/s

os::TcpSocketRow row_at(const Conn& c, double t) {
  os::TcpSocketRow row;
  row.family = AF_INET;
  row.local = *os::IpAddr::parse("192.168.1.2");
  row.remote = *os::IpAddr::parse("198.19.1.2");
  row.local_port = c.port;
  row.remote_port = 443;
  row.state = c.state;
  const bool silent = t >= c.silent_from_s && t < c.silent_to_s;
  // Seconds carried by t, and when it last moved.
  double carried = std::max(0.0, std::min(t, c.to_s) - c.from_s);
  if (c.silent_from_s >= 0 && t > c.silent_from_s)
    carried -= std::max(0.0, std::min({t, c.silent_to_s, c.to_s}) - c.silent_from_s);
  double moved = silent ? c.silent_from_s : std::min(t, c.to_s);
  if (t < c.from_s) moved = c.from_s;
  const auto ms = [](double s) { return static_cast<std::uint32_t>(std::llround(std::max(0.0, s) * 1e3)); };
  os::TcpProgressInfo p;
  p.rto_us = c.rto_us;
  const auto bytes = static_cast<std::uint64_t>(std::max(0.0, carried) * kRate_Bps);
  if (c.sending) {
    p.bytes_acked = bytes;
    p.bytes_received = 0;
    p.unacked = (t >= c.from_s && t < c.to_s) || silent ? 40 : 0;
    p.last_ack_recv_ms = ms(t - moved);
    p.last_data_sent_ms = 1;
    if (silent) {
      const double waited_rtos = (t - c.silent_from_s) * 1e6 / c.rto_us;
      p.backoff = static_cast<std::uint8_t>(std::floor(std::log2(waited_rtos + 1)));
      p.rto_us = c.rto_us << p.backoff;
    }
  } else {
    p.bytes_acked = 1;
    p.bytes_received = bytes;
    p.last_data_recv_ms = ms(t - moved);
    p.last_data_sent_ms = ms(t - (c.asked_s >= 0 && t >= c.asked_s ? c.asked_s : c.from_s));
  }
  if (c.state != os::kTcpEstablished) {  // a connection attempt: nothing moves, its SYN goes unanswered
    p.bytes_acked = 0;
    p.unacked = 1;
    p.backoff = static_cast<std::uint8_t>(std::floor(std::log2(std::max(0.0, t - c.from_s) * 1e6 / c.rto_us + 1)));
  }
  row.progress = p;
  return row;
}

// A scripted path: what it lost, and when, and the client's connections.
struct Shape {
  struct Cut {
    PathCut cut;
    double from_s;
    double to_s;
  };
  std::vector<Cut> cuts;
  std::vector<Conn> conns;  // each listed in the table over [from_s - 0.5, to_s + 1)
};

constexpr std::int64_t kSocketStep_us = 250'000;  // the estimator's looks at the TCP table
constexpr std::int64_t kTick_us = 50'000;          // both cadences fall on it

// The watch after looks at the attachment every 0.1 s and at the TCP table
// every 0.25 s, from 0 to until_s.
PathWatch watched(const Shape& shape, double until_s) {
  PathWatch w;
  for (std::int64_t t = 0; t <= us(until_s); t += kTick_us) {
    PathCut now = PathCut::none;
    for (const Shape::Cut& c : shape.cuts)
      if (t >= us(c.from_s) && t < us(c.to_s)) now = c.cut;
    if (t % kStep_us == 0) w.see_attachment(t, now);
    if (t % kSocketStep_us != 0) continue;
    std::vector<os::TcpSocketRow> rows;
    const double t_s = static_cast<double>(t) / 1e6;
    for (const Conn& c : shape.conns)
      if (t_s >= c.from_s - 0.5 && t_s < std::max(c.to_s, c.silent_to_s) + 1.0) rows.push_back(row_at(c, t_s));
    w.see_sockets(t, rows);
  }
  return w;
}

Conn upload(double from_s, double to_s, double silent_from_s = -1, double silent_to_s = -1) {
  return Conn{40001, true, from_s, to_s, silent_from_s, silent_to_s};
}
Conn download(double from_s, double to_s, double silent_from_s = -1, double silent_to_s = -1, double asked_s = -1) {
  return Conn{40002, false, from_s, to_s, silent_from_s, silent_to_s, asked_s};
}

TEST(PathWatch, TransfersThatCrossedACutOrAStallOrBeganAsTheRestOfOne) {
  struct Row {
    const char* name;
    Shape shape;
    double start_s, end_s;  // the transfer: its start, and when it is decided
    const char* reason;     // "" : whole
  };
  // Another program's connection attempts to a server that drops them, one
  // every 5 s, each given up after 4 s (its SYN timed out twice by then).
  std::vector<Conn> dead_server;
  for (std::uint16_t i = 0; i < 4; ++i) {
    Conn c{static_cast<std::uint16_t>(50000 + i), true, 5.0 * i, 5.0 * i + 4.0};
    c.state = TCP_SYN_SENT;
    dead_server.push_back(c);
  }
  // An idle connection (a chat client's) whose one small message goes unanswered from 2 s on.
  Conn idle{40003, true, 0, 0, 2.0, 30.0};
  std::vector<Conn> upload_beside_dead_server = dead_server;
  upload_beside_dead_server.push_back(upload(1.0, 6.0));
  const Row rows[] = {
      {"a clean upload", {{}, {upload(1.0, 6.0)}}, 1.0, 6.0, ""},
      {"another program's SYN time-outs beside an upload", {{}, upload_beside_dead_server}, 1.0, 8.0, ""},
      {"an idle connection timing out beside a download", {{}, {idle, download(1.0, 8.0)}}, 1.0, 9.0, ""},
      {"the upload's connection backs off twice mid-transfer (a silent gateway)",
       {{}, {upload(0.5, 12.0, 2.0, 4.0)}}, 0.5, 3.5, "the upload's connection went unanswered for 1.5 s "
                                                      "(the path stopped answering)"},
      {"one time-out that the next try repaired: delivery goes on", {{}, {upload(0.5, 8.0, 3.0, 3.6)}}, 0.5, 8.0,
       ""},
      {"a download's data stopped mid-transfer and came again", {{}, {download(0.5, 12.0, 3.0, 5.45)}}, 0.5, 8.0,
       "the download's connection received nothing for 2.5 s mid-transfer (the path stopped answering)"},
      {"a download's silence at its end is the end of the transfer", {{}, {download(0.5, 4.0)}}, 0.5, 12.0, ""},
      {"a kept-alive connection's next object came after a request", {{}, {download(0.5, 9.0, 3.0, 6.0, 5.95)}},
       0.5, 9.0, ""},
      {"the rest after the upload's connection was answered again", {{}, {upload(0.5, 20.0, 2.0, 8.0)}}, 8.25,
       12.0, "it began 0.5 s after the upload's connection was answered again: the rest of a stalled transfer"},
      {"the rest of an 8 s silence, caught by a capture that started 5 s after the answer (within silence + 1 s)",
       {{}, {upload(0.5, 25.0, 2.0, 10.0)}}, 15.0, 20.0,
       "it began 5.2 s after the upload's connection was answered again: the rest of a stalled transfer"},
      {"a new transfer 12 s after an 8 s silence was answered", {{}, {upload(0.5, 12.0, 2.0, 10.0)}}, 22.0, 26.0,
       ""},
      {"a stall long before the transfer", {{}, {upload(0.5, 40.0, 2.0, 4.0)}}, 30.0, 35.0, ""},
      {"a stall after the transfer was decided", {{}, {upload(0.5, 12.0, 8.0, 10.0)}}, 1.0, 6.0, ""},
      {"route lost and back within the capture (0.2 s of the upload's first second)",
       {{{PathCut::route_gone, 1.6, 1.8}}, {}}, 1.0, 4.0, "the default route went away 0.6 s into the transfer"},
      {"route lost after the capture closed, before the transfer ended",
       {{{PathCut::route_gone, 3.0, 5.0}}, {}}, 1.0, 5.0, "the default route went away 2.0 s into the transfer"},
      {"the link went down and is still down at the decision",
       {{{PathCut::link_down, 2.5, 99.0}}, {}}, 1.0, 4.5, "the link went down 1.5 s into the transfer"},
      {"the route moved to another gateway", {{{PathCut::route_moved, 2.0, 2.3}}, {}}, 1.0, 4.0,
       "the default route moved to another gateway 1.0 s into the transfer"},
      {"a transfer that began while the link was down (on the LAN)", {{{PathCut::link_down, 0.5, 3.0}}, {}}, 1.0,
       2.5, "the link was down when the transfer began"},
      {"the rest after the route came back (2 s cut, TCP's try 0.6 s after the return)",
       {{{PathCut::route_gone, 3.0, 5.0}}, {}}, 5.6, 9.0,
       "it began 0.6 s after the default route came back: the rest of a cut transfer"},
      {"the rest of an 8 s cut, 7.5 s after the return (within cut + 1 s)",
       {{{PathCut::route_gone, 2.0, 10.0}}, {}}, 17.5, 22.0,
       "it began 7.5 s after the default route came back: the rest of a cut transfer"},
      {"a new transfer 9.5 s after an 8 s cut came back", {{{PathCut::route_gone, 2.0, 10.0}}, {}}, 19.5, 24.0, ""},
      {"a short cut's return window is the lead margin (2 s)", {{{PathCut::route_gone, 2.0, 2.2}}, {}}, 3.9, 6.0,
       "it began 1.7 s after the default route came back: the rest of a cut transfer"},
      {"a minute-long cut: its window is capped at 20 s", {{{PathCut::route_gone, 2.0, 62.0}}, {}}, 83.0, 86.0, ""},
      // A busy machine's capture began 3.6 s after a 0.2 s route loss, past
      // the loss's return window, on the upload that carried into it.
      {"the rest of a short cut on the connection it broke, captured late",
       {{{PathCut::route_gone, 4.2, 4.4}}, {upload(0.5, 12.0)}}, 8.0, 11.0,
       "it began 3.6 s after the default route came back, on a connection the cut broke: the rest of a cut "
       "transfer"},
      {"a new connection's upload 3.6 s after a short cut", {{{PathCut::route_gone, 4.2, 4.4}}, {upload(7.5, 12.0)}},
       8.0, 11.0, ""},
      {"a cut long before the transfer", {{{PathCut::route_gone, 2.0, 3.0}}, {}}, 30.0, 35.0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PathWatch w = watched(row.shape, row.end_s);  // looked at until the decision
    const auto d = w.disturbance(us(row.start_s), us(row.end_s));
    if (*row.reason == '\0') {
      EXPECT_FALSE(d.has_value()) << d->reason;
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->reason, row.reason);
    }
    // What came after the decision never disturbs a whole transfer.
    if (*row.reason == '\0') {
      const auto later = watched(row.shape, row.end_s + 5.0).disturbance(us(row.start_s), us(row.end_s));
      EXPECT_FALSE(later.has_value()) << later->reason;
    }
  }
}

// A connection that carried a transfer and then idled: the request it sends
// after the idle spell meets an old last ACK, which is no silence; the same
// connection's request going unanswered for good is.
TEST(PathWatch, AnOldAckBeforeNewDataIsNoSilence) {
  const auto look = [](std::uint64_t acked, std::uint32_t unacked, std::uint32_t last_ack_ms, std::uint8_t backoff) {
    os::TcpSocketRow row;
    row.family = AF_INET;
    row.local_port = 40010;
    row.remote_port = 443;
    row.state = os::kTcpEstablished;
    os::TcpProgressInfo p;
    p.bytes_acked = acked;
    p.bytes_received = 0;
    p.unacked = unacked;
    p.last_ack_recv_ms = last_ack_ms;
    p.backoff = backoff;
    p.rto_us = 250'000U << backoff;
    row.progress = p;
    return std::vector<os::TcpSocketRow>{row};
  };
  PathWatch w;
  w.see_sockets(us(0.0), look(0, 20, 0, 0));
  w.see_sockets(us(0.25), look(1'000'000, 20, 0, 0));  // it carries
  w.see_sockets(us(0.5), look(1'500'000, 0, 10, 0));   // done
  w.see_sockets(us(10.0), look(1'500'000, 0, 9500, 0));
  w.see_sockets(us(10.25), look(1'500'000, 1, 9750, 0));  // a request, the ACK of 9.75 s ago is the newest
  w.see_sockets(us(10.5), look(1'500'100, 0, 10, 0));     // answered
  EXPECT_FALSE(w.disturbance(us(9.5), us(11.0)).has_value()) << w.disturbance(us(9.5), us(11.0))->reason;
  for (double t = 20.0; t <= 22.0; t += 0.25) {  // the next request goes unanswered: 2 s, its timer fired 3 times
    const double waited = t - 20.0;
    w.see_sockets(us(t), look(1'500'100, 1, static_cast<std::uint32_t>(waited * 1000) + 9500,
                              static_cast<std::uint8_t>(waited >= 1.75 ? 3 : waited >= 0.75 ? 2 : waited >= 0.25)));
  }
  const auto d = w.disturbance(us(19.5), us(22.0));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, DisturbanceKind::stall) << d->reason;
}

// The tracked sockets are those of the newest look, and never more than the cap.
TEST(PathWatch, TracksOnlyListedSocketsUpToItsCap) {
  PathWatch w;
  std::vector<os::TcpSocketRow> rows;
  for (std::uint16_t port = 1000; port < 1000 + 3 * PathWatch::kMaxSockets; ++port) {
    os::TcpSocketRow row;
    row.family = AF_INET;
    row.local_port = port;
    row.state = os::kTcpEstablished;
    row.progress = os::TcpProgressInfo{};
    row.progress->bytes_acked = 1;
    rows.push_back(row);
  }
  w.see_sockets(0, rows);
  EXPECT_EQ(w.sockets_tracked(), PathWatch::kMaxSockets);
  rows.resize(10);
  rows.push_back(rows.front());
  rows.back().state = TCP_SYN_SENT;  // an attempt on other ends is never followed
  rows.back().local_port = 9;
  rows.back().progress->bytes_acked.reset();  // nor a row without the byte counters
  w.see_sockets(us(0.25), rows);
  EXPECT_LE(w.sockets_tracked(), 10u);
  w.see_sockets(us(0.5), {});
  EXPECT_EQ(w.sockets_tracked(), 0u);
}

TEST(PathWatch, TheCutGoingOnAndANewAttachment) {
  PathWatch w;
  w.see_attachment(0, PathCut::none);
  EXPECT_EQ(w.cut_now(), PathCut::none);
  w.see_attachment(us(1.0), PathCut::route_gone);
  EXPECT_EQ(w.cut_now(), PathCut::route_gone);
  w.see_attachment(us(1.1), PathCut::none);
  EXPECT_EQ(w.cut_now(), PathCut::none);
  EXPECT_FALSE(w.disturbance(us(5.0), us(6.0)).has_value()) << "the cut ended 3.9 s before";
  EXPECT_TRUE(w.disturbance(us(0.5), us(2.0)).has_value());
  w.reset();
  EXPECT_FALSE(w.disturbance(us(0.5), us(2.0)).has_value()) << "a new attachment starts clean";
}

// Memory stays bounded however often the path flaps: the newest cuts are kept.
TEST(PathWatch, KeepsTheNewestCutsOnly) {
  PathWatch w;
  for (int i = 0; i < 100; ++i) {
    w.see_attachment(us(10.0 * i), PathCut::route_gone);
    w.see_attachment(us(10.0 * i + 0.1), PathCut::none);
  }
  EXPECT_FALSE(w.disturbance(us(0.0), us(1.0)).has_value()) << "the first cut was let go";
  EXPECT_EQ(w.disturbance(us(989.0), us(991.0))->kind, DisturbanceKind::cut);
}

// The attachment a transfer ran on goes away: the link, the route, or its gateway.
TEST(PathWatch, TheLinkTheRouteOrTheGatewayGoingAwayIsACut) {
  const LineIdentity start{"aa:bb:cc:00:00:07", "11:22:33:44:55:66", "192.168.1.1", 7};
  struct Row {
    const char* name;
    LineIdentity now;
    bool carries;
    bool iface_given;
    PathCut cut;
  };
  const Row rows[] = {
      {"the same attachment", start, true, false, PathCut::none},
      {"the same route read without its keys (a read that never waits)", LineIdentity{"_", "_", "192.168.1.1", 7},
       true, false, PathCut::none},
      {"the link stopped carrying", start, false, false, PathCut::link_down},
      {"no default route left", LineIdentity{}, true, false, PathCut::route_gone},
      {"the route leads through another gateway",
       LineIdentity{"aa:bb:cc:00:00:07", "11:22:33:44:55:77", "192.168.1.254", 7}, true, false, PathCut::route_moved},
      {"the route left through another interface",
       LineIdentity{"aa:bb:cc:00:00:08", "11:22:33:44:55:66", "192.168.1.1", 8}, true, false, PathCut::route_moved},
      {"... which a given interface does not follow",
       LineIdentity{"aa:bb:cc:00:00:08", "11:22:33:44:55:66", "192.168.1.1", 8}, true, true, PathCut::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(attachment_cut(start, row.now, row.carries, row.iface_given), row.cut) << to_string(row.cut);
  }
  EXPECT_EQ(no_reading_text("the upload's connection went unanswered for 2.3 s (the path stopped answering)"),
            "epoch discarded, no reading: the upload's connection went unanswered for 2.3 s (the path stopped "
            "answering)");
}

// A long probe job held the loop from 10 s to 27 s (a start-up sweep whose
// echoes to a silent gateway went unanswered): no look saw the upload that
// began at 11 s go unanswered from 13 s to 22 s. The kernel's count of its
// time-outs (5) and their recovery time (8.7 s) show it at the first look
// after: what it sends then is the rest of a stalled transfer. One time-out
// repaired at once, and another program's connection that carries nothing,
// leave it whole.
TEST(PathWatch, AStallTheLooksMissedShowsInTheConnectionsTimeOuts) {
  struct Row {
    const char* name;
    std::uint16_t rtos;
    std::uint32_t rto_ms;
    bool carries;
    const char* reason;  // "": whole
  };
  const Row rows[] = {
      {"a 9 s silence while the loop was busy", 5, 8700, true,
       "it began 4.8 s after the upload's connection was answered again: the rest of a stalled transfer"},
      {"one time-out, repaired at once", 1, 300, true, ""},
      {"another program's connection timing out, carrying nothing", 6, 20000, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PathWatch w;
    const auto look = [&](double t_s) {
      os::TcpSocketRow r;
      r.family = AF_INET;
      r.local = *os::IpAddr::parse("192.168.1.2");
      r.remote = *os::IpAddr::parse("198.19.1.2");
      r.local_port = 40001;
      r.remote_port = 443;
      r.state = os::kTcpEstablished;
      os::TcpProgressInfo p;
      p.rto_us = 300'000;
      p.unacked = row.carries ? 40 : 0;
      p.last_ack_recv_ms = 1;
      p.bytes_acked = row.carries ? static_cast<std::uint64_t>((t_s - 11.0 - 9.0) * kRate_Bps) : 100;
      p.bytes_received = 0;
      p.total_rto = row.rtos;
      p.total_rto_time_ms = row.rto_ms;
      r.progress = p;
      w.see_sockets(us(t_s), {r});
    };
    for (double t = 27.0; t <= 32.0; t += 0.25) look(t);
    const auto d = w.disturbance(us(32.0), us(37.0));
    if (*row.reason == '\0') {
      EXPECT_FALSE(d.has_value()) << d->reason;
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->reason, row.reason);
    }
  }
}

}  // namespace
}  // namespace lineest
