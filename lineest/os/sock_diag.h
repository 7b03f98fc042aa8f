// The kernel's TCP socket table through NETLINK_SOCK_DIAG (inet_diag): one dump
// per address family, unprivileged, in the calling thread's network namespace.
// A row carries the two ends, the TCP state, the owner's uid and the socket's
// inode, and on request the RTT figures of the socket's tcp_info; whether the socket belongs to this process is answered from the
// inodes of /proc/self/fd (a full inode -> pid walk of /proc is not needed).
// The parser takes one message, so recorded dumps replay through it in tests.
// Nothing here throws, prints or exits.
#pragma once

#include <linux/netlink.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lineest/os/rtnl_tables.h"

namespace lineest::os {

// TCP state of an established connection (TcpSocketRow::state).
inline constexpr std::uint8_t kTcpEstablished = TCP_ESTABLISHED;

// The RTT figures of one socket's tcp_info (the INET_DIAG_INFO attribute).
// The kernel only ever appends fields to tcp_info, so an older kernel sends a
// shorter copy: a field past its end is absent, never read.
struct TcpRttInfo {
  std::uint32_t rtt_us = 0;      // smoothed RTT; 0 until the socket has an RTT sample
  std::uint32_t rtt_var_us = 0;  // its mean deviation
  std::optional<std::uint32_t> min_rtt_us;  // the kernel's windowed minimum RTT (from Linux 4.6)
  bool operator==(const TcpRttInfo&) const = default;
};

// The RTT figures of a tcp_info payload of len bytes; empty when it is too
// short to hold the smoothed RTT.
std::optional<TcpRttInfo> parse_tcp_info_rtt(const void* data, std::size_t len);

struct TcpSocketRow {
  int family = 0;  // AF_INET or AF_INET6
  IpAddr local;
  IpAddr remote;
  std::uint16_t local_port = 0;   // host order
  std::uint16_t remote_port = 0;  // host order
  std::uint8_t state = 0;         // TCP_ESTABLISHED, ...
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;        // 0 for sockets without a file (kernel-owned, time-wait)
  std::optional<TcpRttInfo> rtt;  // with TcpDumpInfo::rtt, when the kernel sent tcp_info
};

// What a dump asks the kernel for beside the rows.
enum class TcpDumpInfo { none, rtt };

// One SOCK_DIAG_BY_FAMILY reply message; empty for anything else.
std::optional<TcpSocketRow> parse_inet_diag_message(const nlmsghdr& msg);

// TCP sockets of one family (AF_INET or AF_INET6) whose state bit is in
// state_mask (1 << TCP_ESTABLISHED for established ones), in kernel order.
// With TcpDumpInfo::rtt each row carries its tcp_info's RTT figures.
RtnlResult<std::vector<TcpSocketRow>> dump_tcp_sockets(int family, std::uint32_t state_mask,
                                                       std::string* record = nullptr,
                                                       TcpDumpInfo info = TcpDumpInfo::none);

// Rows of a recorded dump (NetlinkSocket::record_to format).
RtnlResult<std::vector<TcpSocketRow>> tcp_sockets_from_recording(const std::string& recording);

// Inodes of the sockets this process holds open ("socket:[N]" links in fd/),
// sorted; empty when the folder cannot be read.
std::vector<std::uint64_t> own_socket_inodes(const std::string& proc_self = "/proc/self");

// The owning process of each given socket inode, from the fd/ links of every
// process this user may read under proc_root; inodes without a readable owner
// are left out. The walk stops once every inode is found.
std::map<std::uint64_t, std::uint32_t> socket_owners(const std::vector<std::uint64_t>& inodes,
                                                     const std::string& proc_root = "/proc");

}  // namespace lineest::os
