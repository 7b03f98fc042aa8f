// Which captured UDP datagrams are the program's own. The packet capture sees
// no owning process (a sample's pid is 0), so a datagram's local port is
// matched against the UDP sockets this process holds: the rows of net/udp and
// net/udp6 whose inode is among the sockets of /proc/self/fd.
//   v4 datagram  own  <=>  the port is held by an own udp socket, or by an own
//                          udp6 socket (dual-stack)
//   v6 datagram  own  <=>  the port is held by an own udp6 socket
// The tables are read once a second, and sooner when a datagram newer than
// the last read shows up on a port that read did not list (a socket opened
// since); a port that asked for such a read once and was still not listed
// (a datagram no socket here receives) asks again only after the next
// periodic read. At most kOwnUdpAskedReads such reads come between two
// periodic ones: a UDP port scan from the network (every datagram to another
// port) costs at most 1 + kOwnUdpAskedReads reads a second, and a port no
// read listed counts as not ours until the next one lists it (a socket of
// ours opened during a scan: its first answers, for at most a second). A
// port once seen as ours stays ours for 30 s after its socket closed (late
// answers to a finished probe train or discovery), unless a socket of another
// process holds it at a later read. Times are capture-clock ticks. One thread
// (the capture's) uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lineest/os/proc_net.h"

namespace lineest {

// One read of the tables: every UDP row, and the inodes of the own sockets (sorted).
struct UdpPortSnapshot {
  std::vector<os::UdpSocketEntry> rows;
  std::vector<std::uint64_t> own_inodes;
};

inline constexpr double kOwnUdpRefresh_s = 1;  // the periodic read
inline constexpr double kOwnUdpKeep_s = 30;     // a closed own port stays own this long
// Reads for unlisted ports between two periodic reads: a read costs 0.1-4 ms
// (2000 sockets on the host), so a scan takes at most a few percent of a core.
inline constexpr int kOwnUdpAskedReads = 4;

class OwnUdpPorts {
 public:
  using Reader = std::function<std::optional<UdpPortSnapshot>()>;
  using Now = std::function<std::int64_t()>;  // the capture clock
  OwnUdpPorts(Reader reader, Now now, std::int64_t ticks_hz);

  // Whether a datagram captured at sample_time on this local port (v6: an
  // IPv6 remote) is the program's own.
  [[nodiscard]] bool is_own(std::uint16_t local_port, bool v6, std::int64_t sample_time);
  [[nodiscard]] int reads() const { return reads_; }

 private:
  using Key = std::pair<std::uint16_t, bool>;  // (port, row of the udp6 table)
  [[nodiscard]] bool owned(std::uint16_t port, bool v6) const;
  void refresh(std::int64_t now);

  Reader reader_;
  Now now_;
  std::int64_t refresh_ticks_;
  std::int64_t keep_ticks_;
  std::map<Key, std::int64_t> own_;  // own port -> when a read last listed it
  std::set<std::uint16_t> listed_;   // every port of the last read
  std::set<std::uint16_t> asked_;    // unlisted ports that asked for a read since the periodic one
  int asked_reads_ = 0;              // reads they caused since the periodic one
  std::int64_t last_read_ = 0;
  bool read_once_ = false;
  int reads_ = 0;
};

// The production reader: the calling thread's tables and /proc/self/fd.
[[nodiscard]] std::optional<UdpPortSnapshot> read_udp_port_snapshot();

}  // namespace lineest
