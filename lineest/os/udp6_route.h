// Whether the host has an IPv6 route towards an address: a UDP socket is
// connected to it (a connect on a datagram socket sends nothing; it only picks
// the route and source address). No traffic leaves the host.
#pragma once

#include <cstdint>
#include <string>

namespace lineest::os {

// True when an IPv6 UDP socket connects to address:port; false when the text is
// no IPv6 address, no socket opens or there is no route.
[[nodiscard]] bool udp6_connect_succeeds(const std::string& address, std::uint16_t port);

}  // namespace lineest::os
