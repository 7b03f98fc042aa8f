// A link's offload features as ethtool reports them (SIOCETHTOOL:
// ETHTOOL_GSSET_INFO / GSTRINGS for the feature names, ETHTOOL_GFEATURES for
// their bits), and the link's largest GSO super-packet (rtnetlink
// IFLA_GSO_MAX_SIZE). Unprivileged; follows the calling thread's network
// namespace. Nothing here throws, prints or exits.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lineest/os/rtnl_tables.h"

namespace lineest::os {

struct NicFeature {
  bool available = false;  // the device can change or do it
  bool requested = false;  // the setting asked for
  bool active = false;     // what runs now
  bool never_changed = false;
};

using NicFeatureMap = std::map<std::string, NicFeature, std::less<>>;

// Every feature of the link by ethtool name ("rx-gro", "tx-tcp-segmentation" ...).
// error ENODEV when the index names no link, else the ioctl's errno.
RtnlResult<NicFeatureMap> read_nic_features(int ifindex);

// IFLA_GSO_MAX_SIZE of one RTM_NEWLINK message of the given index.
std::optional<std::uint32_t> parse_gso_max_size(const nlmsghdr& msg, int ifindex);
// The link's largest GSO packet in bytes; empty when unknown.
std::optional<std::uint32_t> read_gso_max_size(int ifindex);

}  // namespace lineest::os
