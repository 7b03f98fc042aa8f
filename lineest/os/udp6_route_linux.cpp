/*
 * Asks the kernel's routing for an IPv6 path by connecting a datagram socket and reporting only
 * whether that worked; UniqueFd holds the descriptor meanwhile.
 */
#include "lineest/os/udp6_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "lineest/os/unique_fd.h"

namespace lineest::os {

bool udp6_connect_succeeds(const std::string& address, std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1) return false;
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int rc = 0;
  // An interrupted call says nothing about the route, so it is repeated.
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace lineest::os
