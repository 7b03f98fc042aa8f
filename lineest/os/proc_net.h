// The kernel's protocol statistics from /proc/net/snmp (and /proc/net/snmp6):
// ICMP Time-Exceeded and echo counts, TCP segments sent and retransmitted;
// from /proc/net/netstat (the same paired-line format): TCP's retransmission
// time-outs;
// and the UDP socket tables (/proc/net/udp, udp6): local port and inode.
// Counters are host-wide per network namespace; the reader follows the calling
// thread's namespace (/proc/thread-self/net), so a thread that joined a lab
// namespace reads that namespace's counters. Parsers take the file text so a
// captured file replays through the same code in tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest::os {

// Group ("Icmp", "Tcp", "Udp", ...) -> field ("InTimeExcds", ...) -> value.
using SnmpTable = std::map<std::string, std::map<std::string, std::int64_t>, std::less<>>;

// Parses the paired header/value lines of /proc/net/snmp. A group whose value
// line is missing or does not match its header in length is left out; an empty
// optional when no group parsed at all.
[[nodiscard]] std::optional<SnmpTable> parse_proc_net_snmp(std::string_view text);

// Parses the "Name value" lines of /proc/net/snmp6 into the group "" (names keep
// their own prefix, e.g. "Icmp6InTimeExcds"); empty optional when nothing parsed.
[[nodiscard]] std::optional<SnmpTable> parse_proc_net_snmp6(std::string_view text);

// Reads and parses the calling thread's /proc/.../net/snmp (or snmp6).
[[nodiscard]] std::optional<SnmpTable> read_proc_net_snmp();
[[nodiscard]] std::optional<SnmpTable> read_proc_net_snmp6();

// One value of a parsed table; empty when the group or field is absent.
[[nodiscard]] std::optional<std::int64_t> snmp_value(const SnmpTable& table, std::string_view group,
                                                     std::string_view field);

// Icmp InTimeExcds: ICMP Time-Exceeded messages received by this namespace
// (IPv4), truncated to 32 bits as callers take 32-bit differences.
[[nodiscard]] std::optional<std::uint32_t> read_icmp_in_time_exceeded();

// Tcp OutSegs and RetransSegs (the kernel counts IPv4 and IPv6 TCP together here).
struct TcpSegmentCounts {
  std::int64_t out_segs = 0;
  std::int64_t retrans_segs = 0;
};
[[nodiscard]] std::optional<TcpSegmentCounts> read_tcp_segment_counts();

// One row of /proc/net/udp or udp6: the socket's local port and its inode
// (0 for a socket without a file). v6 marks a row of the udp6 table.
struct UdpSocketEntry {
  std::uint16_t local_port = 0;
  std::uint64_t inode = 0;
  bool v6 = false;
};

// The rows of a net/udp (or udp6) text; the header and malformed lines are skipped.
[[nodiscard]] std::vector<UdpSocketEntry> parse_proc_net_udp(std::string_view text, bool v6);

// The calling thread's net/udp and net/udp6 rows together; empty optional when
// neither table could be read.
[[nodiscard]] std::optional<std::vector<UdpSocketEntry>> read_udp_sockets();

}  // namespace lineest::os
