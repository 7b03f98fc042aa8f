#include "lineest/os/proc_net.h"

#include <gtest/gtest.h>

namespace lineest::os {
namespace {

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
  EXPECT_FALSE(snmp_value(*t, "Udp", "NoPorts").has_value());
  EXPECT_EQ(snmp_value(*t, "UdpLite", "NoPorts"), 0);
  EXPECT_FALSE(snmp_value(*t, "Icmp", "OutEchos").has_value());
}

TEST(ProcNetSnmp, RejectsTextWithoutAnyGroup) {
  EXPECT_FALSE(parse_proc_net_snmp("").has_value());
  EXPECT_FALSE(parse_proc_net_snmp("Ip: a b\nIp: x y\n").has_value());
  EXPECT_FALSE(parse_proc_net_snmp("Ip: a b\nTcp: 1 2\n").has_value());
}

TEST(ProcNetSnmp6, ParsesNameValueLines) {
  const auto t = parse_proc_net_snmp6("Ip6InReceives  12\nIcmp6InTimeExcds 3\nbroken\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(snmp_value(*t, "", "Icmp6InTimeExcds"), 3);
  EXPECT_FALSE(parse_proc_net_snmp6("nothing here\n").has_value());
}

TEST(ProcNetSnmp, LiveReadsGiveTheCounters) {
  EXPECT_TRUE(read_icmp_in_time_exceeded().has_value());
  const auto tcp = read_tcp_segment_counts();
  ASSERT_TRUE(tcp.has_value());
  EXPECT_GE(tcp->out_segs, tcp->retrans_segs);
}

}  // namespace
}  // namespace lineest::os
