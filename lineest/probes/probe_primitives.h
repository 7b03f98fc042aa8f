// The smallest measuring acts: one ICMP echo with a chosen TTL, one TTL-limited
// UDP probe, the search for the first public hop, and small address and size
// helpers. IPv4 only. Stateless but for the process-wide count of echo requests.
//
// Answers are taken from each probe's own socket (the kernel's per-socket error
// queue: ICMP origin, type, offender, arrival stamp), never from the host-wide
// Time-Exceeded counter, so a traceroute or flood elsewhere on the host cannot be
// mistaken for a probe's answer. The counter itself stays readable
// (`read_icmp_time_exceeded`) for the diagnostics that report it.
//
// Nothing here logs or throws: a failure is the `ok` false of the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace lineest {

// IP status words of an echo answer (the values the rest of the estimator compares).
constexpr std::uint32_t kIpSuccess = 0;                  // echo reply from the destination
constexpr std::uint32_t kIpDestNetUnreachable = 11002;
constexpr std::uint32_t kIpDestHostUnreachable = 11003;
constexpr std::uint32_t kIpDestProtUnreachable = 11004;
constexpr std::uint32_t kIpDestPortUnreachable = 11005;
constexpr std::uint32_t kIpPacketTooBig = 11009;
constexpr std::uint32_t kIpTtlExpiredTransit = 11013;    // Time-Exceeded in transit
constexpr std::uint32_t kIpTtlExpiredReassembly = 11014;
constexpr std::uint32_t kIpParamProblem = 11015;
constexpr std::uint32_t kIpSourceQuench = 11016;
constexpr std::uint32_t kIpGeneralFailure = 11050;

// First destination port of TTL-limited UDP probes (the traceroute range).
constexpr std::uint16_t kUdpProbeBasePort = 33434;
// Each TTL-limited UDP probe carries this many zero bytes.
constexpr std::size_t kUdpProbePayloadBytes = 64;
// A probe's frame on an Ethernet interface over IPv4, and the Time-Exceeded
// frame that answers it (the router quotes the whole probe): what one probe
// adds to the interface counters.
constexpr double kUdpProbeFrameBytes = 14 + 20 + 8 + kUdpProbePayloadBytes;
constexpr double kUdpProbeAnswerFrameBytes = 14 + 20 + 8 + 20 + 8 + kUdpProbePayloadBytes;

struct IcmpEchoResult {
  std::uint32_t status = 0;     // kIpSuccess, kIpTtlExpiredTransit or another IP status
  std::uint32_t rtt_ms = 0;     // whole milliseconds
  std::uint32_t responder = 0;  // IPv4, network byte order
  bool ok = false;              // an answer of some kind arrived
};

struct UdpTtlProbeResult {
  double rtt_ms = 0.0;          // from just before the send to the Time-Exceeded
  bool ok = false;              // a Time-Exceeded about this datagram arrived
  std::uint32_t responder = 0;  // the router that sent it (network byte order)
};

struct FirstPublicHop {
  int ttl = 0;
  std::string address;          // dotted IPv4
  std::uint32_t ip = 0;         // network byte order; 0 when the text did not parse
};

// Echo requests this process has sent (every echo sender adds one just before
// its request leaves, never for a request that was not sent).
extern std::atomic<std::uint64_t> echo_requests_sent;

// The sequence number of this process's next echo request.
[[nodiscard]] std::uint16_t next_echo_sequence();

// The echo payload of a length: byte i is i modulo 256; exactly 32 bytes are zeros.
[[nodiscard]] std::vector<std::uint8_t> echo_payload(int length_bytes);

// One ICMP echo with the TTL; an unparsable or 0.0.0.0 destination sends nothing.
[[nodiscard]] IcmpEchoResult icmp_echo(const std::string& destination, int ttl, int timeout_ms,
                                       int payload_bytes);

// Icmp InTimeExcds of the calling thread's network namespace.
[[nodiscard]] bool read_icmp_time_exceeded(std::uint32_t& count);

// One TTL-limited UDP datagram of 64 zero bytes to destination:port, answered by a
// Time-Exceeded on its own socket. Polls the process-wide cancel flag
// (`cancel_requested`) while waiting.
[[nodiscard]] UdpTtlProbeResult udp_ttl_probe(const std::string& destination, int ttl,
                                              std::uint16_t port, double timeout_s);

// Walks TTL 1..max_ttl with echoes and returns the first public hop that answers
// a direct echo (or the target itself); the target at max_ttl when none does.
[[nodiscard]] FirstPublicHop find_first_public_hop(const std::string& target, int max_ttl,
                                                   int tries_per_ttl);

[[nodiscard]] bool is_cgnat_address(std::uint32_t ip_be);
[[nodiscard]] bool is_non_public_address(std::uint32_t ip_be);

// Remaining cool-down after probing beyond free_ttl.
[[nodiscard]] double te_cooldown_s(double elapsed_s, int last_ttl, double cooldown_s, int free_ttl);

// IP bytes on the wire of one UDP datagram of the payload at the MTU (fragments included).
[[nodiscard]] int fragmented_udp_ip_bytes(int payload_bytes, int mtu_bytes);

[[nodiscard]] std::string ipv4_to_text(std::uint32_t ip_be);
[[nodiscard]] std::uint32_t ipv4_from_text(const std::string& text);

}  // namespace lineest
