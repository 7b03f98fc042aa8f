// The flood sink's route check: only a documentation address whose route leaves
// through a default gateway may be flooded, and a refusal is traced once.
#include "lineest/netenv/flood_route.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace lineest {
namespace {

os::IpAddr ip(const char* text) { return os::IpAddr::parse(text).value(); }

// The gateway and the link index both matter, because a lookup must match the two together to
// count as leaving through this default route.
os::RouteEntry default_via(const char* gw, std::uint32_t ifindex) {
  os::RouteEntry r;
  r.family = AF_INET;
  r.gateway = ip(gw);
  r.ifindex = ifindex;
  r.table = RT_TABLE_MAIN;
  r.type = RTN_UNICAST;
  return r;
}

// Builds the answer a route lookup would give. An empty gateway string leaves the gateway unset,
// which is how a directly connected destination looks, and a non-zero error marks a failed lookup.
os::RtnlResult<os::RouteLookup> route(const char* gw, std::uint32_t ifindex, int error = 0,
                                      std::uint8_t type = RTN_UNICAST) {
  os::RtnlResult<os::RouteLookup> r;
  if (gw[0] != '\0') r.value.gateway = ip(gw);
  r.value.ifindex = ifindex;
  r.value.type = type;
  r.error = error;
  return r;
}

TEST(FloodRoute, Verdicts) {
  // The lab's client: default via the router 198.18.1.1 on link 2; the sink 192.0.2.1
  // routes through it.
  const std::vector<os::RouteEntry> defaults{default_via("198.18.1.1", 2)};
  struct Case {
    const char* name;
    const char* host;
    os::RtnlResult<os::RouteLookup> lookup;
    FloodRoute want;
  };
  // The last row pairs a private address with the same lookup that passes in the first row, so the
  // address alone is enough to refuse it. The blackhole row has no error, so the route type has to
  // be checked as well.
  const Case cases[] = {
      {"through the default gateway (the lab's sink)", "192.0.2.1", route("198.18.1.1", 2),
       FloodRoute::via_default_gateway},
      {"a home LAN numbered from a documentation range", "192.0.2.1", route("", 2), FloodRoute::on_link},
      {"a static route or VPN catching the range", "203.0.113.5", route("10.8.0.1", 5), FloodRoute::other_gateway},
      {"same gateway, another link", "192.0.2.1", route("198.18.1.1", 3), FloodRoute::other_gateway},
      {"no route", "192.0.2.1", route("", 0, ENETUNREACH), FloodRoute::no_route},
      {"blackhole", "192.0.2.1", route("", 0, 0, RTN_BLACKHOLE), FloodRoute::no_route},
      {"not a documentation address", "10.0.0.1", route("198.18.1.1", 2), FloodRoute::not_documentation},
  };
  for (const Case& c : cases) EXPECT_EQ(flood_route_verdict(c.host, c.lookup, defaults), c.want) << c.name;
  // The lookup is the one accepted above. Without a default route to compare with, its gateway is
  // just some other gateway.
  EXPECT_EQ(flood_route_verdict("192.0.2.1", route("198.18.1.1", 2), {}), FloodRoute::other_gateway)
      << "no default route at all";
}

// The guard gets its trace sink, route lookup and default-route list as functions, so no real
// routing table is read.
TEST(FloodRoute, GuardTracesEachRefusedTargetOnce) {
  std::vector<std::string> trace;
  int lookups = 0;
  FloodTargetGuard guard([&](const std::string& l) { trace.push_back(l); },
                         [&](const os::IpAddr&) {
                           ++lookups;
                           return route("", 2);  // on link
                         },
                         [] {
                           return os::RtnlResult<std::vector<os::RouteEntry>>{{default_via("198.18.1.1", 2)}, 0};
                         });
  // Only the trace is limited to once per target, not the check: the repeated call looks the route
  // up again, which makes two lookups for the first address and none for the third call. A later
  // change of route can therefore still alter the answer.
  EXPECT_FALSE(guard.allow("192.0.2.1"));
  EXPECT_FALSE(guard.allow("192.0.2.1"));
  EXPECT_FALSE(guard.allow("8.8.8.8"));
  EXPECT_EQ(lookups, 2);  // no lookup for an address that is refused anyway
  // An ASSERT, because the next check indexes the vector. The two entries are one for each refused
  // address.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0],
            "flood target 192.0.2.1 refused: its route does not leave through the default gateway (on the local "
            "network); no flood is sent to it");
}

}  // namespace
}  // namespace lineest
