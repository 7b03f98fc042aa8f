// Where a flood to the sink would go. The full-TTL flood is meant to cross the
// measured line and die at the provider, so the sink must be a documentation
// address (lineest/base/flood_host.h) AND the kernel's route to it must leave
// through a default gateway: a home network that itself numbers hosts from a
// documentation range (or a VPN or static route that catches it) would otherwise
// receive the flood. The check is made at the point of use, from the live
// routing table, and a refusal is traced once per target.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lineest/os/rtnl_tables.h"

namespace lineest {

enum class FloodRoute {
  via_default_gateway,  // allowed
  not_documentation,    // not an address in one of the three ranges
  no_route,             // the lookup failed or found no unicast route
  on_link,              // the sink would be a neighbour on the LAN
  other_gateway,        // a next hop that no default route uses
};
const char* to_string(FloodRoute route);

// The verdict from a route lookup for the sink and the IPv4 default routes.
FloodRoute flood_route_verdict(const std::string& host, const os::RtnlResult<os::RouteLookup>& lookup,
                               const std::vector<os::RouteEntry>& default_routes);

// The trace sentence of a refusal.
std::string flood_route_refusal_line(const std::string& host, FloodRoute route);

// The check against the live routing table, with each target's refusal traced once.
class FloodTargetGuard {
 public:
  using Trace = std::function<void(const std::string&)>;
  using Lookup = std::function<os::RtnlResult<os::RouteLookup>(const os::IpAddr&)>;
  using Defaults = std::function<os::RtnlResult<std::vector<os::RouteEntry>>()>;
  // Empty lookup and defaults read the kernel's tables.
  explicit FloodTargetGuard(Trace trace, Lookup lookup = {}, Defaults defaults = {});
  // True when a flood to host may be sent now.
  bool allow(const std::string& host);

 private:
  Trace trace_;
  Lookup lookup_;
  Defaults defaults_;
  std::set<std::string> refused_traced_;
};

}  // namespace lineest
