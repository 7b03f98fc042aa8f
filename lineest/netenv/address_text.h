// Address texts, the remote-peer record and the route classifier's answer.
//
// Every part of the network environment compares addresses as text, so one
// address must print the same everywhere:
// - plain text: what inet_ntop prints (dotted IPv4; lower-case IPv6 with the
//   longest zero run compressed; a mapped address as "::ffff:a.b.c.d");
// - normalised text (`normalize_address_text`): trimmed, unbracketed, lower
//   case, a mapped IPv6 text reduced to its dotted IPv4 part;
// - canonical text (`canonical_address_text`): anything that parses re-printed
//   in plain form, a zone suffix ("%12") kept.
// All functions are pure: no state, no logging, safe on any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lineest {

// A remote peer as the classifiers see it.
struct RemoteAddr {
  bool loopback = false;     // 127.0.0.0/8 or ::1
  bool unspecified = false;  // 0.0.0.0 or ::
  bool link_local = false;   // 169.254.0.0/16 or fe80::/10
  bool gateway = false;      // one of the seat's current default gateways (set by callers)
  std::string addr;          // plain text
};

// The route classifier's answer for a peer; stored and compared as integers.
enum class RouteAnswer : int {
  on_link = 0,           // best route has no next hop: the peer is on an attached link
  via_gateway = 1,       // next hop is a default gateway: reached through the measured line
  via_other_router = 2,  // next hop is another local router: a LAN segment behind it
  unknown = 3,           // no answer
};
std::string_view to_string(RouteAnswer answer);
// true for on_link and via_other_router.
[[nodiscard]] bool is_lan_answer(RouteAnswer answer);

// The class of a connection or flow.
enum class FlowClass : int { excluded = 0, lan = 1, wan = 2 };
std::string_view to_string(FlowClass cls);

// IPv4 or IPv6 socket address (the platform's counterpart of SOCKADDR_INET).
union SockaddrInet {
  sockaddr_in v4;
  sockaddr_in6 v6;
  sa_family_t family;
};

using AddressCanonicaliser = std::function<std::string(const std::string&)>;

[[nodiscard]] std::string normalize_address_text(std::string_view text);
[[nodiscard]] std::string canonical_address_text(const std::string& text);
[[nodiscard]] std::string canonicalize_address(const AddressCanonicaliser& canon, const std::string& text);
[[nodiscard]] bool is_address_text(std::string_view text);
[[nodiscard]] std::string sockaddr_text(const sockaddr* addr);
[[nodiscard]] std::string sockaddr_inet_text(const SockaddrInet& addr);
[[nodiscard]] std::string ipv4_text(std::uint32_t ip_be);
[[nodiscard]] std::string mapped_ipv4_text(const std::array<std::uint8_t, 16>& ip6);
[[nodiscard]] std::string ipv6_text(const std::array<std::uint8_t, 16>& ip6);
[[nodiscard]] bool parse_sockaddr_inet(const std::string& text, SockaddrInet& out);
[[nodiscard]] bool is_v4_mapped(const std::array<std::uint8_t, 16>& ip6, std::uint32_t* ip4_be = nullptr);
[[nodiscard]] RemoteAddr remote_addr_v4(std::uint32_t ip_be);
// For a 16-byte address that is not IPv4-mapped (mapped ones go through remote_addr_v4).
[[nodiscard]] RemoteAddr remote_addr_v6(const std::array<std::uint8_t, 16>& ip6);

using LanPeerPredicate = std::function<bool(const RemoteAddr&)>;
[[nodiscard]] FlowClass classify_peer(std::uint32_t owner_pid, std::uint32_t own_pid,
                                      const RemoteAddr& remote, const LanPeerPredicate& is_lan_peer);

}  // namespace lineest
