// The kernel's TCP socket table through NETLINK_SOCK_DIAG (inet_diag): one dump
// per address family, unprivileged, in the calling thread's network namespace.
// A row carries the two ends, the TCP state, the owner's uid and the socket's
// inode; whether the socket belongs to this process is answered from the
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

struct TcpSocketRow {
  int family = 0;  // AF_INET or AF_INET6
  IpAddr local;
  IpAddr remote;
  std::uint16_t local_port = 0;   // host order
  std::uint16_t remote_port = 0;  // host order
  std::uint8_t state = 0;         // TCP_ESTABLISHED, ...
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;        // 0 for sockets without a file (kernel-owned, time-wait)
};

// One SOCK_DIAG_BY_FAMILY reply message; empty for anything else.
std::optional<TcpSocketRow> parse_inet_diag_message(const nlmsghdr& msg);

// TCP sockets of one family (AF_INET or AF_INET6) whose state bit is in
// state_mask (1 << TCP_ESTABLISHED for established ones), in kernel order.
RtnlResult<std::vector<TcpSocketRow>> dump_tcp_sockets(int family, std::uint32_t state_mask,
                                                       std::string* record = nullptr);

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
