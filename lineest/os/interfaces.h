// The network interfaces of the calling thread's network namespace: index, name,
// flags, link type, hardware address, MTU, operational state, link speed, driver,
// a description, whether the link is Wi-Fi, and which Linux virtual kind it is.
//
// The netlink link dump is the base (it follows the thread's namespace); speed,
// driver and the Wi-Fi test come from ethtool and wireless ioctls on a socket of
// the same namespace. sysfs and the udev database belong to the mount that the
// process sees, which after setns() in one thread still shows the root
// namespace: they are read only for an interface whose sysfs entry carries the
// same index and hardware address as the netlink answer.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest::os {

// Linux virtual link kinds that are never a user's uplink by themselves.
enum class VirtualKind {
  none,               // hardware or a kind we keep (vlan, bond, ppp, macvlan ...)
  bridge,             // a software bridge (kind "bridge")
  bridge_member,      // a port enslaved to a software bridge
  veth,               // one end of a virtual Ethernet pair (containers, namespaces)
  container_bridge,   // docker0, br-<id> of docker, cni0, podman, lxcbr, lxdbr
  hypervisor_bridge,  // virbr<N> of libvirt and its "-nic" helper tap
  tun,                // layer-3 tunnel device (VPN clients)
  tap,                // layer-2 tap device (virtual machines)
  wireguard,          // WireGuard overlay
  other_virtual,      // dummy, ifb, nlmon, vxlan, geneve, gre/ipip/sit tunnels, vrf
};
std::string_view to_string(VirtualKind kind);

struct LinkInfo {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_* bits of the link message
  bool up = false;        // administratively up (IFF_UP)
  bool loopback = false;  // IFF_LOOPBACK
  std::uint16_t arphrd_type = 0;  // ARPHRD_* link type
  std::vector<std::uint8_t> mac;  // hardware address; empty when the link has none
  std::uint32_t mtu = 0;
  std::uint8_t operstate = 0;  // IF_OPER_* (RFC 2863: 2 down, 6 up, 0 unknown ...)
  std::optional<std::uint64_t> speed_mbps;  // link speed when the driver reports one
  std::string driver;       // ethtool driver name ("e1000e", "veth"); empty when unknown
  std::string description;  // "vendor model" from the udev database, else the driver
  bool wireless = false;    // an 802.11 station or access point
  std::string kind;         // IFLA_INFO_KIND ("bridge", "veth", "tun" ...); empty for hardware
  bool tun_is_tap = false;  // kind "tun" running in tap (Ethernet) mode
  int master_index = 0;     // the bridge or bond this link is enslaved to; 0 none
  std::string master_kind;  // the master's kind ("bridge", "bond" ...)
  VirtualKind virtual_kind = VirtualKind::none;
};

// The interface type number the estimator speaks (IANA ifType, as the interface
// table of other platforms reports it): 6 Ethernet, 71 IEEE 802.11, 24 software
// loopback, 23 PPP, 131 tunnel, 1 other.
constexpr int kIfTypeOther = 1;
constexpr int kIfTypeEthernet = 6;
constexpr int kIfTypePpp = 23;
constexpr int kIfTypeLoopback = 24;
constexpr int kIfTypeIeee80211 = 71;
constexpr int kIfTypeTunnel = 131;
int iana_if_type(const LinkInfo& link);

// True when an interface with this index exists now.
bool interface_index_exists(int index);

// Classifies a link from its netlink facts. Pure; tested with a table.
VirtualKind classify_virtual_kind(std::string_view kind, std::string_view master_kind,
                                  std::string_view name, std::uint16_t arphrd_type,
                                  bool tun_is_tap);

// Where the sysfs and udev facts are read; tests point these at fixture folders.
struct LinkFactRoots {
  std::string sys = "/sys";
  std::string udev_data = "/run/udev/data";
};

// All links of the thread's namespace in ascending index order. 0, or the errno
// of the failed dump (out is then empty).
[[nodiscard]] int list_links(std::vector<LinkInfo>& out, const LinkFactRoots& roots = {});

// One link by index. 0, ENODEV when there is no such link, or another errno.
[[nodiscard]] int read_link(int index, LinkInfo& out, const LinkFactRoots& roots = {});

// One link's netlink facts alone (name, flags, operational state, MTU, kind;
// no ethtool, sysfs or udev facts): the read a watch can take every tenth of a
// second. Returns as read_link.
[[nodiscard]] int read_link_netlink(int index, LinkInfo& out);

// The netlink part of one RTM_NEWLINK message (no ioctl, no sysfs); false when the
// message is not a link message. Lets recorded dumps replay through the parser.
bool parse_link_message(const nlmsghdr& msg, LinkInfo& out);

}  // namespace lineest::os
