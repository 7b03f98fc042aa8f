// Interface link facts for one interface index: link speed (bytes per second),
// whether the link is IEEE 802.11, its interface type number (IANA ifType: 6
// Ethernet, 71 802.11) and its MTU. Linux reports one speed for both directions
// (ethtool); a link whose driver reports no speed gives 0 (no known link cap).
// Each call reads the link afresh in the calling thread's namespace; stateless.
#pragma once

#include <string>

namespace lineest {

// True when the link was read; the outputs are written only then.
bool interface_link(int ifindex, double* rx_Bps = nullptr, bool* is_wifi = nullptr,
                    int* if_type = nullptr, double* tx_Bps = nullptr);

// "wired" (type 6), "wireless" (type 71), else "type" and the number; empty when
// the index is 0 or below or the link cannot be read.
[[nodiscard]] std::string interface_medium(int ifindex);

// The link's MTU in bytes; 0 when the index is 0 or below or the link cannot be read.
[[nodiscard]] double interface_mtu(int ifindex);

// Bytes per second of a link speed in Mbit/s (as ethtool reports it).
[[nodiscard]] double link_speed_Bps(unsigned long long speed_mbps);

// The medium text of an interface type number.
[[nodiscard]] std::string medium_text(int if_type);

}  // namespace lineest
