/*
 * Sends single ICMP echoes and TTL-limited UDP probes through the os layer and turns the answers
 * into plain results, with address, payload and size helpers beside them. Addresses stay in
 * network byte order throughout; only the prefix test converts to host order. The search for the
 * first public hop is built on the echo, raising the TTL step by step and confirming a router with
 * a direct echo. The echo sequence and the count of sent requests are atomics shared by the whole
 * process.
 */
#include "lineest/probes/probe_primitives.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "lineest/base/cancel.h"
#include "lineest/os/clock.h"
#include "lineest/os/icmp_probe.h"
#include "lineest/os/proc_net.h"
#include "lineest/os/udp_probe.h"

namespace lineest {

std::atomic<std::uint64_t> echo_requests_sent{0};

namespace {

// Sequence numbers of this process's echo requests (16 bits on the wire).
std::atomic<std::uint16_t> g_echo_sequence{0};

// A payload of exactly this length is sent as zeros (the system ping's default size).
constexpr int kZeroPayloadBytes = 32;
// find_first_public_hop: per-echo time-out, payload and the TTL of a direct echo.
constexpr int kHopEchoTimeoutMs = 800;
constexpr int kHopEchoPayloadBytes = 32;
constexpr int kDirectEchoTtl = 64;
// Rate-limited routers recover in about a second after a probe beyond TTL 2.
constexpr int kFreeTtl = 2;
constexpr double kHopCooldownS = 1.0;
// IPv4 header and UDP header sizes (bytes) for the fragment arithmetic.
constexpr int kIpv4HeaderBytes = 20;
constexpr int kUdpHeaderBytes = 8;
// ICMP types and codes the status words are mapped from.
constexpr std::uint8_t kIcmpDestUnreachable = 3;
constexpr std::uint8_t kIcmpSourceQuench = 4;
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmpParamProblem = 12;

std::uint32_t host_order(std::uint32_t ip_be) { return ntohl(ip_be); }

bool in_prefix(std::uint32_t ip_be, std::uint32_t net_host, int prefix_len) {
  const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
  return (host_order(ip_be) & mask) == (net_host & mask);
}

// Unreachable codes without a case of their own, such as 1 and 13, are reported as host
// unreachable; types without a case become a general failure.
std::uint32_t status_of(std::uint8_t type, std::uint8_t code) {
  switch (type) {
    case kIcmpTimeExceeded: return code == 1 ? kIpTtlExpiredReassembly : kIpTtlExpiredTransit;
    case kIcmpDestUnreachable:
      switch (code) {
        case 0: return kIpDestNetUnreachable;
        case 2: return kIpDestProtUnreachable;
        case 3: return kIpDestPortUnreachable;
        case 4: return kIpPacketTooBig;
        default: return kIpDestHostUnreachable;
      }
    case kIcmpParamProblem: return kIpParamProblem;
    case kIcmpSourceQuench: return kIpSourceQuench;
    default: return kIpGeneralFailure;
  }
}

// A Time-Exceeded counts only with a responder, as the hop search goes on to use that address.
// Other ICMP errors count as no answer and cost an attempt.
bool answered_hop(const IcmpEchoResult& r) {
  return r.ok && (r.status == kIpSuccess || (r.status == kIpTtlExpiredTransit && r.responder != 0));
}

// Blocks the caller for a second when the search went beyond TTL 2, so that routers have recovered
// before the caller's next probe. This holds for the fallback result too.
FirstPublicHop finish_hop(int ttl, std::string address, std::uint32_t ip) {
  if (ttl > kFreeTtl) {
    os::sleep_until_monotonic_ns(os::monotonic_ns() + static_cast<std::int64_t>(kHopCooldownS * 1e9));
  }
  return FirstPublicHop{ttl, std::move(address), ip};
}

}  // namespace

// The first number is 1. After 65535 the counter wraps to 0, so numbers repeat in a long run.
std::uint16_t next_echo_sequence() { return static_cast<std::uint16_t>(g_echo_sequence.fetch_add(1) + 1); }

// A negative length gives an empty payload. Lengths other than 32 are filled with 0, 1, 2 and so
// on, starting again at 0 after 255.
std::vector<std::uint8_t> echo_payload(int length_bytes) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(std::max(length_bytes, 0)), 0);
  if (length_bytes == kZeroPayloadBytes) return payload;
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 256);
  return payload;
}

IcmpEchoResult icmp_echo(const std::string& destination, int ttl, int timeout_ms, int payload_bytes) {
  IcmpEchoResult result;
  const std::uint32_t dest = ipv4_from_text(destination);
  if (dest == 0) return result;
  os::IcmpEchoRequest req;
  req.destination_be = dest;
  req.ttl = ttl;
  req.timeout_ms = timeout_ms;
  req.payload = echo_payload(payload_bytes);
  req.sequence = next_echo_sequence();
  // Counted only when the request really leaves: a socket the system refuses or
  // a TTL it rejects sends nothing.
  req.before_send = [] { echo_requests_sent.fetch_add(1); };
  req.cancelled = [] { return cancel_requested(); };
  const os::IcmpAnswer answer = os::send_icmp_echo(req);
  if (answer.kind == os::IcmpAnswerKind::echo_reply) {
    result.status = kIpSuccess;
  } else if (answer.kind == os::IcmpAnswerKind::icmp_error) {
    result.status = status_of(answer.icmp_type, answer.icmp_code);
  } else {
    return result;
  }
  // Set for ICMP errors as well as for replies: it says that something answered, so callers must
  // look at the status to know whether the destination did.
  result.ok = true;
  result.responder = answer.responder_be;
  // Whole milliseconds, cut off: 0.7 ms becomes 0. The lower bound of zero keeps a negative time
  // from reaching the unsigned cast.
  result.rtt_ms = static_cast<std::uint32_t>(std::max(answer.rtt_ms, 0.0));
  return result;
}

bool read_icmp_time_exceeded(std::uint32_t& count) {
  const auto v = os::read_icmp_in_time_exceeded();
  if (!v) return false;
  count = *v;
  return true;
}

UdpTtlProbeResult udp_ttl_probe(const std::string& destination, int ttl, std::uint16_t port,
                                double timeout_s) {
  UdpTtlProbeResult result;
  const std::uint32_t dest = ipv4_from_text(destination);
  if (dest == 0) return result;
  os::UdpProbeRequest req;
  req.destination_be = dest;
  req.port = port;
  req.ttl = ttl;
  req.payload_bytes = kUdpProbePayloadBytes;
  req.timeout_s = timeout_s;
  req.cancelled = [] { return cancel_requested(); };
  const os::UdpProbeAnswer answer = os::send_udp_ttl_probe(req);
  // Only a Time-Exceeded is an answer; an unreachable from the destination (the TTL
  // reached it) means none will come, so the probe ends unanswered at once.
  if (answer.kind != os::UdpProbeAnswerKind::icmp_error || answer.icmp_type != kIcmpTimeExceeded)
    return result;
  result.ok = true;
  result.rtt_ms = answer.rtt_ms;
  result.responder = answer.offender_be;
  return result;
}

// Tries repeat only while a TTL stays unanswered. The first answer settles that TTL: the target
// itself ends the search, a non-public router moves it on, and a public router is taken only if it
// replies to an echo sent straight to it. That direct echo is sent once, so one lost reply passes
// the router over. If no TTL settles it, the target is returned with max_ttl.
FirstPublicHop find_first_public_hop(const std::string& target, int max_ttl, int tries_per_ttl) {
  const std::uint32_t target_ip = ipv4_from_text(target);
  for (int ttl = 1; ttl <= max_ttl; ++ttl) {
    for (int attempt = 0; attempt < tries_per_ttl; ++attempt) {
      const IcmpEchoResult r = icmp_echo(target, ttl, kHopEchoTimeoutMs, kHopEchoPayloadBytes);
      if (!answered_hop(r)) continue;
      if (r.status == kIpSuccess) return finish_hop(ttl, target, target_ip);
      if (is_non_public_address(r.responder)) break;
      const std::string responder = ipv4_to_text(r.responder);
      const IcmpEchoResult direct =
          icmp_echo(responder, kDirectEchoTtl, kHopEchoTimeoutMs, kHopEchoPayloadBytes);
      if (direct.ok && direct.status == kIpSuccess) return finish_hop(ttl, responder, r.responder);
      break;
    }
  }
  return finish_hop(max_ttl, target, target_ip);
}

bool is_cgnat_address(std::uint32_t ip_be) { return in_prefix(ip_be, 0x64400000u, 10); }

// Covers 10/8, 127/8, 192.168/16, 172.16/12, the carrier NAT block 100.64/10 and link-local
// 169.254/16, in that order.
bool is_non_public_address(std::uint32_t ip_be) {
  return in_prefix(ip_be, 0x0a000000u, 8) || in_prefix(ip_be, 0x7f000000u, 8) ||
         in_prefix(ip_be, 0xc0a80000u, 16) || in_prefix(ip_be, 0xac100000u, 12) ||
         in_prefix(ip_be, 0x64400000u, 10) || in_prefix(ip_be, 0xa9fe0000u, 16);
}

// Only the rest of the cooldown is left to wait: with 1.0 s asked for, 0.3 s gone and a last TTL
// of 3 over a free TTL of 2, it is 0.7 s.
double te_cooldown_s(double elapsed_s, int last_ttl, double cooldown_s, int free_ttl) {
  if (last_ttl > free_ttl) return std::max(cooldown_s - elapsed_s, 0.0);
  return 0.0;
}

// Total IP bytes of a datagram, with one IPv4 header per fragment but a single UDP header. With an
// MTU of 1500 and a payload of 3000, the 3008 UDP bytes need three fragments of up to 1480, giving
// 60 + 3008 = 3068.
int fragmented_udp_ip_bytes(int payload_bytes, int mtu_bytes) {
  // Fragment offsets count in units of 8 bytes, so the room in each fragment is rounded down to a
  // multiple of 8. An MTU too small for that falls back to 1, which avoids dividing by zero.
  int unit = ((mtu_bytes - kIpv4HeaderBytes) / 8) * 8;
  if (unit <= 0) unit = 1;
  const int udp_bytes = payload_bytes + kUdpHeaderBytes;
  const int fragments = std::max(1, (udp_bytes + unit - 1) / unit);
  return kIpv4HeaderBytes * fragments + udp_bytes;
}

std::string ipv4_to_text(std::uint32_t ip_be) {
  in_addr a{};
  a.s_addr = ip_be;
  char buf[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::uint32_t ipv4_from_text(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return a.s_addr;
}

}  // namespace lineest
