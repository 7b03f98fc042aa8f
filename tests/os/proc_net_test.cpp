/*
 * Checks the parsers for the kernel's /proc/net counter and UDP socket tables, mostly on fixed
 * text with damaged parts mixed in. Counter text becomes a table that snmp_value looks up by group
 * and field, giving an empty optional for what is absent; UDP text becomes a list of rows. Damaged
 * groups or rows are dropped while their neighbours survive, and counter text that yields nothing
 * at all gives no table. One test reads the running kernel's counters and another a captured file.
 */
#include "lineest/os/proc_net.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace lineest::os {
namespace {

// Each group is a line of names followed by a line of values under the same prefix, matched by
// position. InTimeExcds is 2^32 + 5, which a 32-bit counter would turn into 5, and MaxConn is -1,
// so values must be signed and 64 bits wide.
constexpr const char* kSnmp =
    "Ip: Forwarding DefaultTTL InReceives\n"
    "Ip: 2 64 4723\n"
    "Icmp: InMsgs InErrors InTimeExcds InEchoReps\n"
    "Icmp: 9 0 4294967301 2\n"
    "IcmpMsg: InType3 InType11\n"
    "IcmpMsg: 1 5\n"
    "Tcp: RtoAlgorithm MaxConn OutSegs RetransSegs\n"
    "Tcp: 1 -1 2408 17\n"
    "Udp: InDatagrams NoPorts\n"  // value line missing: group left out
    "UdpLite: InDatagrams NoPorts\n"
    "UdpLite: 0 0\n";

TEST(ProcNetSnmp, ParsesPairedLinesAndSkipsBrokenGroups) {
  const auto t = parse_proc_net_snmp(kSnmp);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(snmp_value(*t, "Ip", "DefaultTTL"), 64);
  EXPECT_EQ(snmp_value(*t, "Icmp", "InTimeExcds"), 4294967301LL);
  EXPECT_EQ(snmp_value(*t, "IcmpMsg", "InType11"), 5);
  EXPECT_EQ(snmp_value(*t, "Tcp", "MaxConn"), -1);
  EXPECT_EQ(snmp_value(*t, "Tcp", "RetransSegs"), 17);
  // The line after Udp's names belongs to UdpLite, so Udp has no values. UdpLite must still parse,
  // which needs the prefix compared up to its colon, as "Udp" also begins "UdpLite".
  EXPECT_FALSE(snmp_value(*t, "Udp", "NoPorts").has_value());
  EXPECT_EQ(snmp_value(*t, "UdpLite", "NoPorts"), 0);
  EXPECT_FALSE(snmp_value(*t, "Icmp", "OutEchos").has_value());
}

TEST(ProcNetSnmp, RejectsTextWithoutAnyGroup) {
  EXPECT_FALSE(parse_proc_net_snmp("").has_value());
  // Values that are not numbers spoil the only group here; in the next text the two lines carry
  // different prefixes and so make no pair.
  EXPECT_FALSE(parse_proc_net_snmp("Ip: a b\nIp: x y\n").has_value());
  EXPECT_FALSE(parse_proc_net_snmp("Ip: a b\nTcp: 1 2\n").has_value());
}

TEST(ProcNetSnmp6, ParsesNameValueLines) {
  // This format has one name and value per line and no groups, so its fields are looked up under
  // an empty group name. Repeated spaces are accepted, and a name without a value is skipped.
  const auto t = parse_proc_net_snmp6("Ip6InReceives  12\nIcmp6InTimeExcds 3\nbroken\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(snmp_value(*t, "", "Icmp6InTimeExcds"), 3);
  EXPECT_FALSE(parse_proc_net_snmp6("nothing here\n").has_value());
}

// Live counters differ on each machine, so only their presence and their relation to each other
// are checked.
TEST(ProcNetSnmp, LiveReadsGiveTheCounters) {
  EXPECT_TRUE(read_icmp_in_time_exceeded().has_value());
  const auto tcp = read_tcp_segment_counts();
  ASSERT_TRUE(tcp.has_value());
  EXPECT_GE(tcp->out_segs, tcp->retrans_segs);
}

// Rows as the kernel writes them (the udp6 row's local address is 32 hex digits).
constexpr const char* kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  108: 00000000:076C 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 40211 2 0000000000000000 0\n"
    "  571: 0201A8C0:EA61 FAFFFFEF:076C 01 00000000:00000000 00:00000000 00000000  1000        0 40987 2 0000000000000000 0\n"
    "  572: 0201A8C0:GGGG 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 0000000000000000 0\n"
    "  573: 0201A8C0:1234 00000000:0000 07\n";
constexpr const char* kUdp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "   42: 00000000000000000000000000000000:A1B2 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 0 2 0000000000000000 0\n";

// Ports are hexadecimal and inodes decimal: 076C is 7 x 256 + 6 x 16 + 12 = 1900. GGGG is not
// hexadecimal, and row 573 ends before its inode column. An inode of 0 is still a valid row, as
// the udp6 case shows.
TEST(ProcNetUdp, ReadsLocalPortAndInodeAndSkipsBrokenRows) {
  const auto v4 = parse_proc_net_udp(kUdp, false);
  ASSERT_EQ(v4.size(), 2u);  // the header, a bad port and a short row are skipped
  EXPECT_EQ(v4[0].local_port, 1900);
  EXPECT_EQ(v4[0].inode, 40211u);
  EXPECT_EQ(v4[1].local_port, 0xEA61);
  EXPECT_EQ(v4[1].inode, 40987u);
  EXPECT_FALSE(v4[1].v6);
  const auto v6 = parse_proc_net_udp(kUdp6, true);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].local_port, 0xA1B2);
  EXPECT_EQ(v6[0].inode, 0u);
  EXPECT_TRUE(v6[0].v6);
  EXPECT_TRUE(parse_proc_net_udp("", false).empty());
}

}  // namespace
// /proc/net/netstat as the lab client's namespace had it after an upload
// whose gateway went silent for 6 s (an nftables drop on the router's LAN
// side): `cat /proc/net/netstat` in the client namespace. Its paired
// TcpExt/IpExt lines parse into the table.
TEST(ProcNetNetstat, ACapturedTextParses) {
  // The path starts at the source folder, so the test does not depend on the working directory.
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/proc_net/netstat_silent_gateway.txt");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const auto table = parse_proc_net_snmp(text.str());
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(snmp_value(*table, "TcpExt", "TCPTimeouts"), 5);
  EXPECT_EQ(snmp_value(*table, "IpExt", "InOctets"), 57079);
  EXPECT_FALSE(snmp_value(*table, "TcpExt", "NoSuchField").has_value());
}

}  // namespace lineest::os
