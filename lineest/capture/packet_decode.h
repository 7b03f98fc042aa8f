// Header decoding of one captured frame: Ethernet with up to two VLAN tags
// (802.1Q, 802.1ad), IPv4 (options skipped, fragments after the first carry no
// transport header) and IPv6 (hop-by-hop, routing, destination-options and
// fragment headers skipped), then TCP, UDP, ICMP or ICMPv6. Lengths come from
// the IP header, not from the captured bytes, so a frame cut at the snap
// length still gives its full payload size. Every read is checked against the
// captured length; a frame that does not decode says why.
#pragma once

#include <array>
#include <cstdint>

namespace lineest {

enum class DecodeResult : std::uint8_t {
  ok,
  truncated,   // the captured bytes end inside a header
  not_ip,      // ARP, LLDP, ... (not an error)
  bad_header,  // a length or version field that cannot be
};

struct DecodedPacket {
  std::uint8_t ip_version = 0;  // 4 or 6
  std::uint8_t protocol = 0;    // 6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6, other
  std::array<std::uint8_t, 16> src{}, dst{};  // IPv4 in the first 4 bytes (network order)
  std::uint32_t ip_total_bytes = 0;   // the IP packet's length from its header
  bool later_fragment = false;        // no transport header in this fragment
  bool transport = false;             // the transport header below was read
  std::uint16_t src_port = 0, dst_port = 0;
  // TCP
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t tcp_flags = 0;  // FIN 1, SYN 2, RST 4, PSH 8, ACK 16
  std::uint16_t window = 0;
  std::uint32_t payload_bytes = 0;  // TCP or UDP payload, from the IP length
  // ICMP
  std::uint8_t icmp_type = 0, icmp_code = 0;
  bool operator==(const DecodedPacket&) const = default;
};

inline constexpr std::uint8_t kTcpFin = 1;
inline constexpr std::uint8_t kTcpSyn = 2;
inline constexpr std::uint8_t kTcpRst = 4;
inline constexpr std::uint8_t kTcpAck = 16;

// Decodes a frame whose link header starts at data (Ethernet).
DecodeResult decode_frame(const std::uint8_t* data, std::uint32_t caplen, DecodedPacket& out);
// Decodes an IP packet without a link header (cooked captures, tunnels).
DecodeResult decode_ip(const std::uint8_t* data, std::uint32_t caplen, DecodedPacket& out);

}  // namespace lineest
