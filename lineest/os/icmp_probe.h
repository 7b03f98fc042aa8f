// One ICMP echo request with a chosen TTL, answered on its own socket.
//
// Model: the request leaves through an unprivileged ICMP datagram socket
// (SOCK_DGRAM/IPPROTO_ICMP, allowed by net.ipv4.ping_group_range); the kernel
// hands that socket only the echo replies and ICMP errors of its own requests
// (matched by the socket's echo id), so two probes never take each other's
// answers. When the datagram socket is refused, a raw ICMP socket (needs
// CAP_NET_RAW) is used and the answers are matched by id and sequence here.
// When neither opens, the outcome is `failed` with the errno.
//
// Time: the RTT comes from kernel software time stamps (send and arrival) when
// both are present, else from the monotonic clock around the send and receive.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace lineest::os {

enum class IcmpSocketKind { none, datagram, raw };
std::string_view to_string(IcmpSocketKind kind);

// Which socket kinds may be tried (tests force one path).
enum class IcmpSocketPolicy { datagram_then_raw, datagram_only, raw_only };

enum class IcmpAnswerKind {
  echo_reply,  // the destination answered
  icmp_error,  // a router or the destination sent an ICMP error (type/code set)
  timeout,     // nothing of ours arrived in time
  failed,      // no socket, or the send failed (error holds the errno)
};
std::string_view to_string(IcmpAnswerKind kind);

struct IcmpEchoRequest {
  std::uint32_t destination_be = 0;  // IPv4, network byte order
  int ttl = 64;
  int timeout_ms = 1000;
  std::vector<std::uint8_t> payload;
  std::uint16_t sequence = 1;
  IcmpSocketPolicy policy = IcmpSocketPolicy::datagram_then_raw;
  // Called once just before the request is handed to the kernel (the socket is
  // open and set up); not called when no request leaves. Empty: nothing.
  std::function<void()> before_send;
  // Asked between waits for the reply (at most 50 ms apart): true ends the
  // wait at once, reported as a time-out. Empty: the whole time-out is waited.
  std::function<bool()> cancelled;
};

struct IcmpAnswer {
  IcmpAnswerKind kind = IcmpAnswerKind::failed;
  std::uint8_t icmp_type = 0;         // 0 for a reply; 11 Time-Exceeded, 3 unreachable ...
  std::uint8_t icmp_code = 0;
  std::uint32_t responder_be = 0;     // who answered (the offender of an error)
  double rtt_ms = 0.0;
  bool kernel_stamped = false;        // rtt_ms from kernel send and arrival stamps
  // When the request left, from the kernel's send stamp, on the monotonic
  // clock (monotonic_ns); 0 without a stamp. The sending thread may be
  // preempted between its own clock read and the send on a busy host.
  std::int64_t sent_mono_ns = 0;
  IcmpSocketKind socket_kind = IcmpSocketKind::none;
  int error = 0;                      // errno of a failure
};

// Sends one echo request and waits for its answer up to the time-out. Never throws.
[[nodiscard]] IcmpAnswer send_icmp_echo(const IcmpEchoRequest& request);

// The Internet checksum of a buffer (RFC 1071), as the raw path puts it in the header.
[[nodiscard]] std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t len);

}  // namespace lineest::os
