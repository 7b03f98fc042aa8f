// Line identity over scripted tables: which adapter and which gateway make the
// NIC key and the line key, and what stands in for each part that is missing.
#include "lineest/store/line_identity.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>

#include "lineest/store/line_store.h"

namespace lineest {
namespace {

using Mac = std::vector<std::uint8_t>;

// Answers from the fields a test fills in, and records how the gateway was asked for. An interface
// missing from links gives an empty address, which stands for a link that has none.
class FakeTables final : public LineTables {
 public:
  std::optional<os::RouteEntry> route;
  std::map<std::uint32_t, Mac> links;
  Mac gateway_answer;
  int neighbour_calls = 0;
  std::uint32_t asked_ifindex = 0;

  std::optional<os::RouteEntry> default_route_v4() override { return route; }
  Mac link_mac(std::uint32_t ifindex) override {
    const auto it = links.find(ifindex);
    return it == links.end() ? Mac{} : it->second;
  }
  // The gateway's address is ignored. What counts is whether it was asked for, and on which
  // interface.
  Mac neighbour_mac(const os::IpAddr&, std::uint32_t ifindex) override {
    ++neighbour_calls;
    asked_ifindex = ifindex;
    return gateway_answer;
  }
};

// A null gateway leaves the entry's gateway unset: an on-link route, which the cases expect to
// read as 0.0.0.0.
os::RouteEntry route_via(const char* gateway, std::uint32_t ifindex) {
  os::RouteEntry r;
  r.family = AF_INET;
  r.ifindex = ifindex;
  if (gateway != nullptr) r.gateway = os::IpAddr::parse(gateway).value();
  return r;
}

// No bytes give the placeholder "_". Of ten bytes just eight are written: 16 hex digits and 7
// colons make 23 characters.
TEST(LineIdentity, FormatMac) {
  const std::uint8_t ten[10] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(format_mac(ten, 0), "_");
  EXPECT_EQ(format_mac(ten, 6), "aa:01:02:03:04:05");
  EXPECT_EQ(format_mac(ten, 10), "aa:01:02:03:04:05:06:07");
  EXPECT_EQ(format_mac(ten, 10).size(), 23u);
}

// An asked index of 0 takes the interface of the default route. Another index changes the NIC key
// and ifindex but not the gateway: asking for 3 with a route on 2 gives nic3's address, while the
// gateway is still looked up on 2. Without a route an asked index changes nothing.
TEST(LineIdentity, Cases) {
  const Mac nic2{2, 0, 0, 0, 7, 2};
  const Mac nic3{2, 0, 0, 0, 8, 2};
  const Mac gw{2, 0, 0, 0, 7, 1};
  struct Row {
    const char* name;
    std::optional<os::RouteEntry> route;
    std::uint32_t ask;
    Mac gateway_answer;
    LineIdentity want;
    const char* seat;
  } rows[] = {
      {"no default route", std::nullopt, 0, gw, {"_", "_", "", 0}, "_|_"},
      {"no default route, index asked", std::nullopt, 3, gw, {"_", "_", "", 0}, "_|_"},
      {"gateway answers ARP", route_via("198.18.7.1", 2), 0, gw,
       {"02:00:00:00:07:02", "02:00:00:00:07:01", "198.18.7.1", 2},
       "02:00:00:00:07:02|02:00:00:00:07:01"},
      {"gateway silent: its address is the line key", route_via("198.18.7.1", 2), 0, {},
       {"02:00:00:00:07:02", "198.18.7.1", "198.18.7.1", 2}, "02:00:00:00:07:02|198.18.7.1"},
      {"on-link default route", route_via(nullptr, 2), 0, gw,
       {"02:00:00:00:07:02", "_", "0.0.0.0", 2}, "02:00:00:00:07:02|_"},
      {"link without an address", route_via("198.18.7.1", 9), 0, gw,
       {"_", "02:00:00:00:07:01", "198.18.7.1", 9}, "_|02:00:00:00:07:01"},
      {"another interface asked", route_via("198.18.7.1", 2), 3, gw,
       {"02:00:00:00:08:02", "02:00:00:00:07:01", "198.18.7.1", 3},
       "02:00:00:00:08:02|02:00:00:00:07:01"},
  };
  for (const Row& r : rows) {
    // New tables for each row, so the call count starts at 0.
    FakeTables t;
    t.route = r.route;
    t.links = {{2, nic2}, {3, nic3}};
    t.gateway_answer = r.gateway_answer;
    // The route part alone (the path watch's read) asks no link and no neighbour.
    const LineIdentity route = identify_route(r.ask, t);
    EXPECT_EQ(route.gateway_ip, r.want.gateway_ip) << r.name;
    EXPECT_EQ(route.ifindex, r.want.ifindex) << r.name;
    // Must come before identify_line, which may ask the neighbour table and raise the same
    // counter.
    EXPECT_EQ(t.neighbour_calls, 0) << r.name;
    const LineIdentity id = identify_line(r.ask, t);
    EXPECT_EQ(id.nic, r.want.nic) << r.name;
    EXPECT_EQ(id.line, r.want.line) << r.name;
    EXPECT_EQ(id.gateway_ip, r.want.gateway_ip) << r.name;
    EXPECT_EQ(id.ifindex, r.want.ifindex) << r.name;
    EXPECT_EQ(seat_key(id.nic, id.line), r.seat) << r.name;
    // The gateway is resolved on the default route's own link.
    if (t.neighbour_calls > 0) {
      EXPECT_EQ(t.asked_ifindex, r.route->ifindex) << r.name;
    }
  }
}

}  // namespace
}  // namespace lineest
