/*
 * Checks Wi-Fi tracking layer by layer: parsing nl80211 messages, converting frequencies and
 * channels, building a link snapshot from parsed facts, and a monitor that turns events into
 * counts and times. Parser tests assemble netlink messages byte by byte, while monitor tests pass
 * events in directly or through a scripted stream that the monitor polls in the background. Each
 * event is sorted into a kind and recorded in a WifiEvents snapshot, whose overlaps() tells
 * whether a scan or transition touched a measuring window. Two tests also query the machine's own
 * interface 1 and expect it not to be Wi-Fi.
 */
#include "lineest/netenv/wifi_monitor.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lineest/os/netlink.h"

namespace lineest {
namespace {

using Bytes = std::vector<unsigned char>;

// One netlink attribute (header, payload, padding) as the kernel lays it out.
Bytes attr(std::uint16_t type, const void* data, std::size_t len) {
  // The buffer is padded to a multiple of 4 while the header keeps the unpadded length: a 1-byte
  // payload gives a length of 5 in an 8-byte buffer, with the last 3 bytes zero.
  Bytes out(RTA_ALIGN(RTA_LENGTH(len)), 0);
  rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
  std::memcpy(out.data(), &a, sizeof a);
  std::memcpy(out.data() + RTA_LENGTH(0), data, len);
  return out;
}
// The payload width is the size of T, so callers spell the type out where a plain literal would
// deduce to int and give the wrong width.
template <typename T>
Bytes attr_value(std::uint16_t type, T v) {
  return attr(type, &v, sizeof v);
}
// The parts can simply be joined because attr() has padded each one, so every following header
// starts on a 4-byte boundary.
Bytes nested(std::uint16_t type, const std::vector<Bytes>& parts) {
  Bytes payload;
  for (const Bytes& p : parts) payload.insert(payload.end(), p.begin(), p.end());
  // The flag shares the 16-bit type field, so a reader has to mask it off before comparing the
  // type.
  return attr(type | NLA_F_NESTED, payload.data(), payload.size());
}

// An nl80211 message as the kernel sends it: netlink + generic-netlink header, attributes.
struct Message {
  os::NetlinkRequest req;
  Message(std::uint8_t cmd, const std::vector<Bytes>& attrs) : req(0x1c, 0) {
    genlmsghdr g{cmd, 1, 0};
    // The generic-netlink header has to go in before the attributes, since a parser expects them
    // right behind it.
    req.add_struct(g);
    for (const Bytes& a : attrs) {
      rtattr h{};
      std::memcpy(&h, a.data(), sizeof h);
      // Takes the attribute apart again: the stored length less the 4-byte header is the bare
      // payload, without its padding.
      req.add_attr(h.rta_type, a.data() + RTA_LENGTH(0), h.rta_len - RTA_LENGTH(0));
    }
  }
  // The reference comes from req's own header, so the Message must outlive its use.
  const nlmsghdr& msg() { return *req.header(); }
};

TEST(WifiNl80211, ParsesInterfaceStationAndEvent) {
  const char ssid[] = "Home \"Net\"";
  // The SSID goes in without its terminating zero, as the kernel gives it by length alone; the
  // quotes in the name must come through unchanged.
  Message iface(NL80211_CMD_NEW_INTERFACE,
                {attr_value<std::uint32_t>(NL80211_ATTR_IFINDEX, 3), attr_value<std::uint32_t>(NL80211_ATTR_IFTYPE, 2),
                 attr_value<std::uint32_t>(NL80211_ATTR_WIPHY_FREQ, 5180), attr(NL80211_ATTR_SSID, ssid, sizeof ssid - 1)});
  const auto i = os::parse_nl80211_interface(iface.msg());
  ASSERT_TRUE(i);
  EXPECT_EQ(i->ifindex, 3);
  EXPECT_EQ(i->freq_mhz, 5180u);
  EXPECT_EQ(i->ssid, "Home \"Net\"");

  const std::uint8_t he_mcs = 9;
  const std::uint8_t ht_mcs = 7;
  // The two directions differ on purpose. The tx rate uses the 32-bit field with an HE index and
  // the rx rate the older 16-bit field with an HT index, so both widths are read (12010 * 100 =
  // 1,201,000 and 650 * 100 = 65,000) and the reported kind shows which direction it came from.
  Message sta(NL80211_CMD_NEW_STATION,
              {attr_value<std::uint32_t>(NL80211_ATTR_IFINDEX, 3),
               nested(NL80211_ATTR_STA_INFO,
                      {attr_value<std::int8_t>(NL80211_STA_INFO_SIGNAL, -61),
                       nested(NL80211_STA_INFO_TX_BITRATE, {attr_value<std::uint32_t>(NL80211_RATE_INFO_BITRATE32, 12010),
                                                            attr_value(NL80211_RATE_INFO_HE_MCS, he_mcs)}),
                       nested(NL80211_STA_INFO_RX_BITRATE, {attr_value<std::uint16_t>(NL80211_RATE_INFO_BITRATE, 650),
                                                            attr_value(NL80211_RATE_INFO_MCS, ht_mcs)})})});
  const auto s = os::parse_nl80211_station(sta.msg());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal_dbm, -61);
  EXPECT_EQ(s->tx_kbit, 1201000u);  // 100 kbit/s units
  EXPECT_EQ(s->rx_kbit, 65000u);
  EXPECT_EQ(s->rate_kind, os::Nl80211RateKind::he);  // the tx rate's kind

  Message ev(NL80211_CMD_DISCONNECT, {attr_value<std::uint32_t>(NL80211_ATTR_IFINDEX, 3)});
  const auto e = os::parse_nl80211_event(ev.msg());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cmd, NL80211_CMD_DISCONNECT);
  EXPECT_EQ(e->ifindex, 3);
  // The message carries an interface index, but that alone does not make it an interface
  // description.
  EXPECT_FALSE(os::parse_nl80211_interface(ev.msg()));
}

TEST(WifiNl80211, ChannelsAndBands) {
  // Most channels follow from 5 MHz steps: (5180 - 5000) / 5 = 36 and (6415 - 5950) / 5 = 93. 2484
  // and 5935 fall outside that pattern, and frequencies in no band give 0. Numbers repeat across
  // bands: 2412 and 5955 are both channel 1.
  const std::vector<std::pair<std::uint32_t, int>> channels = {
      {2412, 1}, {2472, 13}, {2484, 14}, {5180, 36}, {5825, 165}, {5935, 2}, {5955, 1}, {6415, 93}, {0, 0}, {3000, 0}};
  for (const auto& [f, ch] : channels) EXPECT_EQ(os::channel_of_frequency(f), ch) << f;
  // Tests the edges: 14 is still in band 1, 233 is still in band 2, and 0 and 234 belong to
  // neither.
  const std::vector<std::pair<int, int>> bands = {{14, 1}, {1, 1}, {36, 2}, {233, 2}, {0, 0}, {234, 0}};
  for (const auto& [ch, band] : bands) EXPECT_EQ(wifi_band_of_channel(ch), band) << ch;
  // A value outside the enumerators must still yield a name.
  EXPECT_EQ(wifi_generation_name(static_cast<WifiGeneration>(9)), "unknown");
  EXPECT_EQ(wifi_generation_name(wifi_generation_of_phy(10)), "11ax");
  EXPECT_EQ(wifi_generation_name(wifi_generation_of_phy(6)), "legacy");
  EXPECT_EQ(wifi_generation_name(wifi_generation_of_phy(9)), "other");
}

TEST(WifiLink, SnapshotFromFacts) {
  os::Nl80211Interface idle{4, 2, 2437, ""};
  os::Nl80211Station weak{-70, 0, 0, os::Nl80211RateKind::none};
  // An interface without a network name still reports its channel, band and signal: (2437 - 2407)
  // / 5 = 6. Only the connection and the generation stay unset.
  const WifiLinkInfo not_connected = wifi_link_from_facts(&idle, weak);
  EXPECT_TRUE(not_connected.is_wifi);
  EXPECT_FALSE(not_connected.connected);
  EXPECT_EQ(not_connected.generation, WifiGeneration::unknown);
  EXPECT_EQ(not_connected.channel, 6);
  EXPECT_EQ(not_connected.band, 1);
  EXPECT_EQ(not_connected.rssi, -70);

  os::Nl80211Interface joined{4, 2, 5180, "Home"};
  os::Nl80211Station ax{-55, 600000, 1201000, os::Nl80211RateKind::he};
  const WifiLinkInfo link = wifi_link_from_facts(&joined, ax);
  EXPECT_TRUE(link.connected);
  EXPECT_EQ(link.generation, WifiGeneration::ax11);
  EXPECT_EQ(link.phy_type, 10);
  EXPECT_EQ(link.band, 2);
  EXPECT_EQ(link.tx_rate_kbit, 1201000u);
  EXPECT_EQ(link.signal_quality, 90u);  // -55 dBm on the -100..-50 scale
  EXPECT_EQ(link.ssid, "Home");

  os::Nl80211Station legacy{-40, 54000, 54000, os::Nl80211RateKind::legacy};
  os::Nl80211Interface g24{4, 2, 2412, "Old"};
  EXPECT_EQ(wifi_link_from_facts(&g24, legacy).generation, WifiGeneration::legacy);
  // On the same scale -40 dBm would come to 120, so the quality is capped at 100.
  EXPECT_EQ(wifi_link_from_facts(&g24, legacy).signal_quality, 100u);

  // Having no interface facts at all is read as a wired link, which differs from the unknown
  // generation of an idle Wi-Fi interface.
  EXPECT_EQ(wifi_link_from_facts(nullptr, std::nullopt).generation, WifiGeneration::wired);

  // This machine's loopback is no Wi-Fi interface.
  EXPECT_FALSE(read_wifi_link(1).is_wifi);
}

os::Nl80211Event ev(std::uint8_t cmd, int ifindex = 3) { return {cmd, ifindex}; }

TEST(WifiMonitor, EventKinds) {
  // A scan counts when its results arrive or it is aborted, not when it is triggered.
  // Disassociating opens a transition and disconnecting closes one.
  const std::vector<std::pair<std::uint8_t, WifiEventKind>> kinds = {
      {NL80211_CMD_NEW_SCAN_RESULTS, WifiEventKind::scan},     {NL80211_CMD_SCAN_ABORTED, WifiEventKind::scan},
      {NL80211_CMD_AUTHENTICATE, WifiEventKind::transition_begins},
      {NL80211_CMD_DISASSOCIATE, WifiEventKind::transition_begins},
      {NL80211_CMD_CONNECT, WifiEventKind::transition_ends},   {NL80211_CMD_ROAM, WifiEventKind::transition_ends},
      {NL80211_CMD_DISCONNECT, WifiEventKind::transition_ends},
      {NL80211_CMD_NEW_INTERFACE, WifiEventKind::adapter_arrives},
      {NL80211_CMD_DEL_INTERFACE, WifiEventKind::adapter_goes}, {NL80211_CMD_TRIGGER_SCAN, WifiEventKind::none},
  };
  for (const auto& [cmd, kind] : kinds) EXPECT_EQ(wifi_event_kind(cmd), kind) << int(cmd);
}

TEST(WifiMonitor, TransitionsScansAndRemoval) {
  // Events are handed in without start(), so no stream is polled and the test picks every time
  // itself, in microseconds.
  WifiMonitor m;
  m.on_event(ev(NL80211_CMD_NEW_INTERFACE), 10);  // the adapter is there
  m.on_event(ev(NL80211_CMD_AUTHENTICATE), 1000);
  m.on_event(ev(NL80211_CMD_ASSOCIATE), 2000);     // a begin while open changes nothing
  m.on_event(ev(NL80211_CMD_CONNECT), 5000);
  WifiEvents e = m.events();
  EXPECT_TRUE(e.present);
  EXPECT_EQ(e.transitions, 1);
  // The begin stays at the authenticate event's 1000; the associate at 2000 did not move it.
  EXPECT_EQ(e.last_transition_begin_us, 1000);
  EXPECT_EQ(e.last_transition_end_us, 5000);
  EXPECT_EQ(e.open_transition_start_us, -1);

  m.on_event(ev(NL80211_CMD_ROAM), 9000);  // end without a begin: zero length
  e = m.events();
  EXPECT_EQ(e.last_transition_begin_us, 9000);
  EXPECT_EQ(e.transitions, 2);

  m.on_event(ev(NL80211_CMD_NEW_SCAN_RESULTS), 12000);
  m.on_event(ev(NL80211_CMD_TRIGGER_SCAN), 13000);  // not an event we count
  m.on_event(ev(NL80211_CMD_DEAUTHENTICATE), 14000);
  m.on_event(ev(NL80211_CMD_NEW_SCAN_RESULTS), -5);  // a negative time changes nothing
  e = m.events();
  EXPECT_EQ(e.scans, 1);
  EXPECT_EQ(e.last_scan_us, 12000);
  EXPECT_EQ(e.open_transition_start_us, 14000);
  // The nine events so far less the scan trigger make 8.
  EXPECT_EQ(m.notifications(), 8);  // every handled kind counts, the negative-time one too

  m.on_event(ev(NL80211_CMD_DEL_INTERFACE), 15000);
  e = m.events();
  EXPECT_FALSE(e.present);
  // Removing the adapter also closes the transition left open at 14000; otherwise it would seem to
  // go on with no adapter there.
  EXPECT_EQ(e.open_transition_start_us, -1);
  // The window contains the scan at 12000, but an absent adapter overlaps nothing.
  EXPECT_FALSE(e.overlaps(0, 20000, 20000, WifiOverlapMargins{}));
}

TEST(WifiMonitor, OverlapMargins) {
  const WifiOverlapMargins m;  // 3 s scan lead, 8 s open limit, 0.2 s guard
  constexpr std::int64_t kS = 1000000;
  const std::int64_t start = 100 * kS;
  const std::int64_t end = 110 * kS;
  struct Case {
    const char* name;
    WifiEvents e;
    std::int64_t now;
    bool want;
  };
  // The two helpers each set a single time and leave the others at their defaults, so a case
  // exercises one rule.
  auto scan_at = [](std::int64_t t) {
    WifiEvents e;
    e.present = true;
    e.last_scan_us = t;
    return e;
  };
  auto open_at = [](std::int64_t t) {
    WifiEvents e;
    e.present = true;
    e.open_transition_start_us = t;
    return e;
  };
  WifiEvents done;
  done.present = true;
  done.last_transition_begin_us = 95 * kS;
  // Ends at 99.85 s; the 0.2 s guard stretches that to 100.05 s, just past the start at 100 s.
  done.last_transition_end_us = start - 150000;
  // The scan lies inside the window, so only the missing adapter can make this case false.
  WifiEvents absent = scan_at(start + kS);
  absent.present = false;
  // A scan is taken to reach from 3 s before its results to 0.2 s after them. Results at 112.5 s
  // reach back to 109.5 s, inside the window ending at 110 s, while 113.5 s reaches only 110.5 s.
  // An open transition older than 8 s is ignored: opened at 105 s, it is 9 s old at 114 s but 5 s
  // old at 110 s.
  const std::vector<Case> cases = {
      {"scan 2.5 s after the end", scan_at(end + 2500000), end + 3 * kS, true},
      {"scan 3.5 s after the end", scan_at(end + 3500000), end + 4 * kS, false},
      {"scan 0.1 s before the start", scan_at(start - 100000), end, true},
      {"scan 0.3 s before the start", scan_at(start - 300000), end, false},
      {"transition ended 0.15 s before the start", done, end, true},
      {"open transition 9 s old", open_at(105 * kS), 114 * kS, false},
      {"open transition 5 s old", open_at(105 * kS), end, true},
      {"adapter not present", absent, end, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.overlaps(start, end, c.now, m), c.want) << c.name;
  // The scan at 100 s touches one of the two bounds, yet a reversed window never matches.
  EXPECT_FALSE(scan_at(start).overlaps(end, start, end, m));  // end before start
}

// A scripted subscription: hands out its queued events, one batch per poll.
class ScriptedStream : public os::Nl80211EventStream {
 public:
  explicit ScriptedStream(std::vector<os::Nl80211Event> events) : events_(std::move(events)) {}
  bool poll_events(int, const std::function<void(const os::Nl80211Event&)>& on_event) override {
    for (const auto& e : events_) on_event(e);
    // Each event is delivered once; without this every further poll would repeat the batch and the
    // counts would keep growing.
    events_.clear();
    // Takes the place of a real poll's wait, so that the monitor's loop does not spin once the
    // queue is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

 private:
  std::vector<os::Nl80211Event> events_;
};

TEST(WifiMonitor, WatchesOnlyTheMeasuredWifiLink) {
  WifiMonitor::Sources src;
  // Returns whether the link exists and reports through the pointer whether it is wireless;
  // start() needs both to tell a wired link from an unknown one.
  src.find_link = [](int ifindex, bool* wireless) {
    *wireless = ifindex == 3;
    return ifindex == 3 || ifindex == 2;  // 3 is Wi-Fi, 2 wired, others unknown
  };
  // Builds a new stream with its own three events per call, so the monitors below do not use up
  // each other's queue.
  src.open_stream = [] {
    return std::make_unique<ScriptedStream>(std::vector<os::Nl80211Event>{
        ev(NL80211_CMD_NEW_SCAN_RESULTS, 4), ev(NL80211_CMD_NEW_SCAN_RESULTS, 3), ev(NL80211_CMD_CONNECT, 3)});
  };
  WifiMonitor wired(src);
  EXPECT_FALSE(wired.start(2));

  WifiMonitor m(src);
  ASSERT_TRUE(m.start(3));
  EXPECT_TRUE(m.start(3));  // already running
  // The events arrive in the background, so this waits for interface 3's two events for at least a
  // second before giving up, instead of relying on one fixed sleep.
  for (int i = 0; i < 200 && m.notifications() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  WifiEvents e = m.events();
  // No adapter event was queued, so the presence comes from start() having found a wireless link.
  EXPECT_TRUE(e.present);
  EXPECT_EQ(e.scans, 1);  // interface 4's scan is filtered out
  EXPECT_EQ(e.transitions, 1);
  // The time is taken by the monitor while running, so no exact value can be expected.
  EXPECT_GT(e.last_scan_us, 0);
  EXPECT_EQ(m.watched_ifindex(), 3);
  m.stop();
  // Stopping clears the presence and the watched index, so an old snapshot cannot pass for a live
  // one.
  EXPECT_FALSE(m.events().present);
  EXPECT_EQ(m.watched_ifindex(), 0);

  WifiMonitor unfiltered(src);  // an index no link has: every interface's events count
  ASSERT_TRUE(unfiltered.start(9));
  for (int i = 0; i < 200 && unfiltered.notifications() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both scans count here, interface 4's and interface 3's, as there is no known index to filter
  // by.
  EXPECT_EQ(unfiltered.events().scans, 2);
}

TEST(WifiMonitor, WiredLinkIsNotWatched) {
  // Built without scripted sources, so the link lookup goes to the real system.
  WifiMonitor m;
  EXPECT_FALSE(m.start(1));  // loopback exists and is not Wi-Fi
  EXPECT_FALSE(m.events().present);
  m.stop();  // not started: nothing to do
}

}  // namespace
}  // namespace lineest
