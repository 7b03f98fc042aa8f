/*
 * Builds LinkInfo records for the network interfaces in the calling thread's namespace and sorts
 * them into kinds. rtnetlink supplies the base record through parse_link_message; finish then adds
 * ethtool and wireless ioctl answers, sysfs and udev facts, a fallback description and the virtual
 * kind. list_links and read_link run that whole chain, while read_link_netlink stops after the
 * netlink step. A failed base query is returned as an errno value, whereas a missing extra fact
 * just leaves its field empty or on a fallback.
 */
#include "lineest/os/interfaces.h"

// glibc's net/if.h must come before the kernel's link headers.
#include <net/if.h>

#include "lineest/os/fs.h"
#include "lineest/os/netlink.h"

#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace lineest::os {
namespace {

constexpr std::uint32_t kEthtoolSpeedUnknown = 0xFFFFFFFFu;  // SPEED_UNKNOWN as an unsigned field
constexpr int kMaxLinkModeWords = 127;  // the kernel's bound for link-mode bitmap words (s8)
constexpr std::size_t kIwreqBytes = 64;  // struct iwreq: name + a 16-byte union, with room

// Kinds that carry no traffic of their own to the outside (or only re-carry another
// link's): measured only when named or routed by default.
constexpr std::array<std::string_view, 18> kOtherVirtualKinds = {
    "dummy",  "ifb", "nlmon", "vxlan", "geneve", "gre",  "gretap",  "erspan",   "ip6gre",
    "ip6gretap", "ipip", "sit", "ip6tnl", "vti", "vti6", "vrf", "bareudp", "netdevsim"};

// Name prefixes of the bridges container runtimes create.
constexpr std::array<std::string_view, 6> kContainerBridgePrefixes = {
    "docker", "br-", "cni", "podman", "lxcbr", "lxdbr"};
constexpr std::string_view kHypervisorBridgePrefix = "virbr";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test has to come first: without it the unsigned subtraction would wrap and substr
  // would throw out_of_range.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A kernel interface name is safe to join into a sysfs path (no '/', not "." or "..").
bool safe_name(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Writes lower-case hex pairs joined by colons, the form of the sysfs address file, so
// sysfs_matches can compare strings directly: bytes 02 0a give "02:0a".
std::string format_mac(const std::vector<std::uint8_t>& mac) {
  std::string out;
  char part[4];
  for (std::size_t i = 0; i < mac.size(); ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", mac[i]);
    out += part;
  }
  return out;
}

// Owns the datagram socket used as a handle for interface ioctls; nothing is sent on it. If
// socket() fails, fd() is negative, which add_ioctl_facts checks before any call.
class IoctlSocket {
 public:
  IoctlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~IoctlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  IoctlSocket(const IoctlSocket&) = delete;
  IoctlSocket& operator=(const IoctlSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Runs one SIOCETHTOOL command; data points to a command struct with its cmd field already set,
// and the kernel writes the answer there. Returns 0 or the errno.
int ethtool_call(int fd, const std::string& name, void* data) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  ifr.ifr_data = static_cast<char*>(data);
  for (;;) {
    if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::optional<std::uint64_t> ethtool_speed_mbps(int fd, const std::string& name) {
  // Link settings need a handshake: the kernel first answers how many bitmap words it uses.
  alignas(ethtool_link_settings) unsigned char buf[sizeof(ethtool_link_settings) +
                                                   3 * kMaxLinkModeWords * sizeof(std::uint32_t)] = {};
  auto* req = reinterpret_cast<ethtool_link_settings*>(buf);
  req->cmd = ETHTOOL_GLINKSETTINGS;
  std::uint32_t speed = kEthtoolSpeedUnknown;
  bool have = false;
  // The first call offers zero words, and the kernel replies with the count it wants as a negative
  // number: -4 means 4 words for each of three bitmaps. The second call must repeat that count as
  // a positive number to get the settings.
  if (ethtool_call(fd, name, req) == 0 && req->link_mode_masks_nwords < 0) {
    const int words = -req->link_mode_masks_nwords;
    std::memset(buf, 0, sizeof buf);
    req->cmd = ETHTOOL_GLINKSETTINGS;
    req->link_mode_masks_nwords = static_cast<std::int8_t>(words);
    if (ethtool_call(fd, name, req) == 0 && req->link_mode_masks_nwords > 0) {
      speed = req->speed;
      have = true;
    }
  }
  // Falls back to the older command when either step of the handshake fails, as on kernels without
  // ETHTOOL_GLINKSETTINGS.
  if (!have) {
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    if (ethtool_call(fd, name, &cmd) != 0) return std::nullopt;
    speed = ethtool_cmd_speed(&cmd);
  }
  // Zero and all ones both mean no known speed; the empty result lets add_sysfs_facts try its own
  // source.
  if (speed == kEthtoolSpeedUnknown || speed == 0) return std::nullopt;
  return speed;
}

std::string ethtool_driver(int fd, const std::string& name) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  if (ethtool_call(fd, name, &info) != 0) return {};
  info.driver[sizeof info.driver - 1] = '\0';
  return info.driver;
}

bool wireless_by_ioctl(int fd, const std::string& name) {
  // SIOCGIWNAME answers for every cfg80211 device when wireless extensions are built.
  std::array<char, kIwreqBytes> iwr{};
  std::memcpy(iwr.data(), name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  return ::ioctl(fd, 0x8B01 /* SIOCGIWNAME */, iwr.data()) == 0;
}

// True when the sysfs entry of name describes this very link (same index and address),
// i.e. sysfs shows the thread's namespace.
bool sysfs_matches(const LinkFactRoots& roots, const LinkInfo& link) {
  if (!safe_name(link.name)) return false;
  const std::string dir = roots.sys + "/class/net/" + link.name;
  std::string text;
  if (!read_whole_file(dir + "/ifindex", text)) return false;
  if (std::atoi(trim(text).c_str()) != link.index) return false;
  // Without a readable address file, the entry matches only a link that has no hardware address
  // either.
  if (!read_whole_file(dir + "/address", text)) return link.mac.empty();
  return trim(text) == format_mac(link.mac);
}

// Call only after sysfs_matches has accepted the link, because the paths are built from its name
// and index. Wireless is only ever raised to true here, and a speed already found by ethtool is
// kept.
void add_sysfs_facts(const LinkFactRoots& roots, LinkInfo& link) {
  const std::string dir = roots.sys + "/class/net/" + link.name;
  if (file_kind(dir + "/wireless") == FileKind::directory ||
      file_kind(dir + "/phy80211") != FileKind::missing) {
    link.wireless = true;
  }
  std::string uevent;
  if (read_whole_file(dir + "/uevent", uevent) && uevent.find("DEVTYPE=wlan") != std::string::npos) {
    link.wireless = true;
  }
  if (!link.speed_mbps) {
    std::string text;
    if (read_whole_file(dir + "/speed", text)) {
      const long long v = std::atoll(trim(text).c_str());
      if (v > 0) link.speed_mbps = static_cast<std::uint64_t>(v);
    }
  }
  std::string db;
  // udev names its record after the index, so link 2 is read from n2. Without one, finish supplies
  // the description.
  if (!read_whole_file(roots.udev_data + "/n" + std::to_string(link.index), db)) return;
  std::string vendor, model;
  std::size_t pos = 0;
  while (pos < db.size()) {
    std::size_t end = db.find('\n', pos);
    if (end == std::string::npos) end = db.size();
    const std::string_view line(db.data() + pos, end - pos);
    // 26 and 25 are the lengths of the two prefixes and must change along with them. If a key
    // repeats, the last line wins.
    if (starts_with(line, "E:ID_VENDOR_FROM_DATABASE=")) vendor = line.substr(26);
    if (starts_with(line, "E:ID_MODEL_FROM_DATABASE=")) model = line.substr(25);
    pos = end + 1;
  }
  std::string desc = vendor;
  if (!model.empty()) desc += desc.empty() ? model : " " + model;
  if (!desc.empty()) link.description = desc;
}

// Overwrites speed, driver and wireless, so it has to run before add_sysfs_facts, whose findings
// it would otherwise erase.
void add_ioctl_facts(int fd, LinkInfo& link) {
  if (fd < 0 || !safe_name(link.name)) return;
  link.speed_mbps = ethtool_speed_mbps(fd, link.name);
  link.driver = ethtool_driver(fd, link.name);
  link.wireless = wireless_by_ioctl(fd, link.name);
}

// Completes a record parsed from netlink. The description falls back from the udev text to driver,
// then kind, then name. master_kind must be settled before this call, as the classification reads
// it.
void finish(const LinkFactRoots& roots, int ioctl_fd, LinkInfo& link) {
  if (!link.loopback) add_ioctl_facts(ioctl_fd, link);
  if (sysfs_matches(roots, link)) add_sysfs_facts(roots, link);
  if (link.description.empty()) {
    link.description = !link.driver.empty() ? link.driver : !link.kind.empty() ? link.kind : link.name;
  }
  link.virtual_kind =
      classify_virtual_kind(link.kind, link.master_kind, link.name, link.arphrd_type, link.tun_is_tap);
}

void add_link_request_attrs(NetlinkRequest& req) {
  const std::uint32_t mask = RTEXT_FILTER_SKIP_STATS;  // counters are read elsewhere
  req.add_attr_value(IFLA_EXT_MASK, mask);
}

}  // namespace

std::string_view to_string(VirtualKind kind) {
  switch (kind) {
    case VirtualKind::none: return "none";
    case VirtualKind::bridge: return "bridge";
    case VirtualKind::bridge_member: return "bridge_member";
    case VirtualKind::veth: return "veth";
    case VirtualKind::container_bridge: return "container_bridge";
    case VirtualKind::hypervisor_bridge: return "hypervisor_bridge";
    case VirtualKind::tun: return "tun";
    case VirtualKind::tap: return "tap";
    case VirtualKind::wireguard: return "wireguard";
    case VirtualKind::other_virtual: return "other_virtual";
  }
  return "none";
}

// The first matching rule wins, so the order matters: a veth plugged into a bridge is
// bridge_member, not veth. A kind that no rule names, such as vlan or bond, gives none unless its
// master is a bridge, and so does an empty kind.
VirtualKind classify_virtual_kind(std::string_view kind, std::string_view master_kind,
                                  std::string_view name, std::uint16_t arphrd_type,
                                  bool tun_is_tap) {
  if (kind == "bridge") {
    if (starts_with(name, kHypervisorBridgePrefix)) return VirtualKind::hypervisor_bridge;
    for (auto p : kContainerBridgePrefixes) {
      if (starts_with(name, p)) return VirtualKind::container_bridge;
    }
    return VirtualKind::bridge;
  }
  // Catches names such as "virbr0-nic". It stands before the master rule, which would report such
  // a port as bridge_member.
  if (kind == "tun" && starts_with(name, kHypervisorBridgePrefix) && ends_with(name, "-nic")) {
    return VirtualKind::hypervisor_bridge;
  }
  if (master_kind == "bridge") return VirtualKind::bridge_member;
  if (kind == "veth") return VirtualKind::veth;
  if (kind == "tun") {
    // Either sign is enough: the tun type from netlink, or an Ethernet hardware type when no tun
    // data came.
    return (tun_is_tap || arphrd_type == ARPHRD_ETHER) ? VirtualKind::tap : VirtualKind::tun;
  }
  if (kind == "wireguard") return VirtualKind::wireguard;
  for (auto k : kOtherVirtualKinds) {
    if (kind == k) return VirtualKind::other_virtual;
  }
  return VirtualKind::none;
}

// Wi-Fi links commonly report ARPHRD_ETHER as well, so link.wireless decides there, and finish
// must have set it beforehand. ARPHRD_NONE, which tun and WireGuard links report, counts as a
// tunnel.
int iana_if_type(const LinkInfo& link) {
  if (link.loopback || link.arphrd_type == ARPHRD_LOOPBACK) return kIfTypeLoopback;
  switch (link.arphrd_type) {
    case ARPHRD_ETHER: return link.wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP:
    case ARPHRD_IEEE80211_PRISM: return kIfTypeIeee80211;
    case ARPHRD_PPP: return kIfTypePpp;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE: return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

// Returns false and leaves out untouched for another message type or one too short for ifinfomsg.
// Strings and the address are copied, so out may outlive the receive buffer. Absent attributes
// become empty or zero.
bool parse_link_message(const nlmsghdr& msg, LinkInfo& out) {
  if (msg.nlmsg_type != RTM_NEWLINK || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  ifinfomsg ifi{};
  std::memcpy(&ifi, NLMSG_DATA(&msg), sizeof ifi);
  const NetlinkAttrs attrs(msg, sizeof(ifinfomsg));
  out = LinkInfo{};
  out.index = ifi.ifi_index;
  out.flags = ifi.ifi_flags;
  out.up = (ifi.ifi_flags & IFF_UP) != 0;
  out.loopback = (ifi.ifi_flags & IFF_LOOPBACK) != 0;
  out.arphrd_type = ifi.ifi_type;
  out.name = attrs.string(IFLA_IFNAME).value_or("");
  if (auto a = attrs.bytes(IFLA_ADDRESS)) out.mac.assign(a->begin(), a->end());
  out.mtu = attrs.value<std::uint32_t>(IFLA_MTU).value_or(0);
  out.operstate = attrs.value<std::uint8_t>(IFLA_OPERSTATE).value_or(0);
  out.master_index = static_cast<int>(attrs.value<std::uint32_t>(IFLA_MASTER).value_or(0));
  if (auto info = attrs.bytes(IFLA_LINKINFO)) {
    const NetlinkAttrs nested(info->data(), info->size());
    out.kind = nested.string(IFLA_INFO_KIND).value_or("");
    out.master_kind = nested.string(IFLA_INFO_SLAVE_KIND).value_or("");
    if (out.kind == "tun") {
      if (auto data = nested.bytes(IFLA_INFO_DATA)) {
        const NetlinkAttrs tun(data->data(), data->size());
        // IFF_TUN is 1 and IFF_TAP is 2, so a type of 2 sets tun_is_tap.
        out.tun_is_tap = (tun.value<std::uint8_t>(IFLA_TUN_TYPE).value_or(0) & IFF_TAP) != 0;
      }
    }
  }
  return true;
}

// Returns the links ordered by index. out is emptied at once and filled only on success, so an
// error leaves it empty.
int list_links(std::vector<LinkInfo>& out, const LinkFactRoots& roots) {
  out.clear();
  int err = 0;
  auto sock = NetlinkSocket::open(NETLINK_ROUTE, &err);
  if (!sock) return err;
  NetlinkRequest req(RTM_GETLINK, NLM_F_DUMP);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  req.add_struct(ifi);
  add_link_request_attrs(req);
  std::vector<LinkInfo> links;
  err = sock->transact(req, [&](const nlmsghdr& msg) {
    LinkInfo link;
    if (parse_link_message(msg, link)) links.push_back(std::move(link));
    return true;
  });
  if (err != 0) return err;
  std::sort(links.begin(), links.end(), [](const LinkInfo& a, const LinkInfo& b) { return a.index < b.index; });
  // Older kernels leave out the port's slave kind: take it from the master's own kind.
  std::map<int, std::string> kinds;
  // Needs the full list, since a master can have a higher index than its port, and must precede
  // finish, which classifies by master_kind.
  for (const auto& l : links) kinds[l.index] = l.kind;
  for (auto& l : links) {
    if (l.master_index > 0 && l.master_kind.empty()) {
      auto it = kinds.find(l.master_index);
      if (it != kinds.end()) l.master_kind = it->second;
    }
  }
  IoctlSocket io;
  for (auto& l : links) finish(roots, io.fd(), l);
  out = std::move(links);
  return 0;
}

// Fetches one link without the facts that finish adds, so speed, driver and virtual_kind keep
// their defaults. out changes only on success.
int read_link_netlink(int index, LinkInfo& out) {
  if (index <= 0) return ENODEV;
  int err = 0;
  auto sock = NetlinkSocket::open(NETLINK_ROUTE, &err);
  if (!sock) return err;
  NetlinkRequest req(RTM_GETLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  req.add_struct(ifi);
  add_link_request_attrs(req);
  bool found = false;
  LinkInfo link;
  err = sock->transact(req, [&](const nlmsghdr& msg) {
    found = parse_link_message(msg, link);
    return !found;
  });
  if (err != 0) return err;
  if (!found) return ENODEV;
  out = std::move(link);
  return 0;
}

int read_link(int index, LinkInfo& out, const LinkFactRoots& roots) {
  LinkInfo link;
  if (const int err = read_link_netlink(index, link); err != 0) return err;
  IoctlSocket io;
  finish(roots, io.fd(), link);
  out = std::move(link);
  return 0;
}

bool interface_index_exists(int index) {
  char name[IF_NAMESIZE] = {};
  // The sign test comes before the cast, which would turn -1 into 4294967295.
  return index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr;
}

}  // namespace lineest::os
