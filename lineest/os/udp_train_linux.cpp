#include "lineest/os/udp_train.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/net_tstamp.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "lineest/os/burst_sockets.h"
#include "lineest/os/probe_socket_common.h"

namespace lineest::os {
namespace {

namespace pd = probe_detail;

constexpr int kIcmpTimeExceeded = 11;
constexpr int kFloodTtl = 255;
constexpr int kWakeMs = 2;             // the wait re-checks cancel and the early stop this often
constexpr int kSendWaitMs = 50;        // one POLLOUT wait of a blocked sender
constexpr int kMaxAbsorbedPerSend = 8; // pending ICMP errors absorbed before a send gives up
constexpr double kNsPerMs = 1e6;
// A batched burst leaves in sends of this many datagrams (UDP segmentation
// offload: the kernel cuts one buffer into datagrams of gso_size): 44 x 1472 B
// stay under the 64 KiB a UDP send may carry. One datagram per send costs a
// system call and a pass through the stack per frame, which on a busy or
// virtual host is slower than a fast uplink drains it: the burst then builds
// no queue. A batch reaches the interface at once.
constexpr int kBatchDatagrams = 44;
// A paced burst leaves in batches of at least this many datagrams (12 kB, 0.2 ms
// at 500 Mbit/s), and at faster paces of up to kPacedBatchNs of the pace (a
// system call and a pass through the forwarding of the lab's router per batch:
// on a busy host a gigabit pace in 8-datagram batches fell to a quarter).
constexpr int kPacedBatchDatagrams = 8;
constexpr double kPacedBatchNs = 500000;
// A paced sender held up (a busy host) sends at most this much of what it
// missed at once and goes on at its pace from there: a longer clump would
// reach the hops after the shaper faster than they may carry it.
constexpr std::int64_t kPaceStallNs = 1000000;
// A paced sender sleeps to each batch's time and spins only the last few
// microseconds (a timer's wake-up comes that late).
constexpr std::int64_t kPaceSpinNs = 20000;
constexpr std::size_t kFrameHeaderBytes = 42;  // UDP 8 + IP 20 + Ethernet 14
constexpr std::size_t kMaxBatchBytes = 65507;  // the largest UDP payload one send may carry
#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;  // linux/udp.h; older C library headers lack it
#endif

bool pending_icmp_error(int err) {
  return err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNREFUSED || err == EPROTO ||
         err == EHOSTDOWN || err == ENONET;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int ask_send_buffer(int fd) {
  const int ask = kAskedSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &ask, sizeof ask);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);  // room for the answers of a train
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len);
  return got / 2;  // the kernel reports twice the granted size (it counts its overhead)
}

// The receive stamps of ICMP errors (SO_TIMESTAMPNS carries the arrival time).
bool enable_rx_stamps(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

sockaddr_in to_addr(std::uint32_t be, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = be;
  to.sin_port = htons(port);
  return to;
}

// One datagram; waits for POLLOUT while the buffer is full; absorbs pending ICMP
// errors (keeping the Time-Exceeded ones for the caller). Returns bytes taken or -1.
ssize_t send_one(int fd, const sockaddr_in& to, const void* data, std::size_t length,
                 std::vector<std::int64_t>* te_stamps, const std::function<bool()>& cancelled,
                 const std::function<void(const pd::ErrQueueEntry&)>* take = nullptr) {
  int absorbed = 0;
  for (;;) {
    const ssize_t n = ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return n;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (cancelled && cancelled()) return -1;
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, kSendWaitMs);
      continue;
    }
    if (pending_icmp_error(err) && absorbed < kMaxAbsorbedPerSend) {
      ++absorbed;
      while (auto e = pd::read_error_queue(fd)) {
        if (take != nullptr) {
          (*take)(*e);
        } else if (te_stamps != nullptr && e->kind == pd::ErrQueueEntry::Kind::icmp &&
                   e->icmp_type == kIcmpTimeExceeded) {
          te_stamps->push_back(e->stamp_realtime_ns.value_or(pd::realtime_now_ns()));
        }
      }
      continue;
    }
    return -1;
  }
}

// Turns on segmentation of one send into datagrams of `datagram_bytes`;
// false where the kernel has no such offload.
bool enable_batching(int fd, std::size_t datagram_bytes) {
  const int size = static_cast<int>(datagram_bytes);
  return datagram_bytes > 0 && ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
}

void disable_batching(int fd) {
  const int off = 0;
  ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &off, sizeof off);
}

// The datagrams one batched send may carry (1 when batching is off).
int batch_datagrams(bool batching, std::size_t datagram_bytes) {
  if (!batching || datagram_bytes == 0) return 1;
  return std::max(1, std::min(kBatchDatagrams, static_cast<int>(kMaxBatchBytes / datagram_bytes)));
}

// A batch the route cannot segment (an interface without checksum offload
// refuses it with EIO; EINVAL on kernels that know the option but not the case).
bool batch_refused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP; }

}  // namespace

UdpTrainAnswer send_udp_train(const UdpTrainRequest& request) {
  UdpTrainAnswer out;
  if (request.destination_be == 0 || request.count <= 0) return out;
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP)};
  if (s.fd < 0) {
    out.error = errno;
    return out;
  }
  const int on = 1;
  const int ttl = request.ttl;
  if (::setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(s.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
    out.error = errno;
    return out;
  }
  out.granted_send_buffer = ask_send_buffer(s.fd);
  // Send and receive stamps from the kernel: the train's times run from the
  // first datagram's send stamp, so a sender held up between reading the clock
  // and sending (a busy host) does not lengthen them. Without send stamps they
  // run from the clock read just before the first send.
  const bool stamped = pd::enable_timestamping(s.fd);
  if (!stamped) enable_rx_stamps(s.fd);
  const std::vector<std::uint8_t> payload(request.payload_bytes, 0);
  std::vector<std::int64_t> te_ns, read_ns;
  std::vector<int> answered;
  std::vector<std::uint16_t> ports;  // each datagram's destination port, in sending order
  std::vector<std::int64_t> tx_ns(static_cast<std::size_t>(request.count), 0);  // 0: no send stamp
  out.ok = true;

  std::int64_t t0 = pd::realtime_now_ns();
  bool t0_from_kernel = false;
  const std::function<void(const pd::ErrQueueEntry&)> take = [&](const pd::ErrQueueEntry& e) {
    if (e.kind == pd::ErrQueueEntry::Kind::icmp && e.icmp_type == kIcmpTimeExceeded) {
      const std::int64_t now = pd::realtime_now_ns();
      te_ns.push_back(e.stamp_realtime_ns.value_or(now));
      read_ns.push_back(now);
      const auto at = std::find(ports.begin(), ports.end(), e.original_port);
      answered.push_back(e.original_port != 0 && at != ports.end() ? static_cast<int>(at - ports.begin()) : -1);
    } else if (e.kind == pd::ErrQueueEntry::Kind::tx_stamp && e.stamp_realtime_ns) {
      if (e.stamp_id < tx_ns.size()) tx_ns[e.stamp_id] = *e.stamp_realtime_ns;
      if (e.stamp_id == 0 && !t0_from_kernel) {
        t0 = *e.stamp_realtime_ns;
        t0_from_kernel = true;
      }
    }
  };
  for (int i = 0; i < request.count; ++i) {
    const std::uint16_t port = request.next_port ? request.next_port() : static_cast<std::uint16_t>(33434 + i);
    ports.push_back(port);
    const sockaddr_in to = to_addr(request.destination_be, port);
    if (send_one(s.fd, to, payload.data(), payload.size(), &te_ns, request.cancelled, stamped ? &take : nullptr) <
        0)
      break;
    ++out.sent;
  }

  const auto to_ms = [&](const std::vector<std::int64_t>& ns_list) {
    std::vector<double> v;
    v.reserve(ns_list.size());
    for (std::int64_t ns : ns_list) v.push_back(static_cast<double>(ns - t0) / kNsPerMs);
    return v;
  };
  const auto stamps_ms = [&] { return to_ms(te_ns); };
  const std::int64_t deadline = t0 + static_cast<std::int64_t>(request.timeout_s * 1e9);
  for (;;) {
    if (static_cast<int>(te_ns.size()) >= request.count) break;
    if (request.cancelled && request.cancelled()) break;
    const std::int64_t now = pd::realtime_now_ns();
    if (now >= deadline) break;
    if (request.wait_over && request.wait_over(stamps_ms(), static_cast<double>(now - t0) / kNsPerMs)) break;
    pollfd pfd{s.fd, 0, 0};  // POLLERR is always reported
    const int pr = ::poll(&pfd, 1, kWakeMs);
    if (pr <= 0) continue;
    bool read_any = false;
    while (auto e = pd::read_error_queue(s.fd)) {
      read_any = true;
      take(*e);
    }
    if (!read_any) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    }
  }
  // Send stamps may still wait behind the answers.
  while (stamped) {
    const auto e = pd::read_error_queue(s.fd);
    if (!e) break;
    take(*e);
  }
  out.arrivals_ms = stamps_ms();
  out.read_ms = to_ms(read_ns);
  out.answered = std::move(answered);
  out.send_stamped = t0_from_kernel;
  if (stamped) {
    tx_ns.resize(static_cast<std::size_t>(out.sent));
    for (std::int64_t ns : tx_ns) {
      out.sent_ms.push_back(ns != 0 ? static_cast<double>(ns - t0) / kNsPerMs
                                    : std::numeric_limits<double>::quiet_NaN());
    }
  }
  return out;
}

UdpSender::UdpSender(int fd, std::uint32_t destination_be, std::uint16_t port, int granted)
    : fd_(fd), destination_be_(destination_be), port_(port), granted_(granted) {}

UdpSender::UdpSender(UdpSender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      destination_be_(other.destination_be_),
      port_(other.port_),
      granted_(other.granted_) {}

UdpSender& UdpSender::operator=(UdpSender&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    destination_be_ = other.destination_be_;
    port_ = other.port_;
    granted_ = other.granted_;
  }
  return *this;
}

UdpSender::~UdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<UdpSender> UdpSender::open(std::uint32_t destination_be, std::uint16_t port, int ttl) {
  if (destination_be == 0) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int granted = ask_send_buffer(fd);
  return UdpSender(fd, destination_be, port, granted);
}

bool UdpSender::set_ttl(int ttl) { return ::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0; }

std::size_t UdpSender::send(const void* data, std::size_t length) {
  const sockaddr_in to = to_addr(destination_be_, port_);
  for (int absorbed = 0;; ++absorbed) {
    const ssize_t n = ::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!pending_icmp_error(errno) || absorbed >= kMaxAbsorbedPerSend) return 0;
  }
}

bool UdpSender::wait_writable(int timeout_ms) {
  pollfd pfd{fd_, POLLOUT, 0};
  return ::poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & POLLOUT) != 0;
}

OverflowBurstAnswer send_overflow_burst(const OverflowBurstRequest& request) {
  OverflowBurstAnswer out;
  if (request.flood_be == 0 || request.marker_be == 0) return out;
  Fd flood{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP)};
  Fd marker{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP)};
  if (flood.fd < 0 || marker.fd < 0) return out;
  const int on = 1;
  const int flood_ttl = kFloodTtl;
  const int marker_ttl = request.marker_ttl;
  if (::setsockopt(flood.fd, IPPROTO_IP, IP_TTL, &flood_ttl, sizeof flood_ttl) != 0 ||
      ::setsockopt(marker.fd, IPPROTO_IP, IP_TTL, &marker_ttl, sizeof marker_ttl) != 0 ||
      ::setsockopt(marker.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
    return out;
  }
  out.granted_send_buffer = ask_send_buffer(flood.fd);
  // The marker's send and its answer carry kernel stamps; so does the first
  // flood frame (send stamps for it alone: the option is on for its send only,
  // the stamp request travels with the datagram).
  if (!pd::enable_timestamping(marker.fd)) enable_rx_stamps(marker.fd);
  const bool flood_stamped = pd::enable_timestamping(flood.fd);
  bool batching = request.batched && enable_batching(flood.fd, request.payload_bytes);
  const std::vector<std::uint8_t> payload(
      request.payload_bytes * static_cast<std::size_t>(batch_datagrams(batching, request.payload_bytes)), 0);
  const sockaddr_in flood_to = to_addr(request.flood_be, request.flood_port);
  const sockaddr_in marker_to = to_addr(request.marker_be, request.marker_port);
  out.sent_ms.reserve(static_cast<std::size_t>(std::max(request.frames, 0)) + 1);

  const std::int64_t t0 = pd::realtime_now_ns();
  const auto ms_since_t0 = [t0](std::int64_t ns) { return static_cast<double>(ns - t0) / kNsPerMs; };
  const std::uint8_t one = 0;
  const std::size_t inner_count = request.inner_markers.size();
  out.inner_marker_ms.assign(inner_count, std::nullopt);
  // The marker socket's answers: the end marker's at marker_port, the inner
  // markers' at the ports after it. A send may meet an answer pending (an
  // earlier marker's), which is taken here too.
  const std::function<void(const pd::ErrQueueEntry&)> take_marker = [&](const pd::ErrQueueEntry& e) {
    if (e.kind == pd::ErrQueueEntry::Kind::icmp && e.icmp_type == kIcmpTimeExceeded) {
      const double at = ms_since_t0(e.stamp_realtime_ns.value_or(pd::realtime_now_ns()));
      const int inner = static_cast<int>(e.original_port) - static_cast<int>(request.marker_port) - 1;
      if (inner_count == 0 || e.original_port == request.marker_port) {
        if (!out.marker_ms) out.marker_ms = at;
      } else if (inner >= 0 && inner < static_cast<int>(inner_count) && !out.inner_marker_ms[inner]) {
        out.inner_marker_ms[inner] = at;
      }
    } else if (e.kind == pd::ErrQueueEntry::Kind::tx_stamp && e.stamp_realtime_ns && !out.marker_tx_ms &&
               e.stamp_id == inner_count) {
      out.marker_tx_ms = ms_since_t0(*e.stamp_realtime_ns);
    }
  };
  std::size_t next_inner = 0;
  std::int64_t pace_start_ns = 0;
  int pace_from = request.pace_after;  // the frame the pace is counted from (moves after a stall)
  // A burst must leave back to back, a paced one at its batches' times: where
  // permitted the sender runs above every ordinary task for the sends (a few
  // milliseconds, tens when paced), so a busy machine does not hold it up
  // between them.
  ThreadPolicy saved_policy;
  const bool realtime = raise_thread_realtime(&saved_policy) == 0;
  struct Restore {
    bool on;
    const ThreadPolicy& saved;
    void operator()() {
      if (on) restore_thread_policy(saved);
      on = false;
    }
    ~Restore() { (*this)(); }
  } restore{realtime, saved_policy};
  while (out.frames_sent < request.frames) {
    while (next_inner < inner_count && request.inner_markers[next_inner] <= out.frames_sent) {
      sockaddr_in to = marker_to;
      to.sin_port = htons(static_cast<std::uint16_t>(request.marker_port + 1 + next_inner));
      if (send_one(marker.fd, to, &one, 1, nullptr, request.cancelled, &take_marker) < 0) return out;
      out.inner_sent_ms.push_back(ms_since_t0(pd::realtime_now_ns()));
      ++next_inner;
    }
    int count = std::min(request.frames - out.frames_sent, batch_datagrams(batching, request.payload_bytes));
    if (next_inner < inner_count) count = std::min(count, request.inner_markers[next_inner] - out.frames_sent);
    if (request.pace_after >= 0 && request.pace_Bps > 0 && out.frames_sent >= request.pace_after) {
      // The paced part: small batches, each when the pace allows it.
      if (pace_start_ns == 0) pace_start_ns = pd::realtime_now_ns();
      const double wire = static_cast<double>(request.payload_bytes + kFrameHeaderBytes);
      count = std::min(count, std::max(kPacedBatchDatagrams,
                                       static_cast<int>(kPacedBatchNs * 1e-9 * request.pace_Bps / wire)));
      const auto due = pace_start_ns + static_cast<std::int64_t>((out.frames_sent - pace_from) * wire /
                                                                 request.pace_Bps * 1e9);
      const std::int64_t now = pd::realtime_now_ns();
      if (now - due > kPaceStallNs) {
        // Counted from kPaceStallNs ago: that much leaves now, the rest is dropped from the plan's time.
        pace_start_ns = now - kPaceStallNs;
        pace_from = out.frames_sent;
        ++out.pace_stalls;
      }
      // Sleeps to the batch's time rather than spinning: a sender spinning
      // above ordinary tasks would keep the softirq work of its own CPU (the
      // forwarding of what it sent, the answers coming in) from running.
      for (std::int64_t left = due - pd::realtime_now_ns(); left > 0; left = due - pd::realtime_now_ns()) {
        if (request.cancelled && request.cancelled()) return out;
        if (left > kPaceSpinNs) {
          const timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
          ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
        }
      }
    }
    const std::size_t length = request.payload_bytes * static_cast<std::size_t>(count);
    errno = 0;
    if (send_one(flood.fd, flood_to, payload.data(), length, nullptr, request.cancelled) < 0) {
      // The route cannot take batches: the rest leaves one datagram per send.
      if (batching && count > 1 && batch_refused(errno)) {
        disable_batching(flood.fd);
        batching = false;
        continue;
      }
      break;
    }
    // Every datagram of a batch reached the interface when its send returned.
    const double returned_ms = ms_since_t0(pd::realtime_now_ns());
    out.sent_ms.insert(out.sent_ms.end(), static_cast<std::size_t>(count), returned_ms);
    if (out.frames_sent == 0 && flood_stamped) {
      const int reporting_only = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
      ::setsockopt(flood.fd, SOL_SOCKET, SO_TIMESTAMPING, &reporting_only, sizeof reporting_only);
    }
    out.frames_sent += count;
    if (count > 1) out.batched = true;
  }
  if (send_one(marker.fd, marker_to, &one, 1, nullptr, request.cancelled, &take_marker) < 0) return out;
  out.sent_ms.push_back(ms_since_t0(pd::realtime_now_ns()));
  restore();
  out.ok = true;
  const std::int64_t deadline = t0 + static_cast<std::int64_t>(request.marker_timeout_s * 1e9);
  while (!out.marker_ms) {
    if (request.cancelled && request.cancelled()) break;
    const std::int64_t now = pd::realtime_now_ns();
    if (now >= deadline) break;
    pollfd pfd{marker.fd, 0, 0};
    if (::poll(&pfd, 1, kWakeMs) <= 0) continue;
    while (auto e = pd::read_error_queue(marker.fd)) take_marker(*e);
  }
  // Inner markers answered before the end marker; what is still queued is read.
  while (auto e = pd::read_error_queue(marker.fd)) take_marker(*e);
  if (flood_stamped) {
    while (auto e = pd::read_error_queue(flood.fd)) {
      if (e->kind == pd::ErrQueueEntry::Kind::tx_stamp && e->stamp_id == 0 && e->stamp_realtime_ns) {
        out.first_tx_ms = ms_since_t0(*e->stamp_realtime_ns);
        break;
      }
    }
  }
  return out;
}

}  // namespace lineest::os
