// Wi-Fi moments that make the interface counters lie, and the radio facts.
//
// While a Wi-Fi adapter scans other channels, or associates, roams or
// disconnects, throughput collapses for reasons unrelated to the line. The
// WifiMonitor subscribes to the kernel's nl80211 scan, connection and interface
// events for the measured interface and stamps the last scan and the last
// connection transition (monotonic microseconds, qpc_now_us; -1 = none). A
// window touches such a moment when
//   scan:        scan - scan_lead <= end  and  scan + guard >= start
//   transition:  begin <= end  and  end_of_transition + guard >= start
//   open one:    younger than max_open, began <= end, now + guard >= start.
// read_wifi_link takes a one-time snapshot of the link (PHY generation, band,
// channel, rates, signal, SSID). No Wi-Fi hardware, no libnl or no cfg80211
// gives "not Wi-Fi": the monitor stays stopped and overlaps() is false.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lineest/netenv/wifi_phy.h"
#include "lineest/os/wifi_nl80211.h"

namespace lineest {

struct WifiOverlapMargins {
  std::int64_t scan_lead_us = 3000000;  // a scan's event comes at its end; it ran this long before
  std::int64_t max_open_us = 8000000;   // an open transition older than this is ignored
  std::int64_t guard_us = 200000;       // an event this long before the window still touches it
};

struct WifiEvents {
  bool present = false;
  std::int64_t open_transition_start_us = -1;
  std::int64_t last_transition_begin_us = -1;
  std::int64_t last_transition_end_us = -1;
  std::int64_t last_scan_us = -1;
  int scans = 0;
  int transitions = 0;

  [[nodiscard]] bool overlaps(std::int64_t start_us, std::int64_t end_us, std::int64_t now_us,
                              const WifiOverlapMargins& m) const;
};


enum class WifiEventKind { none, scan, transition_begins, transition_ends, adapter_arrives, adapter_goes };
std::string_view to_string(WifiEventKind kind);
// The kind of an nl80211 command seen as an event; none for the rest.
[[nodiscard]] WifiEventKind wifi_event_kind(std::uint8_t nl80211_cmd);

class WifiMonitor {
 public:
  // Where the monitor gets its facts; empty members take the kernel's (tests fake them).
  struct Sources {
    std::function<std::unique_ptr<os::Nl80211EventStream>()> open_stream;
    // True when the index names a link; *wireless tells whether it is Wi-Fi.
    std::function<bool(int ifindex, bool* wireless)> find_link;
  };
  WifiMonitor() = default;
  explicit WifiMonitor(Sources sources) : sources_(std::move(sources)) {}
  ~WifiMonitor();
  WifiMonitor(const WifiMonitor&) = delete;
  WifiMonitor& operator=(const WifiMonitor&) = delete;

  // True when events are subscribed (also when they already were). A link that
  // exists and is not Wi-Fi gives false; an unknown index (or 0) is watched
  // without a filter, so every Wi-Fi interface's events count.
  bool start(int ifindex);
  void stop();
  [[nodiscard]] WifiEvents events() const;
  [[nodiscard]] int notifications() const { return notifications_.load(); }
  // The interface the monitor was started on; 0 when it is not running.
  [[nodiscard]] int watched_ifindex() const;

  // One event as the subscription delivers it (also the test entry): filtered
  // by interface, stamped with t_us, applied under the mutex.
  void on_event(const os::Nl80211Event& ev, std::int64_t t_us);

 private:
  void run();

  Sources sources_;
  mutable std::mutex mutex_;
  WifiEvents events_;
  std::atomic<int> notifications_{0};
  bool registered_ = false;
  int watched_ifindex_ = 0;
  bool has_filter_ = false;
  int filter_ifindex_ = 0;
  std::unique_ptr<os::Nl80211EventStream> stream_;
  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
};

enum class WifiGeneration : int { unknown = 0, wired = 1, legacy = 2, n11 = 3, ac11 = 4, ax11 = 5, be11 = 6, other = 7 };
[[nodiscard]] std::string wifi_generation_name(WifiGeneration g);

struct WifiLinkInfo {
  bool is_wifi = false;
  bool connected = false;
  WifiGeneration generation = WifiGeneration::unknown;
  int phy_type = 0;  // 802.11 PHY type number (4 OFDM, 6 ERP, 7 HT, 8 VHT, 9 DMG, 10 HE, 11 EHT)
  int band = 0;      // 1: channels 1-14, 2: 15-233, 0 otherwise
  int channel = 0;
  std::uint32_t rx_rate_kbit = 0;
  std::uint32_t tx_rate_kbit = 0;
  int rssi = 0;                     // dBm
  std::uint32_t signal_quality = 0; // 0..100
  std::string ssid;
};

[[nodiscard]] int wifi_band_of_channel(int channel);
[[nodiscard]] WifiGeneration wifi_generation_of_phy(int phy_type);
// The snapshot built from nl80211 facts: iface null = no Wi-Fi interface for the adapter.
[[nodiscard]] WifiLinkInfo wifi_link_from_facts(const os::Nl80211Interface* iface,
                                                const std::optional<os::Nl80211Station>& station);
[[nodiscard]] WifiLinkInfo read_wifi_link(int ifindex);
// The SSID of the first connected Wi-Fi interface in the kernel's list; empty when none.
[[nodiscard]] std::string first_connected_wifi_ssid();

}  // namespace lineest
