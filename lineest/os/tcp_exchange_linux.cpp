/*
 * Runs one request and its response over a non-blocking TCP socket, with waiting left to wait_for.
 * The steps are strictly ordered: parse the address, connect, send everything, receive; the first
 * failure ends the exchange. A failure while receiving keeps the bytes read so far, so text and an
 * error can come back together. UniqueFd holds the descriptor across the many returns.
 */
#include "lineest/base/units.h"
#include "lineest/os/tcp_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lineest/os/clock.h"
#include "lineest/os/unique_fd.h"

namespace lineest::os {
namespace {



// Waits for the events until the time-out; 0 ready, else an errno (ETIMEDOUT).
int wait_for(int fd, short events, int timeout_ms) {
  const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * kNsPerMsInt;
  while (true) {
    const std::int64_t left_ms = (deadline - monotonic_ns()) / kNsPerMsInt;
    if (left_ms <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left_ms));
    // Errors and hang-ups wake poll too, so 0 means "try the call now"; the caller's next socket
    // call reveals the failure.
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

TcpExchangeResult tcp_exchange(const std::string& host_ipv4, std::uint16_t port, std::string_view request,
                               const TcpExchangeLimits& limits) {
  TcpExchangeResult out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host_ipv4.c_str(), &addr.sin_addr) != 1) {
    out.error = EINVAL;
    return out;
  }
  const UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (sock.get() < 0) {
    out.error = errno;
    return out;
  }
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      out.error = errno;
      return out;
    }
    // A connect limit of 0 or less falls back to the I/O limit, 1500 ms by default.
    const int timeout = limits.connect_timeout_ms > 0 ? limits.connect_timeout_ms : limits.io_timeout_ms;
    if (const int e = wait_for(sock.get(), POLLOUT, timeout); e != 0) {
      out.error = e;
      return out;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      // A failed connect is reported through so_error; errno applies only when getsockopt itself
      // failed.
      out.error = so_error != 0 ? so_error : errno;
      return out;
    }
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, so sent marks where to go on. MSG_NOSIGNAL turns a
    // closed peer into EPIPE instead of a SIGPIPE that could end the process.
    const ssize_t n = send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int e = wait_for(sock.get(), POLLOUT, limits.io_timeout_ms); e != 0) {
        out.error = e;
        return out;
      }
      continue;
    }
    out.error = n < 0 ? errno : EPIPE;
    return out;
  }
  const std::int64_t receive_deadline =
      monotonic_ns() + static_cast<std::int64_t>(limits.total_receive_ms) * kNsPerMsInt;
  // At least one byte, since recv into an empty buffer returns 0 and would look like the peer's
  // close.
  std::vector<char> chunk(std::max<std::size_t>(limits.chunk_bytes, 1));
  // The cap is tested before each chunk, so the result may pass it by up to one chunk: with the
  // defaults at most 262144 + 4096 = 266240 bytes.
  while (out.received.size() <= limits.cap_bytes) {
    const std::int64_t total_left_ms = (receive_deadline - monotonic_ns()) / kNsPerMsInt;
    if (total_left_ms <= 0) {
      out.error = ETIMEDOUT;
      break;
    }
    // The shorter limit wins: with 400 ms of the total left and an I/O limit of 1500 ms, the wait
    // is 400 ms.
    if (const int e = wait_for(sock.get(), POLLIN, static_cast<int>(std::min<std::int64_t>(
                                                       limits.io_timeout_ms, total_left_ms)));
        e != 0) {
      out.error = e;
      break;
    }
    const ssize_t n = recv(sock.get(), chunk.data(), chunk.size(), 0);
    // The peer's orderly close is the normal end and leaves error at 0.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      out.error = errno;
      break;
    }
    out.received.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace lineest::os
