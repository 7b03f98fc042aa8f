// One TTL-limited UDP probe, answered on its own socket.
//
// Model: a UDP datagram leaves with IP_TTL = ttl towards port 33434 and up; the
// router where the TTL runs out sends ICMP Time-Exceeded quoting the datagram,
// and the kernel queues that error on the sending socket's error queue
// (IP_RECVERR: origin ICMP, type 11, the offender's address, a kernel arrival
// stamp). Only this socket sees it, so probes of other programs or threads never
// count as this probe's answer. The RTT is the kernel arrival stamp less the
// kernel send stamp when both are present, else the monotonic time from just
// before the send to the read of the error.
//
// After an ICMP error, an unconnected socket may fail its next send with the
// pending error (EHOSTUNREACH and friends); the sender absorbs it and resends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace lineest::os {

enum class UdpProbeAnswerKind {
  icmp_error,  // an ICMP error about the datagram arrived (type/code/offender set)
  timeout,     // nothing arrived in time
  cancelled,   // the cancel predicate became true while waiting
  failed,      // no socket, or the send failed (error holds the errno)
};
std::string_view to_string(UdpProbeAnswerKind kind);

struct UdpProbeRequest {
  std::uint32_t destination_be = 0;  // IPv4, network byte order
  std::uint16_t port = 33434;
  int ttl = 1;
  std::size_t payload_bytes = 64;    // zero bytes
  double timeout_s = 1.0;
  // Lets the kernel fragment a datagram above the MTU (no DF), for fragment probes.
  bool allow_fragments = false;
  // Polled while waiting; empty means never cancelled.
  std::function<bool()> cancelled;
};

struct UdpProbeAnswer {
  UdpProbeAnswerKind kind = UdpProbeAnswerKind::failed;
  std::uint8_t icmp_type = 0;      // 11 Time-Exceeded, 3 unreachable ...
  std::uint8_t icmp_code = 0;
  std::uint32_t offender_be = 0;   // the router (or host) that sent the error
  double rtt_ms = 0.0;
  bool kernel_stamped = false;
  int error = 0;
  int resends = 0;                 // sends repeated after an absorbed pending error
};

// Sends one datagram and waits for an ICMP error about it up to the time-out.
[[nodiscard]] UdpProbeAnswer send_udp_ttl_probe(const UdpProbeRequest& request);

}  // namespace lineest::os
