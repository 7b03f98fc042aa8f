// Probe sockets against loopback only: nothing here leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lineest/os/clock.h"
#include "lineest/os/icmp_probe.h"
#include "lineest/os/udp_probe.h"

namespace lineest::os {
namespace {

std::uint32_t loopback_be() { return htonl(INADDR_LOOPBACK); }

// A UDP port on loopback that nobody listens on (bound then released).
std::uint16_t closed_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback_be();
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(InternetChecksum, MatchesKnownHeader) {
  // Echo request, id 0x1234, seq 1, no payload: ~(0x0800 + 0x1234 + 0x0001).
  const std::uint8_t h[8] = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01};
  EXPECT_EQ(ntohs(internet_checksum(h, sizeof h)), 0xffff - (0x0800 + 0x1234 + 0x0001));
  const std::uint8_t odd[3] = {0xff, 0xff, 0x01};
  EXPECT_EQ(ntohs(internet_checksum(odd, sizeof odd)), static_cast<std::uint16_t>(~0x0100 & 0xffff));
}

TEST(UdpProbeSocket, PortUnreachableArrivesOnTheSocketWithOffender) {
  UdpProbeRequest req;
  req.destination_be = loopback_be();
  req.port = closed_udp_port();
  req.ttl = 1;
  req.timeout_s = 1.0;
  const UdpProbeAnswer a = send_udp_ttl_probe(req);
  ASSERT_EQ(a.kind, UdpProbeAnswerKind::icmp_error) << to_string(a.kind) << " errno " << a.error;
  EXPECT_EQ(a.icmp_type, 3);
  EXPECT_EQ(a.icmp_code, 3);
  EXPECT_EQ(a.offender_be, loopback_be());
  EXPECT_GE(a.rtt_ms, 0.0);
  EXPECT_LT(a.rtt_ms, 1000.0);
}

TEST(UdpProbeSocket, OutcomesWithoutAnAnswer) {
  UdpProbeRequest req;
  req.destination_be = 0;
  EXPECT_EQ(send_udp_ttl_probe(req).kind, UdpProbeAnswerKind::failed);

  // A listener swallows the datagram: no ICMP, the probe times out.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback_be();
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  req.destination_be = loopback_be();
  req.port = ntohs(a.sin_port);
  req.timeout_s = 0.05;
  EXPECT_EQ(send_udp_ttl_probe(req).kind, UdpProbeAnswerKind::timeout);
  req.timeout_s = 5.0;
  req.cancelled = [] { return true; };
  EXPECT_EQ(send_udp_ttl_probe(req).kind, UdpProbeAnswerKind::cancelled);
  ::close(fd);
}

TEST(IcmpProbeSocket, EchoToLoopbackOnEachSocketKind) {
  for (const auto policy : {IcmpSocketPolicy::datagram_only, IcmpSocketPolicy::raw_only}) {
    IcmpEchoRequest req;
    req.destination_be = loopback_be();
    req.ttl = 1;
    req.timeout_ms = 1000;
    req.payload.assign(40, 0xab);
    req.sequence = 7;
    req.policy = policy;
    const std::int64_t before = monotonic_ns();
    const IcmpAnswer a = send_icmp_echo(req);
    const std::int64_t after = monotonic_ns();
    if (a.kind == IcmpAnswerKind::failed && (a.error == EACCES || a.error == EPERM)) {
      std::printf("socket kind of policy %d refused here (errno %d); skipped\n",
                  static_cast<int>(policy), a.error);
      continue;
    }
    ASSERT_EQ(a.kind, IcmpAnswerKind::echo_reply) << to_string(a.kind) << " errno " << a.error;
    EXPECT_EQ(a.responder_be, loopback_be());
    EXPECT_EQ(a.socket_kind,
              policy == IcmpSocketPolicy::raw_only ? IcmpSocketKind::raw : IcmpSocketKind::datagram);
    EXPECT_LT(a.rtt_ms, 1000.0);
    // The kernel's send stamp, moved to the monotonic clock, falls inside the call.
    if (a.kernel_stamped) {
      EXPECT_GE(a.sent_mono_ns, before);
      EXPECT_LE(a.sent_mono_ns, after);
    }
  }
}

// A stop request must not wait out an echo's time-out: the wait asks whether
// it was cancelled before each slice of it, so even loopback's reply is not
// waited for once the answer is yes, and a wait that is never cancelled ends
// with the reply.
TEST(IcmpProbeSocket, ACancelledWaitEndsAtOnce) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    IcmpEchoRequest req;
    req.destination_be = loopback_be();
    req.timeout_ms = 5000;
    int asked = 0;
    req.cancelled = [&] {
      ++asked;
      return cancel;
    };
    const IcmpAnswer a = send_icmp_echo(req);
    if (a.kind == IcmpAnswerKind::failed && (a.error == EACCES || a.error == EPERM))
      GTEST_SKIP() << "no ICMP socket kind may be opened here (errno " << a.error << ")";
    EXPECT_EQ(a.kind, cancel ? IcmpAnswerKind::timeout : IcmpAnswerKind::echo_reply) << to_string(a.kind);
    EXPECT_GE(asked, 1);
  }
}

TEST(IcmpProbeSocket, ZeroDestinationSendsNothing) {
  IcmpEchoRequest req;
  int sends = 0;
  req.before_send = [&] { ++sends; };
  EXPECT_EQ(send_icmp_echo(req).kind, IcmpAnswerKind::failed);
  EXPECT_EQ(sends, 0);
}

TEST(IcmpProbeSocket, BeforeSendRunsOnceForARequestThatLeavesOnly) {
  IcmpEchoRequest req;
  req.destination_be = loopback_be();
  req.timeout_ms = 1000;
  int sends = 0;
  req.before_send = [&] { ++sends; };
  req.ttl = 0;  // refused by the kernel when the socket is set up
  EXPECT_EQ(send_icmp_echo(req).kind, IcmpAnswerKind::failed);
  EXPECT_EQ(sends, 0);
  req.ttl = 64;
  const IcmpAnswer a = send_icmp_echo(req);
  if (a.kind == IcmpAnswerKind::failed && (a.error == EACCES || a.error == EPERM))
    GTEST_SKIP() << "no ICMP socket kind may be opened here (errno " << a.error << ")";
  EXPECT_EQ(a.kind, IcmpAnswerKind::echo_reply) << to_string(a.kind);
  EXPECT_EQ(sends, 1);
}

}  // namespace
}  // namespace lineest::os
