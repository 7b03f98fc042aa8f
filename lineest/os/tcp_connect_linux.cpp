/*
 * Times a TCP handshake and looks up a name's first IPv4 address. The functions share no state,
 * but resolve_ipv4 returns network byte order, which is what tcp_connect_ms takes.
 */
#include "lineest/os/tcp_connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lineest/os/clock.h"

namespace lineest::os {

std::optional<double> tcp_connect_ms(std::uint32_t destination_be, std::uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination_be;
  to.sin_port = htons(port);
  const std::int64_t t0 = monotonic_ns();
  std::optional<double> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    out = static_cast<double>(monotonic_ns() - t0) / 1e6;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    // The socket turns writable when the attempt ends, whether it succeeded or not, so SO_ERROR
    // has to tell the two apart; a refused connection would otherwise be timed as a success.
    if (::poll(&pfd, 1, timeout_ms) > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) out = static_cast<double>(monotonic_ns() - t0) / 1e6;
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::uint32_t> resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<std::uint32_t> out;
  for (addrinfo* a = res; a != nullptr && !out; a = a->ai_next) {
    // The address is copied out by value, so it outlives the list freed below.
    if (a->ai_family == AF_INET) out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace lineest::os
