// A TCP socket by its two ends, as the kernel's socket table lists it: the key
// under which the path's watchers follow a connection from look to look.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

#include "lineest/os/sock_diag.h"

namespace lineest {

struct SocketKey {
  int family = 0;
  std::array<std::uint8_t, 16> local{}, remote{};
  std::uint16_t local_port = 0, remote_port = 0;
  auto operator<=>(const SocketKey&) const = default;
};

[[nodiscard]] inline SocketKey socket_key_of(const os::TcpSocketRow& row) {
  SocketKey key;
  key.family = row.family;
  key.local = row.local.bytes;
  key.remote = row.remote.bytes;
  key.local_port = row.local_port;
  key.remote_port = row.remote_port;
  return key;
}

}  // namespace lineest
