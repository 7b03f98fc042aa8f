// Small socket services of the console uplink tool: the time of a TCP connect
// and the IPv4 address of a host name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lineest::os {

// Milliseconds a non-blocking TCP connect to ip:port took to complete; empty on
// failure or after timeout_ms. The socket is closed.
[[nodiscard]] std::optional<double> tcp_connect_ms(std::uint32_t destination_be, std::uint16_t port, int timeout_ms);

// The first IPv4 address of a name (getaddrinfo, datagram sockets); empty when none.
[[nodiscard]] std::optional<std::uint32_t> resolve_ipv4(const std::string& name);

}  // namespace lineest::os
