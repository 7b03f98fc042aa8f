/*
 * Follows the kernel's nl80211 events on a thread of its own and keeps the latest scan and
 * connection transition, so that a time window can be tested against them; separately, it takes
 * one-time snapshots of a Wi-Fi link. start() opens the stream and the thread, run() polls,
 * on_event() classifies and filters an event and applies it to events_ under mutex_, and events()
 * hands out a copy on which overlaps() works without a lock. The snapshot functions share no state
 * with the monitor.
 */
#include "lineest/netenv/wifi_monitor.h"

#include <algorithm>

#include "lineest/base/thread_body.h"
#include "lineest/os/clock.h"
#include "lineest/os/interfaces.h"

namespace lineest {
namespace {

constexpr int kEventPollMs = 100;  // how quickly stop() is noticed by the event thread
constexpr int kLastChannel24Ghz = 14;
constexpr int kLastChannelBand2 = 233;
// Signal quality 0..100 spans -100..-50 dBm linearly.
constexpr int kQualityFloorDbm = -100;
constexpr int kQualityPerDb = 2;
constexpr int kQualityMax = 100;
constexpr std::uint32_t kDmgBandLowMhz = 58320;  // 60 GHz channels: directional multi-gigabit PHY

}  // namespace

bool WifiEvents::overlaps(std::int64_t start_us, std::int64_t end_us, std::int64_t now_us,
                          const WifiOverlapMargins& m) const {
  if (!present || end_us < start_us) return false;
  // With a 3 s lead and a 0.2 s guard, a scan reported at 10 s touches windows that end at 7 s or
  // later and start at 10.2 s or earlier. The test against 0 keeps the -1 of "no scan" out of the
  // sums.
  if (last_scan_us >= 0 && last_scan_us + m.guard_us >= start_us && last_scan_us - m.scan_lead_us <= end_us)
    return true;
  if (last_transition_end_us >= 0 && last_transition_end_us + m.guard_us >= start_us &&
      last_transition_begin_us <= end_us)
    return true;
  // An open transition has no end yet, so now stands in for it. The age limit keeps one whose
  // closing event never came from marking windows forever.
  if (open_transition_start_us >= 0 && now_us - open_transition_start_us <= m.max_open_us &&
      now_us + m.guard_us >= start_us && open_transition_start_us <= end_us)
    return true;
  return false;
}

std::string_view to_string(WifiEventKind kind) {
  switch (kind) {
    case WifiEventKind::none: return "none";
    case WifiEventKind::scan: return "scan";
    case WifiEventKind::transition_begins: return "transition_begins";
    case WifiEventKind::transition_ends: return "transition_ends";
    case WifiEventKind::adapter_arrives: return "adapter_arrives";
    case WifiEventKind::adapter_goes: return "adapter_goes";
  }
  return "none";
}

// Connect, roam and disconnect close a transition, since they report its outcome; the
// authentication and association steps open one.
WifiEventKind wifi_event_kind(std::uint8_t cmd) {
  switch (cmd) {
    case os::kNl80211CmdNewScanResults:
    case os::kNl80211CmdScanAborted: return WifiEventKind::scan;
    case os::kNl80211CmdAuthenticate:
    case os::kNl80211CmdAssociate:
    case os::kNl80211CmdDeauthenticate:
    case os::kNl80211CmdDisassociate: return WifiEventKind::transition_begins;
    case os::kNl80211CmdConnect:
    case os::kNl80211CmdRoam:
    case os::kNl80211CmdDisconnect: return WifiEventKind::transition_ends;
    case os::kNl80211CmdNewInterface: return WifiEventKind::adapter_arrives;
    case os::kNl80211CmdDelInterface: return WifiEventKind::adapter_goes;
    default: return WifiEventKind::none;
  }
}

// A std::thread destroyed while joinable ends the process, so the thread is joined here at the
// latest.
WifiMonitor::~WifiMonitor() { stop(); }

bool WifiMonitor::start(int ifindex) {
  std::lock_guard g(mutex_);
  if (registered_) return true;
  bool wireless = false;
  bool found = false;
  if (ifindex > 0) {
    if (sources_.find_link) {
      found = sources_.find_link(ifindex, &wireless);
    } else {
      os::LinkInfo link;
      found = os::read_link(ifindex, link) == 0;
      wireless = link.wireless;
    }
  }
  if (found && !wireless) {
    events_.present = false;
    return false;
  }
  stream_ = sources_.open_stream ? sources_.open_stream() : os::Nl80211EventStream::open();
  if (!stream_) {
    events_.present = false;
    return false;
  }
  has_filter_ = found;
  filter_ifindex_ = found ? ifindex : 0;
  events_ = WifiEvents{};
  events_.present = true;
  // Cleared before the thread exists; left set by an earlier stop(), it would end run() at its
  // first test.
  stop_requested_ = false;
  // run() first takes mutex_, which is held here, so the new thread reaches the stream only once
  // start() lets go of it.
  thread_ = std::thread([this] { run_thread_body("Wi-Fi monitor", {}, [this] { run(); }); });
  registered_ = true;
  watched_ifindex_ = ifindex;
  return true;
}

void WifiMonitor::stop() {
  std::thread thread;
  {
    std::lock_guard g(mutex_);
    if (!registered_) return;
    registered_ = false;
    watched_ifindex_ = 0;
    thread = std::move(thread_);
  }
  // Joined outside the mutex: the event thread takes it for every event.
  stop_requested_ = true;
  if (thread.joinable()) thread.join();
  std::lock_guard g(mutex_);
  // Only after the join, since run() polls the stream through a raw pointer.
  stream_.reset();
  events_.present = false;
}

int WifiMonitor::watched_ifindex() const {
  std::lock_guard g(mutex_);
  return watched_ifindex_;
}

WifiEvents WifiMonitor::events() const {
  std::lock_guard g(mutex_);
  return events_;
}

void WifiMonitor::run() {
  os::Nl80211EventStream* stream = nullptr;
  {
    std::lock_guard g(mutex_);
    stream = stream_.get();
  }
  while (!stop_requested_ && stream != nullptr) {
    if (!stream->poll_events(kEventPollMs, [this](const os::Nl80211Event& ev) { on_event(ev, qpc_now_us()); })) break;
  }
}

void WifiMonitor::on_event(const os::Nl80211Event& ev, std::int64_t t_us) {
  const WifiEventKind kind = wifi_event_kind(ev.cmd);
  if (kind == WifiEventKind::none) return;
  {
    std::lock_guard g(mutex_);
    if (has_filter_ && ev.ifindex != filter_ifindex_) return;
    // A negative time would read as "none", so such an event leaves events_ alone and only raises
    // the notification count.
    if (t_us >= 0) {
      WifiEvents& e = events_;
      switch (kind) {
        case WifiEventKind::scan:
          ++e.scans;
          e.last_scan_us = t_us;
          break;
        case WifiEventKind::transition_begins:
          // The first step keeps its time: authenticate at 1000 and associate at 1200 leave the
          // start at 1000, and a connect at 1500 then records 1000 to 1500.
          if (e.open_transition_start_us < 0) e.open_transition_start_us = t_us;
          break;
        case WifiEventKind::transition_ends:
          e.last_transition_end_us = t_us;
          ++e.transitions;
          // An end whose beginning was not seen becomes a transition of zero length at t_us.
          e.last_transition_begin_us = e.open_transition_start_us >= 0 ? e.open_transition_start_us : t_us;
          e.open_transition_start_us = -1;
          break;
        case WifiEventKind::adapter_goes:
          // overlaps() is false while present is false; the earlier scan and transition stamps
          // stay and count again once the adapter arrives.
          e.present = false;
          e.open_transition_start_us = -1;
          break;
        case WifiEventKind::adapter_arrives: e.present = true; break;
        case WifiEventKind::none: break;
      }
    }
  }
  // Raised after events_ is updated, so whoever sees the new count finds the event in events() as
  // well; events filtered out above are not counted.
  notifications_.fetch_add(1);
}

std::string wifi_generation_name(WifiGeneration g) {
  switch (g) {
    case WifiGeneration::unknown: return "unknown";
    case WifiGeneration::wired: return "wired";
    case WifiGeneration::legacy: return "legacy";
    case WifiGeneration::n11: return "11n";
    case WifiGeneration::ac11: return "11ac";
    case WifiGeneration::ax11: return "11ax";
    case WifiGeneration::be11: return "11be";
    case WifiGeneration::other: return "other";
  }
  return "unknown";
}

int wifi_band_of_channel(int channel) {
  if (channel >= 1 && channel <= kLastChannel24Ghz) return 1;
  if (channel > kLastChannel24Ghz && channel <= kLastChannelBand2) return 2;
  return 0;
}

WifiGeneration wifi_generation_of_phy(int phy) {
  switch (phy) {
    case kPhyHt: return WifiGeneration::n11;
    case kPhyVht: return WifiGeneration::ac11;
    case kPhyHe: return WifiGeneration::ax11;
    case kPhyEht: return WifiGeneration::be11;
    case kPhyDsss:
    case kPhyOfdm:
    case kPhyHrDsss:
    case kPhyErp: return WifiGeneration::legacy;
    case kPhyFhss:
    case kPhyIrBaseband:
    case kPhyDmg: return WifiGeneration::other;
    default: return WifiGeneration::unknown;
  }
}

WifiLinkInfo wifi_link_from_facts(const os::Nl80211Interface* iface, const std::optional<os::Nl80211Station>& station) {
  WifiLinkInfo out;
  if (iface == nullptr) {
    out.generation = WifiGeneration::wired;
    return out;
  }
  out.is_wifi = true;
  out.channel = os::channel_of_frequency(iface->freq_mhz);
  out.band = wifi_band_of_channel(out.channel);
  if (station) {
    if (station->signal_dbm) {
      out.rssi = *station->signal_dbm;
      // -70 dBm gives (-70 + 100) * 2 = 60; -50 and stronger end at 100, -100 and weaker at 0.
      out.signal_quality =
          static_cast<std::uint32_t>(std::clamp((out.rssi - kQualityFloorDbm) * kQualityPerDb, 0, kQualityMax));
    }
  }
  if (!station || iface->ssid.empty()) return out;  // not connected: no PHY, rates or SSID
  out.connected = true;
  out.ssid = iface->ssid;
  out.rx_rate_kbit = station->rx_kbit;
  out.tx_rate_kbit = station->tx_kbit;
  switch (station->rate_kind) {
    case os::Nl80211RateKind::none: out.phy_type = 0; break;
    case os::Nl80211RateKind::legacy:
      // A legacy rate does not name its PHY, so the frequency decides: the 60 GHz channels are
      // DMG, channels 1 to 14 ERP, the rest OFDM.
      out.phy_type = iface->freq_mhz >= kDmgBandLowMhz ? kPhyDmg : out.band == 1 ? kPhyErp : kPhyOfdm;
      break;
    case os::Nl80211RateKind::ht: out.phy_type = kPhyHt; break;
    case os::Nl80211RateKind::vht: out.phy_type = kPhyVht; break;
    case os::Nl80211RateKind::he: out.phy_type = kPhyHe; break;
    case os::Nl80211RateKind::eht: out.phy_type = kPhyEht; break;
    case os::Nl80211RateKind::dmg: out.phy_type = kPhyDmg; break;
  }
  out.generation = wifi_generation_of_phy(out.phy_type);
  return out;
}

WifiLinkInfo read_wifi_link(int ifindex) {
  const auto ifaces = os::nl80211_interfaces();
  if (!ifaces.ok()) return WifiLinkInfo{};  // no Wi-Fi service: undetermined
  const os::Nl80211Interface* picked = nullptr;
  for (const auto& i : ifaces.value) {
    // A positive index must match exactly, and one missing from the list is reported as wired,
    // unlike a failed listing, which stays unknown. Without an index the first interface that has
    // an SSID is taken.
    if (ifindex > 0 ? i.ifindex == ifindex : !i.ssid.empty()) {
      picked = &i;
      break;
    }
  }
  std::optional<os::Nl80211Station> station;
  if (picked != nullptr) station = os::nl80211_station(picked->ifindex).value;
  return wifi_link_from_facts(picked, station);
}

std::string first_connected_wifi_ssid() {
  const auto ifaces = os::nl80211_interfaces();
  for (const auto& i : ifaces.value)
    if (!i.ssid.empty()) return i.ssid;
  return {};
}

}  // namespace lineest
