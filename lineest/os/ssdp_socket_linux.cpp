/*
 * Sends UDP datagrams to an IPv4 address from one owned socket and waits for answers up to a
 * deadline. A successful open has to come first; without it send_to and receive report EBADF. The
 * descriptor is the only state: open stores it after the options are set, and close resets it to
 * -1.
 */
#include "lineest/base/units.h"
#include "lineest/os/ssdp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lineest/os/clock.h"

namespace lineest::os {
namespace {

constexpr int kMulticastTtl = 1;  // the gateway is on the link; nothing beyond it is asked

}  // namespace

std::string_view to_string(SsdpReceiveKind kind) {
  switch (kind) {
    case SsdpReceiveKind::datagram: return "datagram";
    case SsdpReceiveKind::timeout: return "timeout";
    case SsdpReceiveKind::failed: return "failed";
  }
  return "failed";
}

SsdpSocket::~SsdpSocket() { close(); }

// The reset to -1 makes a second close, including the destructor's, do nothing.
void SsdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int SsdpSocket::open(int ifindex) {
  // Reopening first drops the old descriptor, so a failed open leaves the object closed.
  close();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return errno;
  const int ttl = kMulticastTtl;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    // Saved first, because closing the descriptor may overwrite errno.
    const int e = errno;
    ::close(fd);
    return e;
  }
  if (ifindex > 0) {
    ip_mreqn req{};
    req.imr_ifindex = ifindex;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
  }
  fd_ = fd;
  return 0;
}

int SsdpSocket::send_to(const std::string& group_ipv4, std::uint16_t port, std::string_view text) {
  if (fd_ < 0) return EBADF;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, group_ipv4.c_str(), &addr.sin_addr) != 1) return EINVAL;
  while (true) {
    const ssize_t n = sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                             sizeof addr);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

SsdpDatagram SsdpSocket::receive(int timeout_ms, std::size_t max_bytes) {
  SsdpDatagram out;
  if (fd_ < 0) {
    out.error = EBADF;
    return out;
  }
  // One fixed deadline, so a retry after a signal or an empty wake-up waits only for the time
  // left.
  const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * kNsPerMsInt;
  while (true) {
    // Whole milliseconds only: a remainder below 1 ms counts as expired, and a time-out of 0 or
    // less returns without polling.
    const std::int64_t left_ms = (deadline - monotonic_ns()) / kNsPerMsInt;
    if (left_ms <= 0) {
      out.kind = SsdpReceiveKind::timeout;
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left_ms));
    if (ready == 0) {
      out.kind = SsdpReceiveKind::timeout;
      return out;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      return out;
    }
    std::vector<char> buffer(max_bytes > 0 ? max_bytes : 1);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // A datagram longer than the buffer is cut (the rest is discarded by the kernel).
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
    if (n < 0) {
      // poll may announce a datagram that the kernel then drops, for example for a bad checksum.
      // MSG_DONTWAIT turns that into EAGAIN instead of a block past the deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      out.error = errno;
      return out;
    }
    // A length of 0 is a valid empty datagram, not the end of a stream.
    out.kind = SsdpReceiveKind::datagram;
    out.text.assign(buffer.data(), static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET && inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) out.source_ipv4 = text;
    return out;
  }
}

}  // namespace lineest::os
