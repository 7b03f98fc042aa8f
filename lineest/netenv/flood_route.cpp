/*
 * Decides whether a flood to a host may be sent, by comparing the route to that host with the IPv4
 * default routes. The guard's allow gathers both through replaceable functions, hands them to the
 * pure verdict function and traces a refusal. A failed lookup or an unreadable table ends in
 * refusal, so permission always rests on a positive match.
 */
#include "lineest/netenv/flood_route.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "lineest/base/flood_host.h"

namespace lineest {

const char* to_string(FloodRoute route) {
  switch (route) {
    case FloodRoute::via_default_gateway: return "via the default gateway";
    case FloodRoute::not_documentation: return "not a documentation address";
    case FloodRoute::no_route: return "no route";
    case FloodRoute::on_link: return "on the local network";
    case FloodRoute::other_gateway: return "through a gateway that is not the default one";
  }
  return "?";
}

FloodRoute flood_route_verdict(const std::string& host, const os::RtnlResult<os::RouteLookup>& lookup,
                               const std::vector<os::RouteEntry>& default_routes) {
  if (!is_documentation_flood_host(host)) return FloodRoute::not_documentation;
  if (!lookup.ok() || lookup.value.type != RTN_UNICAST) return FloodRoute::no_route;
  // A route without a next hop means the host is reached directly on the link.
  if (lookup.value.gateway.empty()) return FloodRoute::on_link;
  for (const os::RouteEntry& r : os::default_routes_of(default_routes, AF_INET)) {
    if (r.gateway == lookup.value.gateway && r.ifindex == lookup.value.ifindex) {
      return FloodRoute::via_default_gateway;
    }
  }
  return FloodRoute::other_gateway;
}

std::string flood_route_refusal_line(const std::string& host, FloodRoute route) {
  return "flood target " + host + " refused: its route does not leave through the default gateway (" +
         to_string(route) + "); no flood is sent to it";
}

FloodTargetGuard::FloodTargetGuard(Trace trace, Lookup lookup, Defaults defaults)
    : trace_(std::move(trace)), lookup_(std::move(lookup)), defaults_(std::move(defaults)) {
  // Calling an empty std::function throws, so the defaults are filled in once here and allow can
  // call both unchecked.
  if (!lookup_) lookup_ = [](const os::IpAddr& dst) { return os::lookup_route(dst); };
  if (!defaults_) defaults_ = [] { return os::dump_routes(AF_INET); };
}

bool FloodTargetGuard::allow(const std::string& host) {
  FloodRoute verdict = FloodRoute::not_documentation;
  if (is_documentation_flood_host(host)) {
    const auto dst = os::IpAddr::parse(host);
    const os::RtnlResult<os::RouteLookup> lookup =
        dst ? lookup_(*dst) : os::RtnlResult<os::RouteLookup>{{}, EINVAL};
    const auto routes = defaults_();
    // An unreadable table becomes an empty list, which no gateway can match.
    verdict = flood_route_verdict(host, lookup, routes.ok() ? routes.value : std::vector<os::RouteEntry>{});
  }
  if (verdict == FloodRoute::via_default_gateway) return true;
  // insert reports true for a new host alone, so repeated refusals stay quiet, even if the reason
  // changes later.
  if (refused_traced_.insert(host).second && trace_) trace_(flood_route_refusal_line(host, verdict));
  return false;
}

}  // namespace lineest
