// The unicast addresses of the calling thread's network namespace (rtnetlink
// RTM_GETADDR dump), each with the interface it sits on. The parser takes one
// message, so a recorded dump replays through the same code in tests. Nothing
// here throws, prints or exits.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lineest/os/rtnl_tables.h"

namespace lineest::os {

struct IfAddress {
  IpAddr addr;               // the local address (IFA_LOCAL, else IFA_ADDRESS)
  std::uint32_t ifindex = 0;
  std::uint8_t prefix_len = 0;
  std::uint8_t scope = 0;    // RT_SCOPE_* (universe, link, host)
};

// One RTM_NEWADDR message of family AF_INET or AF_INET6; empty for anything else.
std::optional<IfAddress> parse_address_message(const nlmsghdr& msg);

// Every address of the family (AF_INET, AF_INET6, AF_UNSPEC for both), in kernel order.
RtnlResult<std::vector<IfAddress>> dump_addresses(int family, std::string* record = nullptr);

}  // namespace lineest::os
