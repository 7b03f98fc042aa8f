// Interface choice and counter snapshots: the marker list, the Linux virtual
// kinds, address de-duplication, the 32-bit view of 64-bit counters and the
// wrap-safe capped delta.
#include "lineest/analysis/interface_counters.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>

namespace lineest {
namespace {

// The defaults describe an Ethernet interface that is up, wired and not virtual, so a row below
// spells out only what departs from that. The address is taken by value: a named vector such as a
// is copied in and stays usable for a second row.
os::LinkInfo link(int index, const char* name, const char* desc, std::vector<std::uint8_t> mac, bool up = true,
                  std::uint16_t arphrd = ARPHRD_ETHER, bool wireless = false,
                  os::VirtualKind vk = os::VirtualKind::none) {
  os::LinkInfo l;
  l.index = index;
  l.name = name;
  l.description = desc;
  l.mac = std::move(mac);
  l.up = up;
  l.arphrd_type = arphrd;
  l.wireless = wireless;
  l.virtual_kind = vk;
  return l;
}

TEST(MeasurableInterfaces, FiltersLikeTheInterfaceTable) {
  const std::vector<std::uint8_t> a{2, 0, 0, 0, 0, 1}, b{2, 0, 0, 0, 0, 2}, c{2, 0, 0, 0, 0, 3};
  // The index identifies a row in the expected list. Addresses repeat only where de-duplication is
  // meant, so no other row can vanish for sharing one.
  std::vector<os::LinkInfo> links = {
      link(1, "lo", "lo", {0, 0, 0, 0, 0, 0}, true, ARPHRD_LOOPBACK),
      link(2, "eth0", "Intel Corporation Ethernet Connection I219-V", a),
      link(3, "eth0.7", "8021q", a),                                   // same MAC as eth0: dropped
      link(4, "wlan0", "iwlwifi", b, true, ARPHRD_ETHER, true),       // Wi-Fi without carrier still listed
      link(5, "hv0", "Hyper-V Virtual Ethernet Adapter", c),          // marker "Virtual"
      link(6, "eth1", "some virtual nic", {2, 0, 0, 0, 0, 4}),        // lower-case is no marker
      link(7, "eth2", "disabled", {2, 0, 0, 0, 0, 5}, false),         // administratively down
      link(8, "docker0", "bridge", {2, 0, 0, 0, 0, 6}, true, ARPHRD_ETHER, false, os::VirtualKind::container_bridge),
      link(9, "veth1", "veth", {2, 0, 0, 0, 0, 7}, true, ARPHRD_ETHER, false, os::VirtualKind::veth),
      link(10, "wg0", "wireguard", {}, true, ARPHRD_NONE, false, os::VirtualKind::wireguard),
      link(11, "ppp0", "ppp", {}, true, ARPHRD_PPP),
      link(12, "usb0", "cdc_ether", {}),                               // no address: kept, never de-duplicated
      link(13, "usb1", "cdc_ether", {}),
  };
  const auto got = select_measurable_interfaces(links);
  std::vector<std::uint32_t> idx;
  for (const auto& m : got) idx.push_back(m.if_index);
  // The comparison covers order too: survivors must come out in input order, which also makes eth0
  // rather than eth0.7 the keeper of their shared address. ppp0 has no address, but neither has
  // usb0, which stays; so the missing address is not what drops ppp0.
  EXPECT_EQ(idx, (std::vector<std::uint32_t>{2, 4, 6, 12, 13}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].mac_len, 6);
  EXPECT_EQ(got[0].mac[5], 1);
  // The byte just past the six-byte address must read zero.
  EXPECT_EQ(got[0].mac[6], 0);
  // Entry 3 is usb0, the fourth survivor: an empty address gives length 0.
  EXPECT_EQ(got[3].mac_len, 0);
}

TEST(MeasurableInterfaces, MarkersAreCaseSensitiveSubstrings) {
  struct Row {
    const char* desc;
    bool marked;
  };
  const Row rows[] = {{"Npcap Loopback Adapter", true}, {"WAN Miniport (IP)", true}, {"Veltrac shaper", true},
                      {"QoS Packet Scheduler", true},   {"Pseudo-Interface", true},  {"virtual", false},
                      {"Realtek PCIe GbE", false},       {"", false}};
  for (const auto& r : rows) EXPECT_EQ(is_filter_adapter_name(r.desc), r.marked) << r.desc;
}

TEST(IfCounters, KeepsTheLow32BitsOfKernelCounters) {
  // The first value is 2^32 + 16 and the third 2 x 2^32 + 3, so dropping the high bits leaves 16
  // and 3.
  os::LinkCounters k{0x1'0000'0010ull, 7, 0x2'0000'0003ull, 5, 1};
  const IfCounters c = to_if_counters(k);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.in_octets, 0x10u);
  EXPECT_EQ(c.out_octets, 7u);
  EXPECT_EQ(c.in_pkts, 3u);
  EXPECT_EQ(c.out_pkts, 5u);
}

TEST(IfCounters, FailedReadIsZerosNotASpike) {
  // An index this large is expected to match no interface.
  const IfCounters gone = read_if_counters(0x7ffffff0u);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.in_octets + gone.out_octets + gone.in_pkts + gone.out_pkts, 0u);
  // Linux numbers interfaces from 1, so index 0 never names one.
  EXPECT_FALSE(read_if_counters(0).ok);
  EXPECT_TRUE(read_if_counters(1).ok);  // loopback of the test's namespace
}

TEST(CappedCounterDelta, WrapsAndCaps) {
  struct Row {
    const char* why;
    std::uint32_t prev, cur;
    double dt_s;
    // Signed and 64 bits wide, so -1 for a rejected delta cannot be confused with a real 32-bit
    // difference.
    std::int64_t want;
  };
  // The wrap row counts 296 up to 2^32 and 200 after it, 496 in all. The cap is strict: 25,000,000
  // bytes in 1 ms equals it and passes.
  const Row rows[] = {
      {"wrap 4294967000 -> 200", 4294967000u, 200u, 1.0, 496},
      {"plain difference", 100u, 250u, 1.0, 150},
      {"3e10 B/s is implausible", 0u, 30'000'000u, 0.001, -1},
      {"2.5e10 B/s exactly passes", 0u, 25'000'000u, 0.001, 25'000'000},
      {"no time: never capped", 0u, 30'000'000u, 0.0, 30'000'000},
  };
  for (const auto& r : rows) EXPECT_EQ(capped_counter_delta(r.prev, r.cur, r.dt_s, 2.5e10), r.want) << r.why;
}

}  // namespace
}  // namespace lineest
