// Link listing and counter reads of the OS layer: the virtual-kind table, the
// loopback link of the test's own namespace, and counters that move with traffic.
#include "lineest/os/if_counters.h"
#include "lineest/os/interfaces.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace lineest::os {
namespace {

// Several rows share a kind and differ only in name, master, link type or tap flag, so together
// they fix which fact wins. For example, virbr0-nic is a tap with a bridge as master, yet its name
// makes it hypervisor_bridge rather than tap or bridge_member.
TEST(VirtualKind, ClassifiesLinuxLinkKinds) {
  struct Row {
    const char* why;
    const char* kind;
    const char* master_kind;
    const char* name;
    // For kind "tun", either this type or the flag is enough for a tap: tap0 has ARPHRD_ETHER
    // without the flag, vnet0 has the flag with ARPHRD_NONE, and tun0 has neither and stays tun.
    std::uint16_t arphrd;
    bool tap;
    VirtualKind want;
  };
  const Row rows[] = {
      {"hardware NIC", "", "", "enp3s0", ARPHRD_ETHER, false, VirtualKind::none},
      {"VLAN on a NIC is an uplink", "vlan", "", "eth0.7", ARPHRD_ETHER, false, VirtualKind::none},
      {"bond is an uplink", "bond", "", "bond0", ARPHRD_ETHER, false, VirtualKind::none},
      {"plain bridge", "bridge", "", "br0", ARPHRD_ETHER, false, VirtualKind::bridge},
      {"docker default bridge", "bridge", "", "docker0", ARPHRD_ETHER, false, VirtualKind::container_bridge},
      {"docker user network", "bridge", "", "br-3f2a9c1d0e11", ARPHRD_ETHER, false, VirtualKind::container_bridge},
      {"libvirt bridge", "bridge", "", "virbr0", ARPHRD_ETHER, false, VirtualKind::hypervisor_bridge},
      {"libvirt helper tap", "tun", "bridge", "virbr0-nic", ARPHRD_ETHER, true, VirtualKind::hypervisor_bridge},
      {"NIC enslaved to a bridge", "", "bridge", "eth1", ARPHRD_ETHER, false, VirtualKind::bridge_member},
      {"NIC enslaved to a bond stays", "", "bond", "eth2", ARPHRD_ETHER, false, VirtualKind::none},
      {"container veth", "veth", "", "veth1a2b", ARPHRD_ETHER, false, VirtualKind::veth},
      {"VPN tun", "tun", "", "tun0", ARPHRD_NONE, false, VirtualKind::tun},
      {"VM tap by type", "tun", "", "tap0", ARPHRD_ETHER, false, VirtualKind::tap},
      {"tap by flag", "tun", "", "vnet0", ARPHRD_NONE, true, VirtualKind::tap},
      {"wireguard", "wireguard", "", "wg0", ARPHRD_NONE, false, VirtualKind::wireguard},
      {"ifb", "ifb", "", "ifb0", ARPHRD_ETHER, false, VirtualKind::other_virtual},
      {"vxlan overlay", "vxlan", "", "flannel.1", ARPHRD_ETHER, false, VirtualKind::other_virtual},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(classify_virtual_kind(r.kind, r.master_kind, r.name, r.arphrd, r.tap), r.want) << r.why;
  }
}

TEST(Links, ListsLoopbackOfThisNamespace) {
  std::vector<LinkInfo> links;
  ASSERT_EQ(list_links(links), 0);
  ASSERT_FALSE(links.empty());
  // Strictly rising indexes mean the list is sorted and free of duplicates, which lets front()
  // below stand for the lowest index. Linux gives loopback index 1 in every network namespace.
  for (std::size_t i = 1; i < links.size(); ++i) EXPECT_LT(links[i - 1].index, links[i].index);
  const LinkInfo& lo = links.front();
  EXPECT_EQ(lo.index, 1);
  EXPECT_EQ(lo.name, "lo");
  EXPECT_TRUE(lo.loopback);
  EXPECT_EQ(iana_if_type(lo), kIfTypeLoopback);
  EXPECT_GT(lo.mtu, 0u);

  LinkInfo one;
  ASSERT_EQ(read_link(1, one), 0);
  EXPECT_EQ(one.name, "lo");
  // An index near the top of the int range is practically never in use, and 0 is never a valid one
  // since Linux counts from 1. Both must come back as ENODEV, returned as a positive errno.
  EXPECT_EQ(read_link(0x7ffffff0, one), ENODEV);
  EXPECT_EQ(read_link(0, one), ENODEV);
}

TEST(Links, SysfsOfAnotherNamespaceIsNotBelieved) {
  // A fixture sysfs whose entry for the loopback name carries another index, as the
  // root namespace's sysfs looks from a thread that entered a lab namespace.
  char tmpl[] = "/tmp/teqo_sys_XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string dir = root + "/class/net/lo";
  // The wireless folder is the fact that could leak. With ifindex 5 in the entry and link 1 asked
  // for, the name "lo" matches but the index doesn't, so the entry must be ignored.
  ASSERT_EQ(system(("mkdir -p " + dir + "/wireless && echo 5 > " + dir + "/ifindex && echo 00:00:00:00:00:00 > " +
                    dir + "/address").c_str()),
            0);
  LinkInfo lo;
  ASSERT_EQ(read_link(1, lo, LinkFactRoots{root, root}), 0);
  EXPECT_FALSE(lo.wireless) << "facts of a foreign sysfs entry leaked in";
  // Only the index changes, from 5 to 1, so the flag turning true below can come from nothing but
  // the index check.
  ASSERT_EQ(system(("echo 1 > " + dir + "/ifindex").c_str()), 0);
  ASSERT_EQ(read_link(1, lo, LinkFactRoots{root, root}), 0);
  EXPECT_TRUE(lo.wireless) << "the matching entry is read";
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

void send_loopback_datagrams(int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A fatal assertion leaves only this function, which must return void for that. The calling test
  // carries on and then fails on its counter differences.
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard; nobody listens, the kernel still counts the frame
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char payload[1000] = {};
  for (int i = 0; i < count; ++i) {
    ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

// /sys shows the network namespace it was mounted in: a test run in a private
// network namespace without a /sys of its own (unshare --net) sees another
// namespace's interfaces there. True when every interface /sys lists exists here.
bool sysfs_shows_this_namespace() {
  std::set<std::string> here;  // /proc/self/net/dev follows this thread's namespace
  std::ifstream dev("/proc/self/net/dev");
  for (std::string line; std::getline(dev, line);) {
    // The two heading lines hold no colon and are skipped. In "    lo: 123" the name starts at 4
    // and the colon is at 6, so substr(4, 2) yields "lo".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    here.insert(line.substr(start, colon - start));
  }
  // With the error code given, a /sys/class/net that can't be opened yields an empty loop instead
  // of an exception, and the final return then reports false.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (here.count(e.path().filename().string()) == 0) return false;
  }
  return !ec;
}

TEST(LinkCounters, EverySourceSeesLoopbackTraffic) {
  struct Row {
    const char* why;
    CounterSource source;
  };
  const Row rows[] = {{"stats message", CounterSource::rtm_getstats},
                      {"link message", CounterSource::rtm_getlink},
                      {"sysfs files", CounterSource::sysfs_pread}};
  for (const auto& r : rows) {
    // The sysfs files would count another namespace's loopback.
    if (r.source == CounterSource::sysfs_pread && !sysfs_shows_this_namespace()) continue;
    int err = -1;
    auto reader = LinkCounterReader::open(1, r.source, &err, "lo");
    ASSERT_TRUE(reader) << r.why << " errno " << err;
    LinkCounters before, after;
    ASSERT_EQ(reader->read(before), 0) << r.why;
    send_loopback_datagrams(10);
    ASSERT_EQ(reader->read(after), 0) << r.why;
    // These are lower bounds because other loopback traffic may add to the counters. Ten payloads
    // of 1000 bytes make 10000, and headers only raise that. Loopback receives what it sends, so
    // the receive side must move as well.
    EXPECT_GE(after.tx_bytes - before.tx_bytes, 10u * 1000u) << r.why;
    EXPECT_GE(after.rx_packets - before.rx_packets, 10u) << r.why;
  }
}

TEST(LinkCounters, MissingInterfaceIsAnError) {
  LinkCounters c;
  EXPECT_NE(read_link_counters(0x7ffffff0, c), 0);
  EXPECT_EQ(read_link_counters(0, c), ENODEV);
  EXPECT_EQ(read_link_counters(1, c), 0);
  // Starting from 0 shows that open itself stored EINVAL.
  int err = 0;
  // Index 1 exists, so the name alone causes the refusal: used as a path component, "../etc" would
  // climb out of the interface folder.
  EXPECT_FALSE(LinkCounterReader::open(1, CounterSource::sysfs_pread, &err, "../etc"));
  EXPECT_EQ(err, EINVAL);
}

}  // namespace
}  // namespace lineest::os
