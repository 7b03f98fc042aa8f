// The kernel's link and route announcements, as the path watch reads them
// between its looks.
#include "lineest/os/route_events.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

// The interface index treated as the measured one; the cases use 3 for any other interface.
constexpr int kMeasured = 2;

// Builds a route announcement as the kernel would send it. Without oif the RTA_OIF attribute is
// left out altogether, which is how a case says that no interface was named.
NetlinkRequest route(std::uint16_t type, std::uint8_t dst_len, std::uint32_t table, std::optional<int> oif,
                     int family = AF_INET) {
  NetlinkRequest req(type, 0);
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(family);
  rt.rtm_dst_len = dst_len;
  // The header field has only 8 bits, so a larger table id goes in RTA_TABLE alone: 1000 would be
  // cut to 232 here, and RT_TABLE_COMPAT stands in its place. A reader must therefore prefer the
  // attribute.
  rt.rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_COMPAT);
  rt.rtm_type = RTN_UNICAST;
  req.add_struct(rt);
  req.add_attr_value<std::uint32_t>(RTA_TABLE, table);
  if (oif) req.add_attr_value<std::int32_t>(RTA_OIF, *oif);
  return req;
}

// Builds a link announcement; the flags carry the state after the change, not what changed.
NetlinkRequest link(std::uint16_t type, int index, unsigned flags) {
  NetlinkRequest req(type, 0);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_flags = flags;
  req.add_struct(info);
  return req;
}

TEST(RouteEvents, OnlyTheMeasuredAttachmentsRouteAndLinkCount) {
  // IFF_UP alone means the interface is enabled, and bit 16 adds the carrier. A link counts as up
  // only with both, so plain IFF_UP is expected to read as down.
  constexpr unsigned kUp = IFF_UP | (1u << 16);  // up with a carrier
  struct Case {
    const char* why;
    NetlinkRequest msg;
    bool gone, down;
  };
  // Each case that must not count differs in one respect from one that does: interface, prefix
  // length, table, family or message type. RTM_DELLINK carries kUp to show that a removal counts
  // whatever its flags say.
  Case cases[] = {
      {"its default route deleted", route(RTM_DELROUTE, 0, RT_TABLE_MAIN, kMeasured), true, false},
      {"a default route without an interface named", route(RTM_DELROUTE, 0, RT_TABLE_MAIN, std::nullopt), true, false},
      {"another interface's default route", route(RTM_DELROUTE, 0, RT_TABLE_MAIN, 3), false, false},
      {"a route to a network, not the default", route(RTM_DELROUTE, 24, RT_TABLE_MAIN, kMeasured), false, false},
      {"a default route of another table (a VPN's policy table)", route(RTM_DELROUTE, 0, 1000, kMeasured), false,
       false},
      {"an IPv6 default route", route(RTM_DELROUTE, 0, RT_TABLE_MAIN, kMeasured, AF_INET6), false, false},
      {"a default route added", route(RTM_NEWROUTE, 0, RT_TABLE_MAIN, kMeasured), false, false},
      {"its carrier lost", link(RTM_NEWLINK, kMeasured, IFF_UP), false, true},
      {"set down", link(RTM_NEWLINK, kMeasured, 0), false, true},
      {"removed", link(RTM_DELLINK, kMeasured, kUp), false, true},
      {"up with its carrier", link(RTM_NEWLINK, kMeasured, kUp), false, false},
      {"another link down", link(RTM_NEWLINK, 3, 0), false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh record for each case, so a flag set by one message cannot pass for the result of the
    // next.
    RouteEventsSeen seen;
    note_route_event(*c.msg.header(), kMeasured, seen);
    EXPECT_EQ(seen.route_gone, c.gone);
    EXPECT_EQ(seen.link_down, c.down);
  }
  // A message too short for its header is passed over.
  nlmsghdr bare{};
  // The length covers the 16-byte netlink header and no rtmsg. The type alone would suggest a
  // deleted route, so the length has to be checked before the body is read; here there is no
  // memory of the message behind the header.
  bare.nlmsg_len = NLMSG_LENGTH(0);
  bare.nlmsg_type = RTM_DELROUTE;
  RouteEventsSeen seen;
  note_route_event(bare, kMeasured, seen);
  EXPECT_FALSE(seen.route_gone);
}

}  // namespace
}  // namespace lineest::os
