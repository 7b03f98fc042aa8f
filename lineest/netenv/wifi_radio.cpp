/*
 * Adapts the Wi-Fi monitor to the WifiRadio interface. The watched interface, the notification
 * count and the events come from the monitor given at construction, while a link read goes through
 * read_wifi_link for the index the caller passes. Events and links then pass through the two free
 * converters, which work on their argument alone and keep no state.
 */
#include "lineest/netenv/wifi_radio.h"

namespace lineest {
namespace {

class MonitorRadio final : public WifiRadio {
 public:
  explicit MonitorRadio(const WifiMonitor& monitor) : monitor_(monitor) {}
  int monitor_ifindex() override { return monitor_.watched_ifindex(); }
  int event_counter() override { return monitor_.notifications(); }
  WifiEventBlock events() override { return wifi_event_block(monitor_.events()); }
  std::optional<WifiLinkSnapshot> read_link(int ifindex) override { return wifi_link_snapshot(read_wifi_link(ifindex)); }

 private:
  const WifiMonitor& monitor_;
};

}  // namespace

std::unique_ptr<WifiRadio> make_wifi_radio(const WifiMonitor& monitor) { return std::make_unique<MonitorRadio>(monitor); }

WifiEventBlock wifi_event_block(const WifiEvents& e) {
  WifiEventBlock b;
  b.present = e.present;
  b.open_transition_start_us = e.open_transition_start_us;
  b.last_transition_begin_us = e.last_transition_begin_us;
  b.last_transition_end_us = e.last_transition_end_us;
  b.last_scan_us = e.last_scan_us;
  b.transitions = e.transitions;
  b.scans = e.scans;
  return b;
}

std::optional<WifiLinkSnapshot> wifi_link_snapshot(const WifiLinkInfo& link) {
  // No Wi-Fi service answered at all: the link cannot be read.
  if (!link.is_wifi && link.generation == WifiGeneration::unknown) return std::nullopt;
  // The generation crosses over as its plain enum number. A Wi-Fi link that is down still gives a
  // snapshot, with its connected flag false.
  return WifiLinkSnapshot{link.connected, static_cast<int>(link.generation), link.signal_quality};
}

}  // namespace lineest
