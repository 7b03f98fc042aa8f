// Which interfaces can be measured, and one snapshot of an interface's octet and
// packet counters in the 32-bit wrapping form the analysis works with:
//   delta = (cur - prev) mod 2^32, discarded when delta / dt > 2.5e10 B/s.
// The kernel keeps 64-bit counters; they are cut to their low 32 bits here so a
// wrap behaves the same everywhere. A failed read is ok = false with zeros, never
// a spike.
//
// Measurable: up, Ethernet or Wi-Fi, no filter/virtual marker in the description,
// not one of Linux's own virtual kinds (bridges and their ports, veth, container
// and hypervisor bridges, tun/tap, WireGuard, dummy/ifb/overlay tunnels), first of
// each hardware address. An interface named on the command line or by the default
// route is measured whatever this list says: that choice is the start-up's.
#pragma once

#include "lineest/os/if_counters.h"
#include "lineest/os/interfaces.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lineest {

struct IfCounters {
  std::uint32_t in_octets = 0;
  std::uint32_t out_octets = 0;
  std::uint32_t in_pkts = 0;   // unicast + non-unicast
  std::uint32_t out_pkts = 0;  // unicast + non-unicast
  bool ok = false;
};

struct MeasurableInterface {
  std::uint32_t if_index = 0;
  std::string description;           // at most 255 bytes, cut at the first NUL
  std::array<std::uint8_t, 8> mac{};  // zero-padded
  std::int32_t mac_len = 0;          // clamped to 8; 0 when the interface has none
};

// Every interface fit to be measured, ascending by index; empty when the link
// table cannot be read.
std::vector<MeasurableInterface> list_measurable_interfaces();
// The filtering step of list_measurable_interfaces over given links (sorted by index).
std::vector<MeasurableInterface> select_measurable_interfaces(const std::vector<os::LinkInfo>& links);

// True when the description carries a filter, capture or virtual adapter marker
// (case-sensitive substring).
bool is_filter_adapter_name(const std::string& description);

IfCounters read_if_counters(std::uint32_t if_index);
// The same conversion over 64-bit kernel counters (used by read_if_counters).
IfCounters to_if_counters(const os::LinkCounters& c);

// Wrapping 32-bit difference, or -1 when it implies more than max_rate bytes/s.
std::int64_t capped_counter_delta(std::uint32_t prev, std::uint32_t cur, double dt_s, double max_rate);

}  // namespace lineest
