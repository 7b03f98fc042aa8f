// Trains and bursts of UDP datagrams, answered on their own socket.
//
// A TTL-limited train: `count` datagrams leave back to back through one socket
// with IP_TTL = ttl and IP_RECVERR; every Time-Exceeded about them lands on that
// socket's error queue with the kernel's arrival stamp (SO_TIMESTAMPNS), so the
// arrival times need no busy polling of a host-wide counter and no other
// program's traffic is counted. Stamps are milliseconds from the first
// datagram's kernel send stamp (or, where the kernel gives none, from
// just before the first send; the realtime clock, the clock of the kernel stamps).
//
// Send buffers: the socket asks for kAskedSendBuffer bytes and gets what
// net.core.wmem_max allows; the granted size is read back and reported. A send
// that would block waits for POLLOUT, and only bytes the kernel took count.
// After an ICMP error an unconnected socket may fail its next send with the
// pending error (EHOSTUNREACH ...): the sender absorbs it and sends again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace lineest::os {

// Asked-for send buffer of trains, bursts and floods (4 MiB).
constexpr int kAskedSendBuffer = 4 * 1024 * 1024;

struct UdpTrainRequest {
  std::uint32_t destination_be = 0;
  int ttl = 1;
  int count = 0;
  std::size_t payload_bytes = 1;
  double timeout_s = 1.0;
  // The destination port of each datagram (called once per datagram, in order).
  std::function<std::uint16_t()> next_port;
  // Asked after each wake-up with the arrival stamps so far and the elapsed ms
  // since the first send: true ends the wait. Empty: wait until all answered or the time-out.
  std::function<bool(const std::vector<double>& arrivals_ms, double elapsed_ms)> wait_over;
  std::function<bool()> cancelled;
};

struct UdpTrainAnswer {
  bool ok = false;                   // the socket was set up and the sending began
  int sent = 0;                      // datagrams the kernel took
  std::vector<double> arrivals_ms;   // one per Time-Exceeded, in arrival order
  bool send_stamped = false;         // arrivals run from the first datagram's kernel send stamp
  // Beside each arrival: the datagram it answers (0 = the first sent; -1 where
  // the answer named no datagram of the train), and when this program read it
  // off the socket (ms on the arrivals' clock): a stamp far ahead of its read
  // waited in the socket, one just before it may have been taken late.
  std::vector<int> answered;
  std::vector<double> read_ms;
  // The kernel's send stamp of each datagram taken (ms on the arrivals' clock;
  // NaN where no stamp came): the pace at which the train left this host.
  std::vector<double> sent_ms;
  int granted_send_buffer = 0;       // SO_SNDBUF as read back, in the units it was asked in
  int error = 0;
};

[[nodiscard]] UdpTrainAnswer send_udp_train(const UdpTrainRequest& request);

// One UDP sender socket (floods, bursts): non-blocking, send buffer asked for
// kAskedSendBuffer, a fixed destination.
class UdpSender {
 public:
  // Empty when the socket cannot be made or set up.
  static std::optional<UdpSender> open(std::uint32_t destination_be, std::uint16_t port, int ttl);
  UdpSender(UdpSender&& other) noexcept;
  UdpSender& operator=(UdpSender&& other) noexcept;
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  ~UdpSender();

  int granted_send_buffer() const { return granted_; }
  bool set_ttl(int ttl);
  void set_port(std::uint16_t port) { port_ = port; }
  // Bytes the kernel took (0 when it would block or failed; a pending ICMP error is absorbed).
  std::size_t send(const void* data, std::size_t length);
  // Waits until the socket takes more data or timeout_ms passed; false on time-out.
  bool wait_writable(int timeout_ms);

 private:
  UdpSender(int fd, std::uint32_t destination_be, std::uint16_t port, int granted);
  int fd_ = -1;
  std::uint32_t destination_be_ = 0;
  std::uint16_t port_ = 0;
  int granted_ = 0;
};

// A burst of `frames` datagrams of payload_bytes to flood_be:flood_port (TTL 255),
// with `batched` sent in batches where the kernel segments one send into
// datagrams (so that the host puts them on the interface faster than a fast
// uplink drains them), else one per send; then one 1-byte marker with marker_ttl to marker_be:marker_port; waits up to
// marker_timeout_s (from just before the first burst send) for the marker's Time-Exceeded.
// Where the process may, the sends run under SCHED_FIFO (the lowest real-time
// priority), the wait for the answers as before.
struct OverflowBurstRequest {
  std::uint32_t flood_be = 0;
  std::uint16_t flood_port = 40000;
  int frames = 0;
  std::size_t payload_bytes = 1472;
  std::uint32_t marker_be = 0;
  int marker_ttl = 1;
  std::uint16_t marker_port = 33434;
  double marker_timeout_s = 0.4;
  bool batched = false;
  // Markers inside the burst as well: one after each of these frame counts
  // (ascending, each below `frames`; 0 is before the first), the i-th to marker_port + 1 + i,
  // so that their answers tell the queue's drain at each point of the burst.
  std::vector<int> inner_markers;
  // From `pace_after` frames on (-1: never), the frames leave at pace_Bps (wire
  // bytes per second, UDP, IP and Ethernet headers counted) in small batches.
  // A sender held up (a busy host) goes on at the pace from where it is, never
  // sending what it missed at once.
  int pace_after = -1;
  double pace_Bps = 0;
  std::function<bool()> cancelled;
};

struct OverflowBurstAnswer {
  bool ok = false;                  // both sockets set up, the burst and the marker sent
  int frames_sent = 0;
  std::optional<double> marker_ms;  // the marker's Time-Exceeded, ms since the first send
  int granted_send_buffer = 0;
  // The kernel's send stamps of the first flood frame and of the marker, ms
  // since the first send (empty where the kernel gave none), and the time each
  // send returned (every sent flood frame, then the marker), ms since the first
  // send: the sender's own pace, for telling whether the burst left back to back
  // (the datagrams of one batch all carry the time their send returned).
  std::optional<double> first_tx_ms;
  std::optional<double> marker_tx_ms;
  std::vector<double> sent_ms;
  // Some datagrams left in batches. An interface may count a batch as one
  // packet with one set of headers (a veth does), short of its datagrams' bytes.
  bool batched = false;
  // The inner markers (as asked): when each send returned and its
  // Time-Exceeded, ms since the first send (empty where none came).
  std::vector<double> inner_sent_ms;
  std::vector<std::optional<double>> inner_marker_ms;
  int pace_stalls = 0;  // times the paced part was held up and went on from where it was
};

[[nodiscard]] OverflowBurstAnswer send_overflow_burst(const OverflowBurstRequest& request);

}  // namespace lineest::os
