// Wi-Fi facts from the kernel's nl80211 generic-netlink family (through
// libnl-genl-3 when the build has it): the Wi-Fi interfaces with their
// frequency and connected SSID, the access point's station record (signal,
// negotiated rates, PHY kind), and a stream of scan and connection events.
// Without libnl, or without the cfg80211 family in the kernel (no Wi-Fi
// hardware), every read answers ENOENT / ENOTSUP: the caller's "not Wi-Fi".
// The parsers take one reply or event message, so built or recorded messages
// replay through them in tests. Nothing here throws, prints or exits.
#pragma once

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lineest/os/rtnl_tables.h"

namespace lineest::os {

struct Nl80211Interface {
  int ifindex = 0;
  std::uint32_t iftype = 0;    // NL80211_IFTYPE_* (2 = station)
  std::uint32_t freq_mhz = 0;  // operating frequency; 0 when none
  std::string ssid;            // the connected network's SSID; empty when not connected
};

// The PHY generation the negotiated rate shows.
enum class Nl80211RateKind { none, legacy, ht, vht, he, eht, dmg };

struct Nl80211Station {
  std::optional<int> signal_dbm;
  std::uint32_t rx_kbit = 0;
  std::uint32_t tx_kbit = 0;
  Nl80211RateKind rate_kind = Nl80211RateKind::none;  // of the tx rate, else the rx rate
};

// The event commands the Wi-Fi monitor tells apart (Nl80211Event::cmd).
inline constexpr std::uint8_t kNl80211CmdNewScanResults = NL80211_CMD_NEW_SCAN_RESULTS;
inline constexpr std::uint8_t kNl80211CmdScanAborted = NL80211_CMD_SCAN_ABORTED;
inline constexpr std::uint8_t kNl80211CmdAuthenticate = NL80211_CMD_AUTHENTICATE;
inline constexpr std::uint8_t kNl80211CmdAssociate = NL80211_CMD_ASSOCIATE;
inline constexpr std::uint8_t kNl80211CmdDeauthenticate = NL80211_CMD_DEAUTHENTICATE;
inline constexpr std::uint8_t kNl80211CmdDisassociate = NL80211_CMD_DISASSOCIATE;
inline constexpr std::uint8_t kNl80211CmdConnect = NL80211_CMD_CONNECT;
inline constexpr std::uint8_t kNl80211CmdRoam = NL80211_CMD_ROAM;
inline constexpr std::uint8_t kNl80211CmdDisconnect = NL80211_CMD_DISCONNECT;
inline constexpr std::uint8_t kNl80211CmdNewInterface = NL80211_CMD_NEW_INTERFACE;
inline constexpr std::uint8_t kNl80211CmdDelInterface = NL80211_CMD_DEL_INTERFACE;

struct Nl80211Event {
  std::uint8_t cmd = 0;  // NL80211_CMD_*
  int ifindex = 0;       // 0 when the event names no interface
};

// Parsers of one nl80211 message (generic-netlink header, then attributes).
std::optional<Nl80211Interface> parse_nl80211_interface(const nlmsghdr& msg);
std::optional<Nl80211Station> parse_nl80211_station(const nlmsghdr& msg);
std::optional<Nl80211Event> parse_nl80211_event(const nlmsghdr& msg);

// The channel number of a frequency (2.4, 5, 6 GHz and 60 GHz bands); 0 when unknown.
int channel_of_frequency(std::uint32_t freq_mhz);

// All nl80211 interfaces of the thread's namespace.
RtnlResult<std::vector<Nl80211Interface>> nl80211_interfaces();
// The first station of an interface (its access point in station mode); empty
// value when there is none (not connected).
RtnlResult<std::optional<Nl80211Station>> nl80211_station(int ifindex);

// A subscription to the scan, connection (mlme) and interface (config) events.
class Nl80211EventStream {
 public:
  // Empty with *error set when libnl, the family or a group is not available.
  static std::unique_ptr<Nl80211EventStream> open(int* error = nullptr);
  virtual ~Nl80211EventStream() = default;
  // Waits up to timeout_ms and hands every event that arrived to on_event;
  // false when the socket failed.
  virtual bool poll_events(int timeout_ms, const std::function<void(const Nl80211Event&)>& on_event) = 0;
};

}  // namespace lineest::os
