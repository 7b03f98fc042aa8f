/*
 * Sends small and full-size UDP datagrams and turns the ICMP answers on a socket's error queue
 * into times. The sockets come from udp_socket and never block, so waiting happens in poll(). For
 * a burst, open makes a body and a marker socket, the caller mixes send_body and send_marker, and
 * take_time_exceeded drains the answers as monotonic times. HopProbeSocket does the send and the
 * wait in one rtt_ms call. The link speed and thread policy helpers share no state with the
 * sockets.
 */
#include "lineest/os/burst_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lineest/os/clock.h"
#include "lineest/os/interfaces.h"
#include "lineest/os/probe_socket_common.h"

namespace lineest::os {
namespace {

namespace pd = probe_detail;

constexpr int kIcmpTimeExceeded = 11;
constexpr int kBodyTtl = 255;
constexpr std::size_t kBodyPayloadBytes = 1472;     // a full Ethernet frame of UDP
constexpr int kAnswerBufferBytes = 4 * 1024 * 1024;  // room for the answers of a long burst
constexpr int kMaxAbsorbed = 8;                      // pending ICMP errors absorbed per send
constexpr int kPollSliceMs = 5;                      // a hop probe's wait re-checks cancel this often
constexpr double kNsPerMs = 1e6;
constexpr double kBytesPerMbit = 125000.0;

const std::uint8_t kZeros[kBodyPayloadBytes] = {};

// These errors can stem from an ICMP answer to an earlier datagram. The kernel reports them on the
// next sendto instead of sending, so they say nothing about the datagram at hand.
bool pending_icmp_error(int err) {
  return err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNREFUSED || err == EPROTO || err == EHOSTDOWN ||
         err == ENONET;
}

// The address is already in network byte order and is stored as it is; only the port is converted.
sockaddr_in to_addr(std::uint32_t be, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = be;
  a.sin_port = htons(port);
  return a;
}

// Realtime kernel stamp -> monotonic ns.
std::int64_t to_monotonic(std::int64_t realtime_stamp_ns) {
  // Both clocks are read now and their difference is taken off the stamp: a stamp 3 ms behind the
  // wall clock becomes the monotonic time 3 ms ago.
  return realtime_stamp_ns - (pd::realtime_now_ns() - monotonic_ns());
}

// Returns the descriptor, -1 when socket() fails or -2 when bind() fails, with *err set in both
// failures. BurstSockets::open relies on the two values to name the failing step.
int udp_socket(int ttl, std::uint32_t bind_be, int ifindex, bool answers, int* err) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  if (answers) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int rcv = kAnswerBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  if (bind_be != 0) {
    // Port 0 leaves the choice of the local port to the kernel; only the source address is fixed.
    const sockaddr_in local = to_addr(bind_be, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      *err = errno;
      ::close(fd);
      return -2;
    }
  } else if (ifindex > 0) {
    // IP_UNICAST_IF expects the interface index in network byte order.
    const std::uint32_t idx = htonl(static_cast<std::uint32_t>(ifindex));
    ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &idx, sizeof idx);
  }
  return fd;
}

// A pending error is cleared by being reported, so the same datagram is simply sent again. With
// kMaxAbsorbed at 8, the ninth such failure in a row returns false. Any other error except EINTR,
// a full send buffer included, returns false at once, since nothing here waits for room.
bool send_absorbing(int fd, const sockaddr_in& to, const void* data, std::size_t len) {
  for (int absorbed = 0;; ++absorbed) {
    const ssize_t n = ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (!pending_icmp_error(errno) || absorbed >= kMaxAbsorbed) return false;
  }
}

}  // namespace

bool parse_ipv4(const std::string& text, std::uint32_t& be) {
  in_addr a{};
  // The text is parsed into a local, so be keeps its old value when the text is refused.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  be = a.s_addr;
  return true;
}

BurstSockets::BurstSockets(int body_fd, int marker_fd, const BurstSocketSetup& setup)
    : body_fd_(body_fd), marker_fd_(marker_fd), setup_(setup) {}

// The source is left with -1 in both descriptors, so its destructor closes nothing and each socket
// keeps one owner.
BurstSockets::BurstSockets(BurstSockets&& o) noexcept
    : body_fd_(std::exchange(o.body_fd_, -1)), marker_fd_(std::exchange(o.marker_fd_, -1)), setup_(o.setup_) {}

BurstSockets& BurstSockets::operator=(BurstSockets&& o) noexcept {
  if (this != &o) {
    // The sockets held so far are closed before the new ones are taken over; the self check keeps
    // a self-move from closing its own.
    close_all();
    body_fd_ = std::exchange(o.body_fd_, -1);
    marker_fd_ = std::exchange(o.marker_fd_, -1);
    setup_ = o.setup_;
  }
  return *this;
}

BurstSockets::~BurstSockets() { close_all(); }

void BurstSockets::close_all() {
  // Setting the member to -1 as it is closed makes a second call harmless.
  if (body_fd_ >= 0) ::close(std::exchange(body_fd_, -1));
  if (marker_fd_ >= 0) ::close(std::exchange(marker_fd_, -1));
}

std::optional<BurstSockets> BurstSockets::open(const BurstSocketSetup& setup, std::string* step, int* err) {
  int e = 0;
  // The body socket goes without IP_RECVERR, so answers to body datagrams are not queued among
  // those to the markers.
  const int body = udp_socket(kBodyTtl, setup.bind_be, setup.ifindex, false, &e);
  if (body < 0) {
    if (step != nullptr) *step = body == -2 ? "bind" : "socket";
    if (err != nullptr) *err = e;
    return std::nullopt;
  }
  const int marker = udp_socket(setup.hop_ttl, setup.bind_be, setup.ifindex, true, &e);
  // No BurstSockets owns the body socket yet, so this path has to close it by hand.
  if (marker < 0) {
    ::close(body);
    if (step != nullptr) *step = marker == -2 ? "bind" : "socket";
    if (err != nullptr) *err = e;
    return std::nullopt;
  }
  return BurstSockets(body, marker, setup);
}

bool BurstSockets::send_body(int wait_ms) {
  const sockaddr_in to = to_addr(setup_.flood_be, setup_.flood_port);
  for (int round = 0; round < 2; ++round) {
    const ssize_t n = ::sendto(body_fd_, kZeros, kBodyPayloadBytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return true;
    if (errno == EINTR) {
      // An interrupted call does not use up one of the two attempts.
      --round;
      continue;
    }
    // Only a lack of room is worth waiting for. With wait_ms at 0 or below, a full buffer gives
    // false at once.
    if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) || wait_ms <= 0) return false;
    pollfd p{body_fd_, POLLOUT, 0};
    ::poll(&p, 1, wait_ms);
  }
  return false;
}

bool BurstSockets::send_marker() {
  const std::uint8_t one = 0;
  return send_absorbing(marker_fd_, to_addr(setup_.marker_be, setup_.marker_port), &one, 1);
}

void BurstSockets::take_time_exceeded(int timeout_ms, std::vector<std::int64_t>& arrivals_ns) {
  if (timeout_ms > 0) {
    pollfd p{marker_fd_, 0, 0};  // POLLERR is always reported
    ::poll(&p, 1, timeout_ms);
  }
  // Entries of other kinds are taken off the queue and dropped. An answer without a kernel stamp
  // gets the time at which it is read here.
  while (auto e = pd::read_error_queue(marker_fd_)) {
    if (e->kind == pd::ErrQueueEntry::Kind::icmp && e->icmp_type == kIcmpTimeExceeded) {
      arrivals_ns.push_back(e->stamp_realtime_ns ? to_monotonic(*e->stamp_realtime_ns) : monotonic_ns());
    }
  }
}

std::optional<HopProbeSocket> HopProbeSocket::open(std::uint32_t marker_be, std::uint16_t port, int hop_ttl,
                                                   std::uint32_t bind_be, int ifindex, int* err) {
  int e = 0;
  const int fd = udp_socket(hop_ttl, bind_be, ifindex, true, &e);
  if (fd < 0) {
    if (err != nullptr) *err = e;
    return std::nullopt;
  }
  return HopProbeSocket(fd, marker_be, port);
}

HopProbeSocket::HopProbeSocket(HopProbeSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), marker_be_(o.marker_be_), port_(o.port_) {}

HopProbeSocket& HopProbeSocket::operator=(HopProbeSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    marker_be_ = o.marker_be_;
    port_ = o.port_;
  }
  return *this;
}

HopProbeSocket::~HopProbeSocket() {
  if (fd_ >= 0) ::close(fd_);
}

double HopProbeSocket::rtt_ms(double timeout_s, bool (*cancelled)()) {
  while (pd::read_error_queue(fd_)) {
  }  // late answers of earlier probes
  const std::uint8_t one = 0;
  // Two start times are needed: the kernel's stamp is on the wall clock, while the deadline runs
  // on the monotonic one. A stamp 12,500,000 ns after t0_real gives 12.5 ms.
  const std::int64_t t0_real = pd::realtime_now_ns();
  const std::int64_t t0 = monotonic_ns();
  if (!send_absorbing(fd_, to_addr(marker_be_, port_), &one, 1)) return -1;
  const std::int64_t deadline = t0 + static_cast<std::int64_t>(timeout_s * 1e9);
  for (;;) {
    if (cancelled != nullptr && cancelled()) return -1;
    const std::int64_t now = monotonic_ns();
    if (now > deadline) return -1;
    pollfd p{fd_, 0, 0};
    // The added 1 rounds up, so the last fraction of a millisecond is still slept rather than spun
    // through: 300,000 ns left gives 0 + 1 = 1 ms. With 80 ms left the wait is cut to the 5 ms
    // slice, after which cancelled() is asked again.
    const auto left_ms = static_cast<int>((deadline - now) / 1000000) + 1;
    ::poll(&p, 1, left_ms < kPollSliceMs ? left_ms : kPollSliceMs);
    while (auto e = pd::read_error_queue(fd_)) {
      if (e->kind == pd::ErrQueueEntry::Kind::icmp && e->icmp_type == kIcmpTimeExceeded) {
        const std::int64_t at = e->stamp_realtime_ns ? *e->stamp_realtime_ns : pd::realtime_now_ns();
        return static_cast<double>(at - t0_real) / kNsPerMs;
      }
    }
  }
}

double link_speed_Bps(int ifindex) {
  if (ifindex <= 0) return 0;
  LinkInfo link;
  if (read_link(ifindex, link) != 0 || !link.speed_mbps || *link.speed_mbps == 0) return 0;
  // A link of 1000 Mbit/s gives 1000 * 125000 = 125,000,000 bytes per second.
  return static_cast<double>(*link.speed_mbps) * kBytesPerMbit;
}

int raise_thread_realtime(ThreadPolicy* saved) {
  sched_param old{};
  int policy = 0;
  // The old policy is stored before the change, so *saved is filled even when the raise is then
  // refused.
  if (pthread_getschedparam(pthread_self(), &policy, &old) == 0 && saved != nullptr) {
    saved->policy = policy;
    saved->priority = old.sched_priority;
  }
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_FIFO);  // above every normal thread, below the kernel's own
  // The pthread call returns its error code instead of setting errno, so the result can be passed
  // on directly.
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

// Acts on the calling thread, so it has to run on the same thread that called
// raise_thread_realtime.
void restore_thread_policy(const ThreadPolicy& saved) {
  sched_param p{};
  p.sched_priority = saved.priority;
  pthread_setschedparam(pthread_self(), saved.policy, &p);
}

}  // namespace lineest::os
