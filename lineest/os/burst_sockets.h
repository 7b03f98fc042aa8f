// Sockets of the burst-queue measurements: full-size body datagrams towards the
// flood host (TTL 255) and one-byte markers that expire at the hop TTL, whose
// Time-Exceeded answers land on the marker socket's error queue (IP_RECVERR)
// with the kernel's arrival stamp (SO_TIMESTAMPNS). Only the answers to our own
// markers count, and their times do not depend on how soon a thread looks: a
// reader may block in poll() instead of spinning on a host-wide counter.
//
// Both sockets are non-blocking. A body send that finds the send buffer full
// waits for POLLOUT up to the caller's limit (pacing is the caller's, in user
// space). After a Time-Exceeded the next marker send may fail once with the
// pending error (EHOSTUNREACH): it is absorbed and the send repeated.
//
// Times are monotonic nanoseconds (CLOCK_MONOTONIC); kernel stamps (realtime)
// are moved onto that base with the offset between the two clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lineest::os {

struct BurstSocketSetup {
  std::uint32_t marker_be = 0;
  std::uint16_t marker_port = 33434;
  std::uint32_t flood_be = 0;
  std::uint16_t flood_port = 40000;
  int hop_ttl = 2;
  std::uint32_t bind_be = 0;  // 0 = no bind
  int ifindex = 0;            // > 0 and no bind: IP_UNICAST_IF
};

class BurstSockets {
 public:
  // Empty on failure; step names the failing step ("socket", "bind"), err its errno.
  static std::optional<BurstSockets> open(const BurstSocketSetup& setup, std::string* step, int* err);
  BurstSockets(BurstSockets&& other) noexcept;
  BurstSockets& operator=(BurstSockets&& other) noexcept;
  BurstSockets(const BurstSockets&) = delete;
  BurstSockets& operator=(const BurstSockets&) = delete;
  ~BurstSockets();

  // One 1472-byte body datagram: true when the kernel took it (waiting up to wait_ms for room).
  bool send_body(int wait_ms);
  // One 1-byte marker at the hop TTL: true when the kernel took it.
  bool send_marker();
  // Waits up to timeout_ms for an answer (0 = only what is queued), then appends
  // the arrival of every queued Time-Exceeded (monotonic ns), in arrival order.
  void take_time_exceeded(int timeout_ms, std::vector<std::int64_t>& arrivals_ns);

 private:
  BurstSockets(int body_fd, int marker_fd, const BurstSocketSetup& setup);
  void close_all();
  int body_fd_ = -1;
  int marker_fd_ = -1;
  BurstSocketSetup setup_;
};

// One hop round trip: a one-byte datagram at the hop TTL on a socket of its own;
// the ms from just before the send to the kernel's arrival stamp of its
// Time-Exceeded. -1 when the socket, the send or the wait fails, after
// timeout_s, or when cancelled() turns true.
class HopProbeSocket {
 public:
  static std::optional<HopProbeSocket> open(std::uint32_t marker_be, std::uint16_t port, int hop_ttl,
                                            std::uint32_t bind_be, int ifindex, int* err);
  HopProbeSocket(HopProbeSocket&& other) noexcept;
  HopProbeSocket& operator=(HopProbeSocket&& other) noexcept;
  HopProbeSocket(const HopProbeSocket&) = delete;
  HopProbeSocket& operator=(const HopProbeSocket&) = delete;
  ~HopProbeSocket();
  double rtt_ms(double timeout_s, bool (*cancelled)());

 private:
  HopProbeSocket(int fd, std::uint32_t marker_be, std::uint16_t port) : fd_(fd), marker_be_(marker_be), port_(port) {}
  int fd_ = -1;
  std::uint32_t marker_be_ = 0;
  std::uint16_t port_ = 0;
};

// The interface's link speed in bytes per second; 0 when unknown.
double link_speed_Bps(int ifindex);

// Parses a dotted IPv4 literal into network byte order; false when it is not one.
bool parse_ipv4(const std::string& text, std::uint32_t& be);

// Runs the calling thread under SCHED_FIFO (priority `level` of the FIFO range)
// when the process may; the previous policy goes to *saved. 0 or the errno of the refusal.
struct ThreadPolicy {
  int policy = 0;
  int priority = 0;
};
int raise_thread_realtime(ThreadPolicy* saved);
void restore_thread_policy(const ThreadPolicy& saved);

}  // namespace lineest::os
