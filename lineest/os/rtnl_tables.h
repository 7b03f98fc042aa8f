// The kernel's routing, neighbour and link tables as the rest of the program
// needs them: the default routes, the route the kernel would pick for one
// destination, the neighbour (ARP / NDP) table, a link's hardware address, and a
// way to make the kernel resolve a neighbour that is missing.
//
// Every read opens its own rtnetlink socket on the calling thread, so a thread
// that entered another network namespace reads that namespace's tables. Nothing
// here throws, prints or exits: a read gives its rows or the errno of the failure.
// Each read can record the kernel's reply (NetlinkSocket::record_to format) and
// every parser is a plain function over one message, so recorded dumps replay
// through the same code in tests.
#pragma once

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest::os {

// Address families of the rows and dumps.
inline constexpr int kFamilyAny = AF_UNSPEC;  // dumps: both families
inline constexpr int kFamilyV4 = AF_INET;
inline constexpr int kFamilyV6 = AF_INET6;
// Route type of a row that carries a next hop (RouteEntry::type).
inline constexpr std::uint8_t kRouteUnicast = RTN_UNICAST;
// Neighbour state bits (NeighbourEntry::state).
inline constexpr std::uint16_t kNeighbourIncomplete = NUD_INCOMPLETE;
inline constexpr std::uint16_t kNeighbourReachable = NUD_REACHABLE;
inline constexpr std::uint16_t kNeighbourStaleBit = NUD_STALE;
inline constexpr std::uint16_t kNeighbourDelay = NUD_DELAY;
inline constexpr std::uint16_t kNeighbourProbe = NUD_PROBE;
inline constexpr std::uint16_t kNeighbourPermanent = NUD_PERMANENT;

// An IPv4 or IPv6 address as the kernel gives it (network byte order).
struct IpAddr {
  int family = 0;  // AF_INET, AF_INET6, or 0 for "none"
  std::array<std::uint8_t, 16> bytes{};

  bool empty() const { return family == 0; }
  bool is_v4() const;
  // The IPv4 address in network byte order (as in in_addr.s_addr); 0 for others.
  std::uint32_t v4_be() const;
  bool is_unspecified() const;  // 0.0.0.0 or ::
  // Dotted-decimal or RFC 5952 text; empty for an empty address.
  std::string to_string() const;
  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4_from_be(std::uint32_t addr_be);
  bool operator==(const IpAddr& other) const = default;
};

// One row of the routing table.
struct RouteEntry {
  int family = 0;
  std::uint8_t dst_prefix_len = 0;
  IpAddr dst;       // empty for a default route
  IpAddr gateway;   // empty for an on-link route
  IpAddr pref_src;  // empty when the route names no preferred source
  std::uint32_t ifindex = 0;
  std::uint32_t priority = 0;  // metric; lower wins
  std::uint32_t table = 0;     // RT_TABLE_MAIN for the ordinary table
  std::uint8_t type = 0;       // RTN_UNICAST, RTN_LOCAL, ...
  std::uint8_t protocol = 0;
  std::uint8_t scope = 0;
  bool is_default() const { return dst_prefix_len == 0; }
};

// The route the kernel picks for one destination.
struct RouteLookup {
  IpAddr dst;
  IpAddr gateway;   // empty when the destination is on link
  IpAddr pref_src;  // the source address the kernel would use
  std::uint32_t ifindex = 0;
  std::uint8_t type = 0;  // RTN_UNICAST, RTN_LOCAL (own address), RTN_UNREACHABLE ...
};

// One row of the neighbour table.
struct NeighbourEntry {
  IpAddr addr;
  std::vector<std::uint8_t> mac;  // empty while unresolved or for a failed entry
  std::uint16_t state = 0;        // NUD_* bits
  std::uint32_t ifindex = 0;
  std::uint8_t flags = 0;         // NTF_* bits
  // Reachable, stale, delay, probe, permanent or noarp, with an address.
  bool usable() const;
};

// A read's rows, or the errno that stopped it (0 on success).
template <typename T>
struct RtnlResult {
  T value{};
  int error = 0;
  bool ok() const { return error == 0; }
};

// ---- parsers of one message (used by the reads and by replayed recordings) ----
std::optional<RouteEntry> parse_route_message(const nlmsghdr& msg);
std::optional<NeighbourEntry> parse_neighbour_message(const nlmsghdr& msg);
// The IFLA_ADDRESS of an RTM_NEWLINK message of the given index (0 = any).
std::optional<std::vector<std::uint8_t>> parse_link_mac(const nlmsghdr& msg,
                                                        std::uint32_t ifindex);

// Rows of a recorded dump (record_to format); error EBADMSG for a broken recording.
RtnlResult<std::vector<RouteEntry>> routes_from_recording(std::string_view recording);
RtnlResult<std::vector<NeighbourEntry>> neighbours_from_recording(std::string_view recording);

// Default routes of the main table (unicast, prefix length 0) of the family, the
// lowest metric first; ties keep kernel order.
std::vector<RouteEntry> default_routes_of(const std::vector<RouteEntry>& routes, int family);

// ---- reads of the live tables; `record` (optional) receives the raw replies ----
// Every route of the family (AF_INET, AF_INET6, or AF_UNSPEC for both).
RtnlResult<std::vector<RouteEntry>> dump_routes(int family, std::string* record = nullptr);
// Default routes of the family, the lowest metric first.
RtnlResult<std::vector<RouteEntry>> default_routes(int family, std::string* record = nullptr);
// The route the kernel picks for dst (optionally forced out of oif); error
// ENETUNREACH / EHOSTUNREACH etc. as the kernel answers.
RtnlResult<RouteLookup> lookup_route(const IpAddr& dst, std::uint32_t oif = 0,
                                     std::string* record = nullptr);
// The neighbour table of the family (AF_INET, AF_INET6, AF_UNSPEC), optionally of one link.
RtnlResult<std::vector<NeighbourEntry>> dump_neighbours(int family, std::uint32_t ifindex = 0,
                                                        std::string* record = nullptr);
// The hardware address of a usable neighbour entry for addr (any link when ifindex is
// 0); empty value when there is none (error stays 0).
RtnlResult<std::vector<std::uint8_t>> neighbour_mac(const IpAddr& addr, std::uint32_t ifindex = 0);
// The hardware address of link ifindex; an empty vector when the link has none
// (loopback, tunnels); error ENODEV when there is no such link.
RtnlResult<std::vector<std::uint8_t>> link_mac(std::uint32_t ifindex, std::string* record = nullptr);

// The hardware address of addr, resolving it when the table has no usable entry:
// sends one datagram (provoke_resolution) and reads the table again every few
// milliseconds for up to wait_ms. Empty value when nothing answered in time.
RtnlResult<std::vector<std::uint8_t>> resolve_neighbour_mac(const IpAddr& addr,
                                                            std::uint32_t ifindex, int wait_ms);

// Sends one small UDP datagram to addr (the discard port), so the kernel resolves
// the neighbour; a missing entry then appears after the kernel's ARP / NDP exchange.
// Returns 0 or the errno of the send.
int provoke_resolution(const IpAddr& addr, std::uint32_t ifindex = 0);

}  // namespace lineest::os
