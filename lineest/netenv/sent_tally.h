// What the transfer's own connections sent and resent while a capture ran.
//
// The share an upload resent is what it lost at the line's queue: what it sent
// less that share is what the line delivered of it. Counted from the sockets
// themselves (tcp_info's bytes_sent and bytes_retrans, Linux 4.19), over the
// looks the capture made, it is the transfer's alone and spans what the
// capture saw: the namespace's segment counters also count every other
// program's connections, and from the loop's last pass on they take in the
// sender's start-up overshoot before the capture began. They are counted in
// segments, too, where a share of the bytes is what the rate needs (a shallow
// uplink queue at 10 Mbit/s: 11-17 % of the segments, 10-15 % of the bytes).
//
// A socket counts from the first look of the tally that lists it to the newest;
// one that closed keeps what its last look showed. Sockets that sent nothing
// in between (a download's, another program's idle one) add nothing.
// Pure: observations carry their own monotonic time; memory is bounded
// (kMaxSockets sockets, the newest first seen kept when more come).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "lineest/netenv/socket_key.h"
#include "lineest/os/sock_diag.h"

namespace lineest {

class SentTally {
 public:
  struct Totals {
    std::uint64_t sent_bytes = 0;    // data sent over the tally, resent data included
    std::uint64_t resent_bytes = 0;  // data sent again
    std::uint32_t mss = 0;           // the largest segment payload among the senders
    int sockets = 0;                 // the sockets that sent
  };

  // A capture begins at t_us: what was counted before is dropped.
  void open(std::int64_t t_us);
  // The capture ended: later looks count nothing until the next open.
  void close() { open_ = false; }
  [[nodiscard]] bool is_open() const { return open_; }
  // The TCP sockets as a dump at t_us listed them with their tcp_info progress.
  void see_sockets(std::int64_t t_us, const std::vector<os::TcpSocketRow>& rows);
  // What the sending sockets sent and resent between their first look and
  // their newest; empty when none sent or the kernel keeps no such counters.
  [[nodiscard]] std::optional<Totals> totals() const;

  static constexpr std::size_t kMaxSockets = 256;

 private:
  struct Counted {
    std::uint64_t first_sent = 0, first_resent = 0;
    std::uint64_t sent = 0, resent = 0;
    std::uint32_t mss = 0;
  };
  bool open_ = false;
  std::int64_t opened_us_ = 0;
  std::map<SocketKey, Counted> sockets_;
};

}  // namespace lineest
