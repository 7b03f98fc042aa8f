// The smoothed RTT of the live TCP connections, read from the kernel's socket
// table while the capture runs. Packets give sequence numbers but not the
// sender's RTT estimate; the kernel keeps that per socket (tcp_info). Once a
// second a dump of the established connections turns each one with an RTT
// sample into a TCP statistics record carrying only SRtt (microseconds), keyed
// by the connection id its packets give, so the byte table folds it into the
// connection's window minimum like any other statistics sample:
//   record = {tcb(ends), SRtt = tcpi_rtt}   for each established socket with tcpi_rtt > 0
// Only connections the byte table already holds take a record: those seen on
// the measured interface (loopback and other links stay out). Nothing here
// estimates anything. One thread (the capture's) uses it; times are
// capture-clock ticks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lineest/capture/capture_records.h"
#include "lineest/capture/tcb_byte_table.h"
#include "lineest/os/sock_diag.h"

namespace lineest {

inline constexpr double kSocketRttPoll_s = 1;  // one dump a second: a few kB from the kernel

// The two ends of a socket row as its packets carry them: a dual-stack socket
// talking IPv4 (both ends IPv4-mapped) is IPv4.
struct SocketRowEnds {
  std::array<std::uint8_t, 16> local{}, remote{};
  bool v6 = false;
};
SocketRowEnds socket_row_ends(const os::TcpSocketRow& row);
// The connection id the capture gives the packets of this socket.
std::uint64_t socket_row_tcb(const os::TcpSocketRow& row);

// The SRtt record of one socket row at `time`: empty when the row is not an
// established connection or has no RTT sample yet.
std::optional<TcpStatsSample> socket_srtt_sample(const os::TcpSocketRow& row, std::int64_t time);

// Merges each record into the entry of its connection when the table holds
// one, at that entry's latest packet time: the kernel's figure moves no
// packet clock, so no later frame of the connection looks out of order.
// Returns how many merged.
int merge_socket_srtts(TcbByteTable& table, const std::vector<TcpStatsSample>& samples);

class SocketRttPoll {
 public:
  // The established TCP sockets with their RTT figures; empty when no family could be read.
  using Dump = std::function<std::optional<std::vector<os::TcpSocketRow>>()>;
  SocketRttPoll(Dump dump, std::int64_t ticks_hz);

  // When a poll is due at `now` (the first at once, then every
  // kSocketRttPoll_s, and at once after the clock stepped back), the records
  // of one dump, stamped `now`; otherwise none.
  [[nodiscard]] std::vector<TcpStatsSample> poll(std::int64_t now);
  void reset();
  [[nodiscard]] int polls() const { return polls_; }
  [[nodiscard]] int failures() const { return failures_; }

 private:
  Dump dump_;
  std::int64_t interval_ticks_;
  std::int64_t last_ = 0;
  bool polled_ = false;
  int polls_ = 0;
  int failures_ = 0;
};

// The production dump: both families of the calling thread's network namespace.
[[nodiscard]] std::optional<std::vector<os::TcpSocketRow>> dump_socket_rtts();

}  // namespace lineest
