/*
 * Narrows the system's link table to the adapters worth measuring and turns kernel counters into
 * wrapping 32-bit snapshots. Listing reads the table and hands it to the selection, which also
 * runs on links given by a caller. A snapshot read goes through the conversion, and the delta
 * function takes two 32-bit values, undoes a wrap and rejects impossible rates. Nothing is kept
 * between calls.
 */
#include "lineest/analysis/interface_counters.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

namespace lineest {
namespace {

constexpr std::size_t kMaxDescriptionBytes = 255;  // the interface table's description field
constexpr std::size_t kMaxMacBytes = 8;            // the interface table's address field

// Markers of filter, capture, shaper and virtual adapters, tried in this order.
constexpr std::array<std::string_view, 10> kFilterAdapterMarkers = {
    "WFP", "Npcap", "QoS", "Veltrac", "LightWeight", "Filter", "Miniport", "Virtual", "Loopback", "Pseudo"};

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

bool is_filter_adapter_name(const std::string& description) {
  for (auto marker : kFilterAdapterMarkers) {
    if (description.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<MeasurableInterface> select_measurable_interfaces(const std::vector<os::LinkInfo>& links) {
  std::vector<MeasurableInterface> out;
  std::map<std::array<std::uint8_t, kMaxMacBytes>, bool> seen_macs;
  for (const auto& link : links) {
    const int type = os::iana_if_type(link);
    if (type != os::kIfTypeEthernet && type != os::kIfTypeIeee80211) continue;
    // Administratively down is the "non-operational" state; no carrier still passes.
    if (!link.up) continue;
    if (link.virtual_kind != os::VirtualKind::none) continue;
    MeasurableInterface m;
    m.if_index = static_cast<std::uint32_t>(link.index);
    // The marker test below sees only this shortened text, so a marker past byte 255 or after a
    // NUL does not exclude the link.
    m.description = link.description.substr(0, std::min(link.description.size(), kMaxDescriptionBytes));
    if (const auto nul = m.description.find('\0'); nul != std::string::npos) m.description.resize(nul);
    if (is_filter_adapter_name(m.description)) continue;
    m.mac_len = static_cast<std::int32_t>(std::min(link.mac.size(), kMaxMacBytes));
    std::copy_n(link.mac.begin(), m.mac_len, m.mac.begin());
    // Only links that passed the tests above are recorded, so a rejected one does not shut out a
    // later link with the same address; links without an address are never treated as duplicates.
    if (m.mac_len > 0) {
      if (seen_macs.count(m.mac) != 0) continue;
      seen_macs[m.mac] = true;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MeasurableInterface> list_measurable_interfaces() {
  std::vector<os::LinkInfo> links;
  if (os::list_links(links) != 0) return {};
  return select_measurable_interfaces(links);
}

IfCounters to_if_counters(const os::LinkCounters& c) {
  IfCounters out;
  out.in_octets = low32(c.rx_bytes);
  out.out_octets = low32(c.tx_bytes);
  out.in_pkts = low32(c.rx_packets);
  out.out_pkts = low32(c.tx_packets);
  out.ok = true;
  return out;
}

IfCounters read_if_counters(std::uint32_t if_index) {
  os::LinkCounters c;
  // A value above INT32_MAX would not fit the int index of the counter read; it gives the failed
  // snapshot, as 0 does.
  if (if_index == 0 || if_index > static_cast<std::uint32_t>(INT32_MAX)) return {};
  if (os::read_link_counters(static_cast<int>(if_index), c) != 0) return {};
  return to_if_counters(c);
}

std::int64_t capped_counter_delta(std::uint32_t prev, std::uint32_t cur, double dt_s, double max_rate) {
  // Unsigned subtraction undoes one wrap: prev = 4294967290 and cur = 10 give 16. With dt_s at
  // zero or below, the rate test is skipped.
  const auto d = static_cast<std::int64_t>(static_cast<std::uint32_t>(cur - prev));
  if (dt_s > 0 && static_cast<double>(d) / dt_s > max_rate) return -1;
  return d;
}

}  // namespace lineest
