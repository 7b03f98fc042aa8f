// The kernel's TCP socket table through NETLINK_SOCK_DIAG (inet_diag): one dump
// per address family, unprivileged, in the calling thread's network namespace.
// A row carries the two ends, the TCP state, the owner's uid and the socket's
// inode, and on request the socket's tcp_info: its RTT figures, and its
// progress (bytes acknowledged and received, data in flight, the last arrivals)
// with the state of its retransmission timer. Whether the socket belongs to
// this process is answered from the inodes of /proc/self/fd (a full inode ->
// pid walk of /proc is not needed).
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
// TCP states of a connection that opened and may still move data: established,
// or closing with data possibly still in flight (not a connection attempt, a
// listener, or one that is done).
inline constexpr std::uint32_t kTcpOpenedMask = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) |
                                                (1U << TCP_FIN_WAIT2) | (1U << TCP_CLOSE_WAIT) |
                                                (1U << TCP_LAST_ACK) | (1U << TCP_CLOSING);
inline constexpr unsigned kTcpStateMaskBits = 32;  // a state is a bit of an inet_diag state mask
[[nodiscard]] constexpr bool tcp_state_opened(std::uint8_t state) {
  return state < kTcpStateMaskBits && ((kTcpOpenedMask >> state) & 1U) != 0;
}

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

// What one socket's tcp_info says about its progress and its retransmission
// timer. Fields the kernel's copy is too short for are absent.
struct TcpProgressInfo {
  std::uint8_t retransmits = 0;  // RTO retransmissions of the oldest unacknowledged segment in a row
  std::uint8_t backoff = 0;      // RTO firings since the last ACK (the timer's exponential back-off)
  std::uint32_t rto_us = 0;      // the retransmission time-out as it stands, back-off included
  std::uint32_t unacked = 0;     // segments sent and not yet acknowledged
  std::uint32_t snd_mss = 0;     // the payload of a full segment it sends
  std::uint32_t last_data_sent_ms = 0;  // since the last data segment went out
  std::uint32_t last_data_recv_ms = 0;  // since the last data segment arrived
  std::uint32_t last_ack_recv_ms = 0;   // since the last ACK arrived
  std::optional<std::uint64_t> bytes_acked;     // data the peer acknowledged (from Linux 4.1)
  std::optional<std::uint64_t> bytes_received;  // data received in order (from Linux 4.1)
  // Data sent, resent segments included, and the resent data (from Linux 4.19).
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_retrans;
  // Retransmission time-outs over the connection's life and the time spent
  // recovering from them, ms (from Linux 6.7): what a stall leaves behind once
  // the path answers again.
  std::optional<std::uint16_t> total_rto;
  std::optional<std::uint32_t> total_rto_time_ms;
  bool operator==(const TcpProgressInfo&) const = default;
};

// The progress figures of a tcp_info payload of len bytes; empty when it is
// too short to hold the last-ACK time.
std::optional<TcpProgressInfo> parse_tcp_info_progress(const void* data, std::size_t len);

struct TcpSocketRow {
  int family = 0;  // AF_INET or AF_INET6
  IpAddr local;
  IpAddr remote;
  std::uint16_t local_port = 0;   // host order
  std::uint16_t remote_port = 0;  // host order
  std::uint8_t state = 0;         // TCP_ESTABLISHED, ...
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;        // 0 for sockets without a file (kernel-owned, time-wait)
  std::optional<TcpRttInfo> rtt;            // with TcpDumpInfo::rtt or ::progress, when the kernel sent tcp_info
  std::optional<TcpProgressInfo> progress;  // likewise
};

// What a dump asks the kernel for beside the rows: tcp_info (the rows carry
// both its RTT and its progress figures; the two names say what the caller reads).
enum class TcpDumpInfo { none, rtt, progress };

// One SOCK_DIAG_BY_FAMILY reply message; empty for anything else.
std::optional<TcpSocketRow> parse_inet_diag_message(const nlmsghdr& msg);

// TCP sockets of one family (AF_INET or AF_INET6) whose state bit is in
// state_mask (1 << TCP_ESTABLISHED for established ones), in kernel order.
// With TcpDumpInfo::rtt or ::progress each row carries its tcp_info's figures.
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
