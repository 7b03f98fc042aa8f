// Route, neighbour and link reads: recorded dumps of two namespaces
// (tests/fixtures/netlink/make_fixtures.sh) replayed through the parsers, plus a
// few live reads of this process's own loopback that check the requests pass the
// kernel's strict checks.
#include "lineest/os/rtnl_tables.h"

#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/netlink/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

TEST(RtnlTables, RouteDumpGivesDefaultRoutesByMetric) {
  const std::string rec = fixture("routes.bin");
  ASSERT_FALSE(rec.empty());
  const auto all = routes_from_recording(rec);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.size(), 19u);

  const auto v4 = default_routes_of(all.value, AF_INET);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].gateway.to_string(), "198.18.7.1");
  EXPECT_EQ(v4[0].ifindex, 2u);
  EXPECT_EQ(v4[0].priority, 100u);
  EXPECT_EQ(v4[1].gateway.to_string(), "198.18.8.1");
  EXPECT_EQ(v4[1].priority, 600u);

  const auto v6 = default_routes_of(all.value, AF_INET6);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].gateway.to_string(), "2001:db8:7::1");
  EXPECT_EQ(v6[0].ifindex, 2u);

  // The connected route names its preferred source; local-table routes are not defaults.
  bool saw_connected = false;
  for (const auto& r : all.value) {
    if (r.dst.to_string() == "198.18.7.0" && r.dst_prefix_len == 24) {
      saw_connected = true;
      EXPECT_EQ(r.pref_src.to_string(), "198.18.7.2");
      EXPECT_TRUE(r.gateway.empty());
    }
  }
  EXPECT_TRUE(saw_connected);
}

TEST(RtnlTables, NamespaceWithoutDefaultRoute) {
  const auto all = routes_from_recording(fixture("noroute_routes.bin"));
  ASSERT_TRUE(all.ok());
  EXPECT_FALSE(all.value.empty());  // loopback's local routes only
  EXPECT_TRUE(default_routes_of(all.value, AF_INET).empty());
  EXPECT_TRUE(default_routes_of(all.value, AF_INET6).empty());
  const auto neigh = neighbours_from_recording(fixture("noroute_neighbours.bin"));
  ASSERT_TRUE(neigh.ok());
  EXPECT_TRUE(neigh.value.empty());
}

TEST(RtnlTables, NeighbourDumpKeepsResolvedAndIncompleteEntries) {
  const auto n = neighbours_from_recording(fixture("neighbours.bin"));
  ASSERT_TRUE(n.ok());
  const NeighbourEntry* gw = nullptr;
  const NeighbourEntry* silent = nullptr;
  for (const auto& e : n.value) {
    if (e.addr == ip("198.18.7.1")) gw = &e;
    if (e.addr == ip("198.18.7.99")) silent = &e;
  }
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->mac, (std::vector<std::uint8_t>{0x02, 0, 0, 0, 0x07, 0x01}));
  EXPECT_EQ(gw->ifindex, 2u);
  EXPECT_TRUE(gw->usable());
  ASSERT_NE(silent, nullptr);  // nobody answered: no address, not usable
  EXPECT_TRUE(silent->mac.empty());
  EXPECT_FALSE(silent->usable());
}

TEST(RtnlTables, LookupAndLinkReplies) {
  // The lookup reply is a single RTM_NEWROUTE naming the gateway and source.
  std::optional<RouteEntry> answer;
  ASSERT_EQ(replay_messages(fixture("lookup.bin"),
                            [&](const nlmsghdr& m) {
                              answer = parse_route_message(m);
                              return !answer;
                            }),
            0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->gateway.to_string(), "198.18.7.1");
  EXPECT_EQ(answer->pref_src.to_string(), "198.18.7.2");
  EXPECT_EQ(answer->ifindex, 2u);

  // Without a route the kernel answers with an error: ENETUNREACH.
  EXPECT_EQ(replay_messages(fixture("noroute_lookup.bin"), [](const nlmsghdr&) { return true; }),
            ENETUNREACH);

  std::optional<std::vector<std::uint8_t>> mac;
  replay_messages(fixture("link.bin"), [&](const nlmsghdr& m) {
    mac = parse_link_mac(m, 2);
    return !mac;
  });
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, (std::vector<std::uint8_t>{0x02, 0, 0, 0, 0x07, 0x02}));
  // A reply about another link is not taken.
  bool other = false;
  replay_messages(fixture("link.bin"), [&](const nlmsghdr& m) {
    other = parse_link_mac(m, 3).has_value();
    return true;
  });
  EXPECT_FALSE(other);
}

TEST(RtnlTables, BrokenRecordingsAreRefused) {
  std::string rec = fixture("routes.bin");
  ASSERT_GT(rec.size(), 100u);
  // Cut inside a message: the walker sees a length beyond the data.
  const auto cut = routes_from_recording(std::string_view(rec).substr(0, rec.size() - 40));
  EXPECT_EQ(cut.error, EBADMSG);

  // A gateway attribute of the wrong length is ignored rather than read past.
  NetlinkRequest req(RTM_NEWROUTE, 0);
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_type = RTN_UNICAST;
  rt.rtm_table = RT_TABLE_MAIN;
  req.add_struct(rt);
  const unsigned char three[3] = {10, 0, 0};
  req.add_attr(RTA_GATEWAY, three, sizeof three);
  req.add_attr_value<std::uint32_t>(RTA_OIF, 7);
  const auto r = parse_route_message(*req.header());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->gateway.empty());
  EXPECT_EQ(r->ifindex, 7u);
  EXPECT_TRUE(r->is_default());

  // A message too short for its fixed header gives nothing.
  NetlinkRequest bare(RTM_NEWNEIGH, 0);
  EXPECT_FALSE(parse_neighbour_message(*bare.header()));
}

TEST(RtnlTables, AddressText) {
  struct Row {
    const char* text;
    bool valid;
    const char* back;
  } rows[] = {
      {"192.168.1.1", true, "192.168.1.1"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"2001:db8:0:0::1", true, "2001:db8::1"},
      {"192.168.1", false, ""},
      {"", false, ""},
      {"fe80::1%eth0", false, ""},  // scoped text is not an address
  };
  for (const Row& row : rows) {
    const auto a = IpAddr::parse(row.text);
    EXPECT_EQ(a.has_value(), row.valid) << row.text;
    if (a) {
      EXPECT_EQ(a->to_string(), row.back) << row.text;
    }
  }
  EXPECT_TRUE(ip("0.0.0.0").is_unspecified());
  EXPECT_EQ(IpAddr::v4_from_be(ip("10.1.2.3").v4_be()), ip("10.1.2.3"));
  EXPECT_EQ(IpAddr{}.to_string(), "");
}

// Live reads touch only loopback: the kernel accepts our requests as built.
TEST(RtnlTables, LiveLoopbackReads) {
  const auto lo = lookup_route(ip("127.0.0.1"));
  ASSERT_TRUE(lo.ok()) << std::strerror(lo.error);
  EXPECT_EQ(lo.value.type, RTN_LOCAL);
  EXPECT_EQ(lo.value.ifindex, 1u);

  EXPECT_TRUE(dump_routes(AF_UNSPEC).ok());
  EXPECT_TRUE(dump_neighbours(AF_INET).ok());
  const auto mac = link_mac(1);
  EXPECT_TRUE(mac.ok()) << std::strerror(mac.error);
  EXPECT_EQ(link_mac(0x7ffffff0u).error, ENODEV);
  EXPECT_EQ(provoke_resolution(ip("127.0.0.1")), 0);
  EXPECT_EQ(provoke_resolution(ip("0.0.0.0")), EINVAL);
  EXPECT_EQ(lookup_route(IpAddr{}).error, EAFNOSUPPORT);
}

}  // namespace
}  // namespace lineest::os
