/*
 * Sends one UDP datagram with a chosen TTL and waits for the ICMP error it provokes, which a
 * router or the destination returns. The socket is set up so that such errors, and the kernel's
 * send stamp where there is one, arrive on its error queue. The send loop first gets the datagram
 * out; the wait loop then polls and drains that queue until an ICMP error, the deadline or a
 * cancel ends it. A setup or send failure returns early with errno in the answer.
 */
#include "lineest/os/udp_probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "lineest/os/clock.h"
#include "lineest/os/probe_socket_common.h"

namespace lineest::os {
namespace {

namespace pd = probe_detail;

// The wait re-checks the cancel predicate at least this often.
constexpr int kCancelPollMs = 5;
// A pending error reported by the send is absorbed and the send repeated this often at most.
constexpr int kMaxResends = 3;

bool pending_icmp_error(int err) {
  return err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNREFUSED || err == EPROTO ||
         err == EHOSTDOWN || err == ENONET;
}

}  // namespace

std::string_view to_string(UdpProbeAnswerKind kind) {
  switch (kind) {
    case UdpProbeAnswerKind::icmp_error: return "icmp_error";
    case UdpProbeAnswerKind::timeout: return "timeout";
    case UdpProbeAnswerKind::cancelled: return "cancelled";
    case UdpProbeAnswerKind::failed: return "failed";
  }
  return "failed";
}

UdpProbeAnswer send_udp_ttl_probe(const UdpProbeRequest& request) {
  UdpProbeAnswer out;
  if (request.destination_be == 0) {
    out.error = EINVAL;
    return out;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const int ttl = request.ttl;
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
    out.error = errno;
    return out;
  }
  // Turning path MTU discovery off leaves the don't-fragment bit clear, so a payload above the MTU
  // can be split on the way.
  if (request.allow_fragments) {
    const int pmtu = IP_PMTUDISC_DONT;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  pd::enable_timestamping(fd);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = request.destination_be;
  to.sin_port = htons(request.port);
  const std::vector<std::uint8_t> payload(request.payload_bytes, 0);

  // Read once before the first attempt, so time spent on resends counts towards both the deadline
  // and the fallback round trip.
  const std::int64_t sent_mono = monotonic_ns();
  for (;;) {
    const ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (pending_icmp_error(err) && out.resends < kMaxResends) {
      // Entries drained here are dropped, so the wait loop cannot take them for the answer.
      while (pd::read_error_queue(fd)) {
      }
      ++out.resends;
      continue;
    }
    out.error = err;
    return out;
  }

  const double timeout_s = request.timeout_s > 0 ? request.timeout_s : 0.0;
  // A zero or negative timeout puts the deadline at the send time, and the wait ends before its
  // first poll.
  const std::int64_t deadline = sent_mono + static_cast<std::int64_t>(timeout_s * 1e9);
  std::optional<std::int64_t> tx_stamp;
  for (;;) {
    if (request.cancelled && request.cancelled()) {
      out.kind = UdpProbeAnswerKind::cancelled;
      return out;
    }
    const std::int64_t now = monotonic_ns();
    if (now >= deadline) break;
    // Rounds up: 2.3 ms left waits 3 ms, and a last fraction of a millisecond waits 1 ms instead
    // of spinning with 0.
    int wait_ms = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    if (request.cancelled && wait_ms > kCancelPollMs) wait_ms = kCancelPollMs;
    pollfd pfd{fd, 0, 0};  // POLLERR is always reported
    const int pr = ::poll(&pfd, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    bool read_any = false;
    while (auto e = pd::read_error_queue(fd)) {
      read_any = true;
      if (e->kind == pd::ErrQueueEntry::Kind::tx_stamp) {
        if (!tx_stamp) tx_stamp = e->stamp_realtime_ns;
        continue;
      }
      if (e->kind != pd::ErrQueueEntry::Kind::icmp) continue;
      out.kind = UdpProbeAnswerKind::icmp_error;
      out.icmp_type = e->icmp_type;
      out.icmp_code = e->icmp_code;
      out.offender_be = e->offender_be;
      // Both stamps are on the realtime clock, which can be set back; a missing or backward pair
      // falls to the monotonic clock, which also includes wake-up delay.
      if (tx_stamp && e->stamp_realtime_ns && *e->stamp_realtime_ns >= *tx_stamp) {
        out.rtt_ms = static_cast<double>(*e->stamp_realtime_ns - *tx_stamp) / 1e6;
        out.kernel_stamped = true;
      } else {
        out.rtt_ms = static_cast<double>(monotonic_ns() - sent_mono) / 1e6;
      }
      return out;
    }
    if (!read_any) {  // a bare socket error without a queued message: clear it
      // Reading SO_ERROR resets it; left set, it would make each poll return at once until the
      // deadline.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    }
  }
  out.kind = UdpProbeAnswerKind::timeout;
  return out;
}

}  // namespace lineest::os
