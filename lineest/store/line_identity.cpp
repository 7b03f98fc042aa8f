/*
 * Derives the keys of a line from the IPv4 default route: the interface's hardware address becomes
 * nic, the gateway's becomes line. The overloads that take a LineTables hold the logic; the others
 * run it on the live system tables. Without a default route the result is a default LineIdentity.
 */
#include "lineest/store/line_identity.h"

#include <sys/socket.h>

#include <cstdio>

namespace lineest {
namespace {

constexpr std::size_t kMaxMacBytes = 8;          // the longest address the keys carry
constexpr int kNeighbourResolveWaitMs = 1000;    // as long as an ARP request is worth waiting

// The gateway and interface of a default route (ifindex 0: the route's).
LineIdentity route_part(const os::RouteEntry& route, std::uint32_t ifindex) {
  LineIdentity id;
  id.ifindex = ifindex != 0 ? ifindex : route.ifindex;
  const os::IpAddr next_hop = route.gateway.is_v4() ? route.gateway : os::IpAddr::v4_from_be(0);
  id.gateway_ip = next_hop.to_string();
  return id;
}

}  // namespace

std::string format_mac(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0 || bytes == nullptr) return "_";
  if (count > kMaxMacBytes) count = kMaxMacBytes;
  std::string out;
  // Room for ":ff" and the terminator; the bytes 0a 1b come out as "0a:1b".
  char buf[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", bytes[i]);
    out += buf;
  }
  return out;
}

std::string format_mac(const std::vector<std::uint8_t>& bytes) {
  return format_mac(bytes.data(), bytes.size());
}

std::optional<os::RouteEntry> LiveLineTables::default_route_v4() {
  const auto routes = os::default_routes(AF_INET);
  if (!routes.ok() || routes.value.empty()) return std::nullopt;
  return routes.value.front();
}

std::vector<std::uint8_t> LiveLineTables::link_mac(std::uint32_t ifindex) {
  return os::link_mac(ifindex).value;
}

std::vector<std::uint8_t> LiveLineTables::neighbour_mac(const os::IpAddr& gateway,
                                                        std::uint32_t ifindex) {
  // A link without hardware addresses (tunnels, point-to-point) has no ARP.
  if (link_mac(ifindex).empty()) return {};
  // Without may_send_ only a lookup is made; with it the call may wait up to 1000 ms for the
  // gateway to answer.
  if (!may_send_) return os::neighbour_mac(gateway, ifindex).value;
  return os::resolve_neighbour_mac(gateway, ifindex, kNeighbourResolveWaitMs).value;
}

LineIdentity identify_line(std::uint32_t ifindex, bool may_send) {
  LiveLineTables tables(may_send);
  return identify_line(ifindex, tables);
}

LineIdentity identify_route(std::uint32_t ifindex) {
  // identify_route reads nothing but the route, so it needs no permission to send.
  LiveLineTables tables(false);
  return identify_route(ifindex, tables);
}

LineIdentity identify_route(std::uint32_t ifindex, LineTables& tables) {
  const auto route = tables.default_route_v4();
  return route ? route_part(*route, ifindex) : LineIdentity{};
}

LineIdentity identify_line(std::uint32_t ifindex, LineTables& tables) {
  const auto route = tables.default_route_v4();
  if (!route) return LineIdentity{};
  LineIdentity id = route_part(*route, ifindex);
  const os::IpAddr next_hop =
      route->gateway.is_v4() ? route->gateway : os::IpAddr::v4_from_be(0);
  id.nic = format_mac(tables.link_mac(id.ifindex));
  // nic is already set here, while line keeps its default because there is no gateway to name it
  // after.
  if (next_hop.is_unspecified()) return id;
  // The gateway is looked up on the route's own interface, even when the caller chose another:
  // with ifindex 7 and a route on 2, nic comes from 7 and the gateway's address from 2.
  const auto gw_mac = tables.neighbour_mac(next_hop, route->ifindex);
  if (!gw_mac.empty()) {
    id.line = format_mac(gw_mac);
    return id;
  }
  id.line = id.gateway_ip.empty() ? "_" : id.gateway_ip;
  return id;
}

}  // namespace lineest
