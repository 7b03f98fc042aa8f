// The inet_diag dump of this process's own loopback connection: the row carries
// both ends and the socket's inode, which own_socket_inodes finds, and on
// request its tcp_info RTT and progress figures. The INFO attribute's parser
// on built messages: tcp_info as long, shorter and longer kernels send it, or none.
#include "lineest/os/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lineest::os {
namespace {

// Closes its descriptor at the end of the scope, so a failed ASSERT, which returns from the test
// body at once, still releases the sockets opened before it. A negative value, as a failed
// socket() returns, is skipped. A copy would close the same number a second time, so each Fd here
// is built in place from the call's result.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(SockDiag, DumpFindsOwnLoopbackConnection) {
  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one. getsockname below writes it back
  // into addr, which then serves as the connect target and as the expected remote port.
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Fd client{socket(AF_INET, SOCK_STREAM, 0)};
  // The kernel finishes the handshake for a listening socket by itself, so this blocking connect
  // returns before accept is called and one thread is enough.
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Fd accepted{accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(accepted.fd, 0);
  // The inode from fstat is the number the diag rows carry, and so the key for every search below.
  struct stat st{};
  ASSERT_EQ(fstat(client.fd, &st), 0);

  std::string record;
  // The state filter has one bit for each TCP state: TCP_ESTABLISHED is 1, so the mask is 2 and
  // the listener's own row stays out.
  const auto rows = dump_tcp_sockets(AF_INET, 1u << TCP_ESTABLISHED, &record);
  ASSERT_TRUE(rows.ok()) << rows.error;
  // The accepted end is an established loopback row too, with the ports swapped. Only the inode
  // picks out the connecting end, whose remote port is the listener's.
  const auto it = std::find_if(rows.value.begin(), rows.value.end(),
                               [&](const TcpSocketRow& r) { return r.inode == st.st_ino; });
  ASSERT_NE(it, rows.value.end());
  EXPECT_EQ(it->remote_port, ntohs(addr.sin_port));
  EXPECT_EQ(it->remote.to_string(), "127.0.0.1");
  EXPECT_EQ(it->state, TCP_ESTABLISHED);
  for (const auto& r : rows.value) EXPECT_EQ(r.state, TCP_ESTABLISHED);

  // The recording replays through the same parser.
  const auto replayed = tcp_sockets_from_recording(record);
  EXPECT_EQ(replayed.value.size(), rows.value.size());

  const auto own = own_socket_inodes();
  // binary_search needs ascending order, so this check relies on own_socket_inodes returning its
  // list sorted.
  EXPECT_TRUE(std::binary_search(own.begin(), own.end(), static_cast<std::uint64_t>(st.st_ino)));
  EXPECT_TRUE(own_socket_inodes("/nonexistent").empty());

  // The owner of the socket by its inode is this process; an inode nobody holds has none.
  const auto owners = socket_owners({static_cast<std::uint64_t>(st.st_ino), 1});
  ASSERT_EQ(owners.count(st.st_ino), 1u);
  EXPECT_EQ(owners.at(st.st_ino), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(owners.count(1), 0u);
  // A directory that does not exist gives an empty map, not an error.
  EXPECT_TRUE(socket_owners({static_cast<std::uint64_t>(st.st_ino)}, "/nonexistent").empty());
  EXPECT_EQ(dump_tcp_sockets(AF_UNIX, 1).error, EAFNOSUPPORT);
  EXPECT_FALSE(it->rtt.has_value()) << "tcp_info only when asked for";

  // With the RTT figures: the handshake gave the connecting socket its first RTT sample.
  std::string with_info;
  const auto timed = dump_tcp_sockets(AF_INET, 1u << TCP_ESTABLISHED, &with_info, TcpDumpInfo::rtt);
  ASSERT_TRUE(timed.ok()) << timed.error;
  // This is a second dump with rows of its own, so the connection is looked up again by inode and
  // not by its earlier position.
  const auto t = std::find_if(timed.value.begin(), timed.value.end(),
                              [&](const TcpSocketRow& r) { return r.inode == st.st_ino; });
  ASSERT_NE(t, timed.value.end());
  ASSERT_TRUE(t->rtt.has_value());
  EXPECT_GT(t->rtt->rtt_us, 0u);
  EXPECT_TRUE(t->rtt->min_rtt_us.has_value());
  ASSERT_TRUE(t->progress.has_value());
  EXPECT_GT(t->progress->rto_us, 0u);
  // Neither end has sent data, so there is no timer back-off, nothing in flight and nothing
  // received.
  EXPECT_EQ(t->progress->backoff, 0u);
  EXPECT_EQ(t->progress->unacked, 0u);
  EXPECT_TRUE(t->progress->bytes_acked.has_value());
  // Comparing with an optional holding 0 also demands that the counter is present; an absent one
  // would fail.
  EXPECT_EQ(t->progress->bytes_received, std::optional<std::uint64_t>(0));
  const auto timed_replay = tcp_sockets_from_recording(with_info);
  ASSERT_EQ(timed_replay.value.size(), timed.value.size());
  // Rows are compared index by index, so the replay must keep the dump's order as well as its
  // figures.
  for (std::size_t i = 0; i < timed.value.size(); ++i) {
    EXPECT_EQ(timed_replay.value[i].rtt, timed.value[i].rtt);
    EXPECT_EQ(timed_replay.value[i].progress, timed.value[i].progress);
  }
}

// One SOCK_DIAG_BY_FAMILY message with an INFO attribute of info_len bytes
// (rtt 30123 us at offset 68, rttvar 4100 at 72, min_rtt 29800 at 148 when
// they fit; and the progress of an upload whose timer fired twice: retransmits
// 2 at 2, backoff 2 at 4, rto 1.2 s at 8, 41 segments unacked at 24, data sent
// 150 ms, received 9 s and an ACK 1.6 s ago at 44/52/56, 7.5 MB acked at 120,
// 880 bytes received at 128), or without one when info_len is negative.
std::vector<unsigned char> diag_message(int info_len, int claimed_extra = 0) {
  inet_diag_msg d{};
  d.idiag_family = AF_INET;
  d.idiag_state = TCP_ESTABLISHED;
  // Ports and addresses go in network byte order, as the kernel sends them; the tests expect 40000
  // back in host order.
  d.id.idiag_sport = htons(40000);
  d.id.idiag_dport = htons(5201);
  d.id.idiag_src[0] = htonl(0xC6120102);  // 198.18.1.2
  d.id.idiag_dst[0] = htonl(0xC6130102);  // 198.19.1.2
  d.idiag_inode = 77;
  // Zero and negative lengths both give an empty payload; attr_len below tells them apart.
  std::vector<unsigned char> info(info_len > 0 ? static_cast<std::size_t>(info_len) : 0);
  auto put = [&](std::size_t off, std::uint32_t v) {
    // A field is written only when all its bytes fit. With info_len 74, the RTT at 68 ends at 72
    // and is written, while rttvar would end at 76 and is left out.
    if (off + 4 <= info.size()) std::memcpy(info.data() + off, &v, 4);
  };
  auto put_wide = [&](std::size_t off, std::uint64_t v) {
    if (off + 8 <= info.size()) std::memcpy(info.data() + off, &v, 8);
  };
  if (info.size() > 4) {
    info[2] = 2;
    info[4] = 2;
  }
  put(8, 1'200'000);
  put(16, 1448);
  put(24, 41);
  put(44, 150);
  put(52, 9000);
  put(56, 1600);
  put(68, 30123);
  put(72, 4100);
  put_wide(120, 7'500'000);
  put_wide(128, 880);
  put(148, 29800);
  // With info_len 212 this first counter fits (200 + 8 = 208) but the next needs 216. The parser
  // is expected to report neither.
  put_wide(200, 8'300'000);
  put_wide(208, 760'000);
  if (info.size() >= 242) {
    const std::uint16_t rtos = 5;  // a 9 s silence's time-outs
    std::memcpy(info.data() + 240, &rtos, sizeof rtos);
  }
  put(244, 8700);
  // An empty attribute still has its 4-byte header, so attr_len is 4 for info_len 0 and 0 only
  // when there is no attribute.
  const std::size_t attr_len = info_len >= 0 ? RTA_LENGTH(info.size()) : 0;
  // The buffer has room for the padded attribute, while rta_len keeps the unpadded length: 74
  // bytes of info give rta_len 78 in an 80-byte slot.
  std::vector<unsigned char> buf(NLMSG_LENGTH(sizeof d) + RTA_ALIGN(attr_len));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(buf.size());
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  std::memcpy(buf.data(), &h, sizeof h);
  std::memcpy(buf.data() + NLMSG_HDRLEN, &d, sizeof d);
  if (info_len >= 0) {
    rtattr a{};
    // claimed_extra raises only the stated length, never the buffer: 232 bytes with 64 extra claim
    // 300 where 236 are present.
    a.rta_len = static_cast<std::uint16_t>(attr_len + claimed_extra);
    a.rta_type = INET_DIAG_INFO;
    unsigned char* at = buf.data() + NLMSG_LENGTH(sizeof d);
    std::memcpy(at, &a, sizeof a);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!info.empty()) std::memcpy(at + RTA_LENGTH(0), info.data(), info.size());
  }
  return buf;
}

TEST(SockDiag, TcpInfoRttFromKernelsOfEveryLength) {
  struct Case {
    const char* why;
    int info_len;
    int claimed_extra;
    std::optional<TcpRttInfo> rtt;
  };
  const TcpRttInfo full{30123, 4100, 29800};
  const TcpRttInfo old{30123, 4100, std::nullopt};
  // Two ends decide the result: rttvar ends at 76, min_rtt at 152. So 136 bytes give the RTT pair
  // without a minimum, and 74 give nothing.
  const Case cases[] = {
      {"this kernel's tcp_info", 232, 0, full},
      {"a newer kernel's longer tcp_info", 512, 0, full},
      {"ends right after min_rtt", 152, 0, full},
      {"a 4.1 kernel: bytes counters, no min_rtt", 136, 0, old},
      {"the original 104-byte tcp_info", 104, 0, old},
      {"cut inside rttvar: no RTT figures", 74, 0, std::nullopt},
      {"empty INFO attribute", 0, 0, std::nullopt},
      {"no INFO attribute", -1, 0, std::nullopt},
      {"an attribute claiming more than the message holds is dropped", 232, 64, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto buf = diag_message(c.info_len, c.claimed_extra);
    const auto row = parse_inet_diag_message(*reinterpret_cast<const nlmsghdr*>(buf.data()));
    // The row must survive in every case: a short, missing or overlong attribute costs only the
    // tcp_info figures, not the addresses, port and inode.
    ASSERT_TRUE(row.has_value()) << c.why;
    EXPECT_EQ(row->remote.to_string(), "198.19.1.2") << c.why;
    EXPECT_EQ(row->local_port, 40000) << c.why;
    EXPECT_EQ(row->inode, 77u) << c.why;
    EXPECT_EQ(row->rtt, c.rtt) << c.why;
  }
  // The length alone would be enough for all the RTT figures, so the null pointer itself has to be
  // checked.
  EXPECT_FALSE(parse_tcp_info_rtt(nullptr, 232).has_value());
}

TEST(SockDiag, TcpInfoProgressFromKernelsOfEveryLength) {
  struct Case {
    const char* why;
    int info_len;
    std::optional<TcpProgressInfo> progress;
  };
  TcpProgressInfo full;
  full.retransmits = 2;
  full.backoff = 2;
  full.rto_us = 1'200'000;
  full.unacked = 41;
  full.snd_mss = 1448;
  full.last_data_sent_ms = 150;
  full.last_data_recv_ms = 9000;
  full.last_ack_recv_ms = 1600;
  full.bytes_acked = 7'500'000;
  full.bytes_received = 880;
  full.bytes_sent = 8'300'000;
  full.bytes_retrans = 760'000;
  // The expectations are derived from one another by removing the later counters group by group,
  // so a changed figure in full reaches the older kernels' rows too.
  TcpProgressInfo before_sent = full;  // before the sent and resent counters
  before_sent.bytes_sent.reset();
  before_sent.bytes_retrans.reset();
  TcpProgressInfo old = before_sent;  // before the byte counters
  old.bytes_acked.reset();
  old.bytes_received.reset();
  // bytes_acked and bytes_received stand alone, unlike the sent and resent pair: at 132 bytes the
  // first (ends at 128) is kept and the second (ends at 136) is absent.
  TcpProgressInfo acked_only = old;
  acked_only.bytes_acked = full.bytes_acked;
  TcpProgressInfo timeouts = full;  // from Linux 6.7
  timeouts.total_rto = 5;
  timeouts.total_rto_time_ms = 8700;
  // The last-ACK time ends at 60, the least length that gives any progress figures. The time-out
  // count ends at 242 but its recovery time at 248, so 246 bytes give neither.
  const Case cases[] = {
      {"a 6.7 kernel's tcp_info: the time-outs and their recovery time", 248, timeouts},
      {"a newer kernel's longer tcp_info", 512, timeouts},
      {"cut inside the recovery time: no time-out figures", 246, full},
      {"a 5.x kernel's tcp_info", 232, full},
      {"a 4.19 kernel: ends after bytes_retrans", 216, full},
      {"cut inside bytes_retrans: neither of the two", 212, before_sent},
      {"a 4.1 kernel: ends after bytes_received", 136, before_sent},
      {"cut inside bytes_received: that counter is absent", 132, acked_only},
      {"the original 104-byte tcp_info", 104, old},
      {"ends right after the last-ACK time", 60, old},
      {"cut inside the last-ACK time: no progress figures", 58, std::nullopt},
      {"empty INFO attribute", 0, std::nullopt},
      {"no INFO attribute", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto buf = diag_message(c.info_len);
    const auto row = parse_inet_diag_message(*reinterpret_cast<const nlmsghdr*>(buf.data()));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->progress, c.progress);
  }
  EXPECT_FALSE(parse_tcp_info_progress(nullptr, 232).has_value());
}

}  // namespace
}  // namespace lineest::os
