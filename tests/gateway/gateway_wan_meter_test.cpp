/*
 * Tests the gateway WAN meter against a scripted router that answers its HTTP exchanges and SSDP
 * searches, covering discovery, counter deltas, rates, window totals, link labels and log lines.
 * Harness holds the router, clock and config that its meter's hooks refer to, so it must outlive
 * the meter. Counter tests discover first, then poll while moving the clock by hand. Outage runs
 * the meter's whole loop on the test thread with sleeps that only advance that clock, whereas the
 * thread tests start a real thread and wait in real time. The last test checks the LAN-local
 * percentage through a stub view.
 */
#include "lineest/gateway/gateway_wan_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "lineest/estimator/estimator_wan_meter.h"

namespace lineest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGateway = "10.0.0.1";
// One more than the largest 32-bit counter value; a reading written as k2e32 - 296 wraps to zero
// after 296 more bytes.
constexpr std::uint64_t k2e32 = 4294967296ull;

// A device description with a single WANCommonInterfaceConfig service. control_url may be a path
// or an absolute URL, which lets a test point the meter at a host other than the gateway.
std::string description(const std::string& control_url, const std::string& friendly = "Lab Router") {
  return "<root><device><friendlyName>" + friendly +
         "</friendlyName><manufacturer>MiniUPnP</manufacturer><modelName></modelName><serviceList>"
         "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
         "<controlURL>" + control_url + "</controlURL></service></serviceList></device></root>";
}

std::string ok_reply(const std::string& body) { return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body; }

// A scripted router: descriptions by "host:port/path", SOAP answers from its counters.
struct FakeRouter {
  std::map<std::string, std::string> descriptions;
  // Counters as the router reports them. Nothing here cuts them to 32 bits, so a test that wants a
  // wrap sets the wrapped value itself.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // Lets GetAddonInfos answer with both 64-bit totals in one reply; while false, that action falls
  // through to the 500 fault and the meter uses the 32-bit pair.
  bool avm = false;
  // Silences SOAP only: descriptions can still be fetched, so a router can be discoverable and yet
  // answer no poll.
  bool soap_down = false;
  std::string link_reply = ok_reply(
      "<u:GetCommonLinkPropertiesResponse><NewWANAccessType>Ethernet</NewWANAccessType>"
      "<NewLayer1UpstreamMaxBitRate>8000000</NewLayer1UpstreamMaxBitRate>"
      "<NewLayer1DownstreamMaxBitRate>40000000</NewLayer1DownstreamMaxBitRate>"
      "<NewPhysicalLinkStatus>Up</NewPhysicalLinkStatus></u:GetCommonLinkPropertiesResponse>");
  std::vector<std::string> hosts;  // every host contacted
  std::vector<std::string> gets;   // every description fetched

  // Anything that does not start with "GET " is treated as SOAP. An empty string stands for no
  // answer at all, unlike the 500 reply, which is an answer that refuses the action.
  std::string answer(const std::string& host, std::uint16_t port, const std::string& request) {
    hosts.push_back(host);
    if (request.rfind("GET ", 0) == 0) {
      // The path runs from index 4 to the next space: in "GET /rootDesc.xml HTTP/1.1" that space
      // is at 17, so 13 characters are taken.
      const std::string path = request.substr(4, request.find(' ', 4) - 4);
      const std::string key = host + ":" + std::to_string(port) + path;
      gets.push_back(key);
      const auto it = descriptions.find(key);
      return it == descriptions.end() ? "" : ok_reply(it->second);
    }
    if (soap_down) return "";
    // The action name lies between the first '#' of the request and the next double quote, the
    // form the SOAPAction header gives it.
    const auto hash = request.find('#');
    const std::string action = request.substr(hash + 1, request.find('"', hash) - hash - 1);
    if (action == "GetTotalBytesSent")
      return ok_reply("<u:R><NewTotalBytesSent>" + std::to_string(sent) + "</NewTotalBytesSent></u:R>");
    if (action == "GetTotalBytesReceived")
      return ok_reply("<u:R><NewTotalBytesReceived>" + std::to_string(received) + "</NewTotalBytesReceived></u:R>");
    if (action == "GetCommonLinkProperties") return link_reply;
    if (action == "GetAddonInfos" && avm)
      return ok_reply("<u:R><NewX_AVM_DE_TotalBytesSent64>" + std::to_string(sent) +
                      "</NewX_AVM_DE_TotalBytesSent64><NewX_AVM_DE_TotalBytesReceived64>" + std::to_string(received) +
                      "</NewX_AVM_DE_TotalBytesReceived64></u:R>");
    return "HTTP/1.1 500 Internal Server Error\r\n\r\n<s:Fault/>";
  }
};

// The hooks built by make() capture this object's address, so it must not move or die before the
// meter. Router, answers and clock may change between calls and take effect at the next one;
// config has to be set before make().
struct Harness {
  FakeRouter router;
  std::vector<std::string> ssdp_answers;
  bool ssdp_socket_fails = false;
  std::vector<std::string> overrides;  // direct-probe fetches
  // Stands still unless a test moves it, which makes the time between polls, and so every expected
  // rate, exact.
  std::int64_t now_ms = 1'000'000;
  GatewayWanMeterConfig config;

  Harness() {
    config.gateway = kGateway;
    config.discovery_ms = 10;
  }
  std::unique_ptr<GatewayWanMeter> make() {
    GatewayWanMeterIo io;
    io.exchange = [this](const std::string& h, std::uint16_t p, const std::string& r, int, int) {
      return router.answer(h, p, r);
    };
    io.ssdp_search = [this](const std::vector<std::string>& searches, int, const std::atomic<bool>&)
        -> std::optional<std::vector<std::string>> {
      EXPECT_EQ(searches.size(), 3u);
      // nullopt means the search could not be made, an empty vector that nobody answered. The
      // difference matters: only the latter lets the meter go on to direct probes.
      if (ssdp_socket_fails) return std::nullopt;
      return ssdp_answers;
    };
    io.unix_ms = [this] { return now_ms; };
    return std::make_unique<GatewayWanMeter>(config, io);
  }
  // A meter that found the router at 10.0.0.1:5000/ctl.
  std::unique_ptr<GatewayWanMeter> discovered() {
    router.descriptions[std::string(kGateway) + ":5000/rootDesc.xml"] = description("/ctl");
    ssdp_answers = {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n"};
    auto m = make();
    EXPECT_TRUE(m->discover());
    (void)m->take_log_lines();
    // The discovery line has already been taken, so the next take_log_lines() holds only what the
    // test itself caused.
    return m;
  }
};

TEST(GatewayWanMeterDiscovery, SsdpAnswersFetchTheGatewayDescriptionOnce) {
  Harness h;
  h.router.descriptions["10.0.0.1:5000/rootDesc.xml"] = description("/ctl/CmnIfCfg");
  h.ssdp_answers = {
      "HTTP/1.1 200 OK\r\nLOCATION: https://10.0.0.1:5000/rootDesc.xml\r\n\r\n",  // other scheme: skipped
      "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.99:5000/rootDesc.xml\r\n\r\n",  // not the gateway: never asked
      "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nlocation:\thttp://10.0.0.1:5000/rootDesc.xml\r\n\r\n",  // same again
  };
  auto m = h.make();
  ASSERT_TRUE(m->discover());
  // The last answer differs in header case and whitespace but names the same URL; fetching it
  // again would add a second entry here.
  EXPECT_EQ(h.router.gets, std::vector<std::string>{"10.0.0.1:5000/rootDesc.xml"});
  // Checks that the foreign host was never contacted, which a look at the final control URL alone
  // would not show.
  for (const auto& host : h.router.hosts) EXPECT_EQ(host, kGateway);
  // The description gives only a path; it is resolved against the host and port the description
  // came from.
  EXPECT_EQ(m->control().control_url, "http://10.0.0.1:5000/ctl/CmnIfCfg");
  EXPECT_EQ(m->identity().friendly_name, "Lab Router");
  EXPECT_EQ(m->identity().manufacturer, "MiniUPnP");
  EXPECT_EQ(m->take_log_lines(),
            std::vector<std::string>{"    shared-line monitor: gateway WAN meter via UPnP IGD at 10.0.0.1 (Lab Router)"});
}

TEST(GatewayWanMeterDiscovery, FallbacksAndRefusals) {
  struct Case {
    const char* name;
    std::string ssdp_description;  // served at the SSDP location; empty: no SSDP answer
    bool socket_fails;
    std::string direct_description;  // answered by the override for port 5000; empty: none
    std::string gateway;
    bool want;
    std::vector<std::string> want_overrides;
  };
  // The order in which direct probes are tried. The scripted hit is on the last one, so even the
  // successful case lists all three.
  const std::vector<std::string> all_three = {"10.0.0.1:49000/igddesc.xml", "10.0.0.1:49000/igd2desc.xml",
                                              "10.0.0.1:5000/rootDesc.xml"};
  const std::vector<Case> cases = {
      {"nothing answers: three direct probes, then absent", "", false, "", kGateway, false, all_three},
      {"direct probe finds the description", "", false, description("/ctl"), kGateway, true, all_three},
      {"control URL on another host is refused, direct probe too", description("http://10.0.0.99:5000/ctl"), false,
       description("http://10.0.0.99:5000/ctl"), kGateway, false, all_three},
      {"no socket: no direct probe", "", true, description("/ctl"), kGateway, false, {}},
      {"no gateway: nobody to ask", description("/ctl"), false, description("/ctl"), "", false, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.config.gateway = c.gateway;
    h.ssdp_socket_fails = c.socket_fails;
    if (!c.ssdp_description.empty()) {
      h.router.descriptions["10.0.0.1:5000/rootDesc.xml"] = c.ssdp_description;
      h.ssdp_answers = {"LOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n"};
    }
    // Serves direct probes only; a description announced over SSDP is fetched through the router
    // instead. That keeps h.overrides an exact record of the probes made.
    h.config.fetch_override = [&h, &c](const std::string& host, int port, const std::string& path) {
      h.overrides.push_back(host + ":" + std::to_string(port) + path);
      return port == 5000 ? c.direct_description : std::string();
    };
    auto m = h.make();
    EXPECT_EQ(m->discover(), c.want) << c.name;
    EXPECT_EQ(h.overrides, c.want_overrides) << c.name;
    for (const auto& host : h.router.hosts) EXPECT_EQ(host, kGateway) << c.name;
    if (c.want) {
      // A meter found by direct probe logs this line in place of the usual "via UPnP IGD" one.
      EXPECT_EQ(m->take_log_lines(), std::vector<std::string>{"    gateway WAN meter: direct-probe "
                                                              "http://10.0.0.1:5000/rootDesc.xml (no SSDP announce)"})
          << c.name;
    }
  }
}

TEST(GatewayWanMeterCounters, DeltaAcceptance) {
  struct Case {
    const char* name;
    bool counters_64;
    std::uint64_t previous, current;
    // Seconds between the two readings. The limit grows with it: 4,000,000,001 bytes pass over 2
    // s, while 1 s allows no more than 2,000,000,001.
    double dt_s;
    std::optional<std::uint64_t> want;
  };
  // A 32-bit delta is taken modulo 2^32 and then held against the limit. From 4294967000 to 500 it
  // is 296 + 500 = 796; from 1000000 down to 500 it is 4293967796, far above 2000000001, so there
  // is no delta. A 64-bit counter is not expected to wrap, so a fall yields none either.
  const std::vector<Case> cases = {
      {"32-bit wrap absorbed", false, k2e32 - 296, 500, 1.0, 796},
      {"32-bit plain growth", false, 1000, 126000, 1.0, 125000},
      {"32-bit jump above 2e9/s rejected", false, 0, 3'000'000'000ull, 1.0, std::nullopt},
      {"32-bit bound is 2e9 x dt + 1", false, 0, 2'000'000'001ull, 1.0, 2'000'000'001ull},
      {"32-bit counter fell a little (reboot): reads as a near-4 GiB wrap, rejected", false, 1'000'000, 500, 1.0,
       std::nullopt},
      {"64-bit growth", true, 9'000'000'000ull, 9'000'001'000ull, 1.0, 1000},
      {"64-bit fall rejected", true, 9'000'000'000ull, 1000, 1.0, std::nullopt},
      {"64-bit leap to 1e18 in 1 s rejected like a reset", true, 1000, 1'000'000'000'000'000'000ull, 1.0,
       std::nullopt},
      {"64-bit bound is 2e9 x dt + 1", true, 0, 4'000'000'001ull, 2.0, 4'000'000'001ull},
      {"64-bit just above the bound rejected", true, 0, 4'000'000'002ull, 2.0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted_counter_delta(c.counters_64, c.previous, c.current, c.dt_s), c.want) << c.name;
}

TEST(GatewayWanMeterCounters, PollsTurnCountersIntoRatesTotalsAndHistory) {
  Harness h;
  auto m = h.discovered();
  m->choose_counter_action();
  EXPECT_FALSE(m->uses_64());
  EXPECT_EQ(m->take_log_lines(),
            std::vector<std::string>{"    gateway WAN meter: counters via GetTotalBytesSent/Received (32-bit)"});
  // First poll: seeds the counters; history entry with totals 0, rates 0.
  h.router.received = k2e32 - 296;
  // Starting above zero shows that bytes counted before the first poll never enter a rate or
  // total: the next reading of 1100 must give 1000.
  h.router.sent = 100;
  ASSERT_TRUE(m->poll_counters());
  EXPECT_TRUE(m->counters_available());
  EXPECT_EQ(m->rx_rate(), 0.0);
  // 1 s later: the receive counter wrapped: 796 bytes.
  h.now_ms += 1000;
  h.router.received = 500;
  h.router.sent = 1100;
  ASSERT_TRUE(m->poll_counters());
  EXPECT_DOUBLE_EQ(m->rx_rate(), 796.0);
  EXPECT_DOUBLE_EQ(m->tx_rate(), 1000.0);
  // 1 s later: an implausible 3e9-byte jump is dropped (rate 0, total unchanged) ...
  h.now_ms += 1000;
  // 3000000500 still fits in 32 bits, so this is plain growth rather than a wrap, and it exceeds
  // the 2000000001 allowed for one second.
  h.router.received = 500 + 3'000'000'000ull;
  ASSERT_TRUE(m->poll_counters());
  EXPECT_EQ(m->rx_rate(), 0.0);
  // ... and the next poll measures from the new counter.
  h.now_ms += 2000;
  h.router.received += 4000;
  ASSERT_TRUE(m->poll_counters());
  // 4000 bytes over 2 s. Had the dropped poll kept the old counter, the delta would be 3000004000,
  // which is within the 2 s limit and would bring the jump back as traffic.
  EXPECT_DOUBLE_EQ(m->rx_rate(), 2000.0);
  // The window runs from the seeding poll to the last one, 1000 + 1000 + 2000 ms later, so both
  // ends match a history entry exactly.
  const WanDelta d = m->window_delta(1'000'000, 1'004'000);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rx, 796u + 4000u);
  EXPECT_EQ(d.tx, 1000u);
  // A router that stops answering: a failed poll, nothing changes.
  h.router.soap_down = true;
  // One failure leaves the counters available; the meter's loop gives them up only after thirty in
  // a row, as the recovery tests show.
  EXPECT_FALSE(m->poll_counters());
  EXPECT_TRUE(m->counters_available());
}

TEST(GatewayWanMeterCounters, VendorSixtyFourBitTotals) {
  Harness h;
  h.router.avm = true;
  auto m = h.discovered();
  m->choose_counter_action();
  EXPECT_TRUE(m->uses_64());
  EXPECT_EQ(m->take_log_lines(),
            std::vector<std::string>{"    gateway WAN meter: counters via AVM GetAddonInfos (64-bit totals)"});
  h.router.received = 9'000'000'000ull;
  ASSERT_TRUE(m->poll_counters());
  h.now_ms += 1000;
  h.router.received = 1000;  // fell: dropped
  ASSERT_TRUE(m->poll_counters());
  EXPECT_EQ(m->rx_rate(), 0.0);
  h.now_ms += 1000;
  h.router.received = 6000;  // counts from 1000
  ASSERT_TRUE(m->poll_counters());
  EXPECT_DOUBLE_EQ(m->rx_rate(), 5000.0);
  const WanDelta before = m->window_delta(1'000'000, h.now_ms);
  // A leap no line carries in a second is dropped and never becomes traffic ...
  h.now_ms += 1000;
  h.router.received = 1'000'000'000'000'000'000ull;
  ASSERT_TRUE(m->poll_counters());
  EXPECT_EQ(m->rx_rate(), 0.0);
  // ... and the next poll counts from it.
  h.now_ms += 1000;
  // Near 1e18 a double moves in steps of 128, so getting exactly 7000 back also requires the
  // counters to stay integers from the reply to the delta.
  h.router.received += 7000;
  ASSERT_TRUE(m->poll_counters());
  EXPECT_DOUBLE_EQ(m->rx_rate(), 7000.0);
  const WanDelta after = m->window_delta(1'000'000, h.now_ms);
  ASSERT_TRUE(before.ok && after.ok);
  // Both windows start at the same entry, so their difference is what the last two polls added:
  // 12000 - 5000 = 7000.
  EXPECT_EQ(after.rx - before.rx, 7000u);
}

TEST(GatewayWanMeterWindow, DeltaNeedsEntriesOnBothSides) {
  Harness h;
  auto m = h.discovered();
  h.router.received = 0;
  for (std::int64_t t : {1000, 2000, 3000}) {
    h.now_ms = t;
    // The counter already reads 100 at the first poll, which only seeds it, so totals stay 100
    // behind: a reading of 300 at time 3000 is a total of 200.
    h.router.received += 100;
    ASSERT_TRUE(m->poll_counters());
  }
  // Totals: 0 at 1000, 100 at 2000, 200 at 3000.
  struct Case {
    const char* name;
    std::int64_t t0, t1;
    bool ok;
    std::uint64_t rx;
  };
  // A window needs an entry at or before t0 and takes the first one at or after t1. For 1500 to
  // 2500 these are the entries at 1000 and 3000, giving 200 - 0. A side with no such entry makes
  // the whole window fail rather than return a partial sum.
  const std::vector<Case> cases = {
      {"start 1000, end 3000", 1500, 2500, true, 200},
      {"exact entries", 1000, 2000, true, 100},
      {"t0 older than the oldest", 500, 2500, false, 0},
      {"t1 newer than the newest", 1500, 3500, false, 0},
      {"empty window", 2000, 2000, false, 0},
  };
  for (const auto& c : cases) {
    const WanDelta d = m->window_delta(c.t0, c.t1);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    EXPECT_EQ(d.rx, c.rx) << c.name;
  }
}

TEST(GatewayWanMeterLink, LabelLoggedAtDiscoveryAndOnChangeOnly) {
  Harness h;
  auto m = h.discovered();
  // The argument marks the reading made at discovery. Its log lines start with four spaces; a
  // change found later is logged without them.
  m->read_link_properties(true);
  EXPECT_EQ(m->take_log_lines(), std::vector<std::string>{"    gateway WAN Layer-1 (label only): down 40.0 / up 8.0 "
                                                          "Mbit/s, access Ethernet, link Up"});
  EXPECT_TRUE(m->link_props().valid);
  // Rates are kept in bits per second as the router states them; the log line shows them divided
  // by a million.
  EXPECT_EQ(m->link_props().down_bps, 40'000'000u);
  m->read_link_properties(false);  // unchanged refresh: silent
  EXPECT_TRUE(m->take_log_lines().empty());
  // Upstream rate and link status are missing from this reply and appear as 0.0 and "?"; one
  // nonzero rate is enough for a label.
  h.router.link_reply = ok_reply("<NewWANAccessType>DSL</NewWANAccessType>"
                                 "<NewLayer1DownstreamMaxBitRate>100000000</NewLayer1DownstreamMaxBitRate>");
  m->read_link_properties(false);
  EXPECT_EQ(m->take_log_lines(),
            std::vector<std::string>{"gateway WAN Layer-1 (label only): down 100.0 / up 0.0 Mbit/s, access DSL, link ?"});

  struct Case {
    const char* name;
    std::string reply;
    const char* want_line;
  };
  const std::vector<Case> cases = {
      {"not offered", "HTTP/1.1 401 Invalid Action\r\n\r\n",
       "    gateway WAN meter: GetCommonLinkProperties not offered (no Layer-1 label)"},
      {"all zero", ok_reply("<NewLayer1DownstreamMaxBitRate>0</NewLayer1DownstreamMaxBitRate>"),
       "    gateway WAN meter: Layer-1 link properties reported empty/zero (no label)"},
  };
  for (const auto& c : cases) {
    // A new meter for each case, as the first one already holds a valid label that would hide what
    // a refused or empty reply leaves behind.
    Harness h2;
    auto m2 = h2.discovered();
    h2.router.link_reply = c.reply;
    m2->read_link_properties(true);
    EXPECT_EQ(m2->take_log_lines(), std::vector<std::string>{c.want_line}) << c.name;
    EXPECT_FALSE(m2->link_props().valid) << c.name;
  }
}

TEST(GatewayWanMeterLog, KeepsTheNewest32Lines) {
  Harness h;
  auto m = h.make();
  // Forty lines into room for 32 push out the oldest eight, 0 to 7. Logging needs no discovery
  // first.
  for (int i = 0; i < 40; ++i) m->log(std::to_string(i));
  const auto lines = m->take_log_lines();
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(), "8");
  EXPECT_EQ(lines.back(), "39");
  EXPECT_TRUE(m->take_log_lines().empty());
}

TEST(GatewayWanMeterHelpers, BelowFractionAndPollWait) {
  EXPECT_TRUE(below_fraction(10, 100, 0.25));
  // The comparison is strict, so exactly a quarter is not below it. A total of zero also gives
  // false, since there is nothing to take a fraction of.
  EXPECT_FALSE(below_fraction(25, 100, 0.25));
  EXPECT_FALSE(below_fraction(0, 0, 0.25));
  // Steps last 100 ms. 0.15 s comes to one step, not two, and an interval of zero still waits one,
  // which keeps the poll loop from spinning.
  EXPECT_EQ(poll_wait_steps(0.15), 1);
  EXPECT_EQ(poll_wait_steps(1.0), 10);
  EXPECT_EQ(poll_wait_steps(0.0), 1);
}

TEST(GatewayWanMeterThread, RunsDiscoversPollsAndStopsPromptly) {
  Harness h;
  h.router.descriptions["10.0.0.1:5000/rootDesc.xml"] = description("/ctl");
  // This answer has no status line, yet its LOCATION header is used: the first log line below is
  // the one for a gateway found over SSDP.
  h.ssdp_answers = {"LOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n"};
  h.config.poll_interval_s = 0.15;
  GatewayWanMeterIo io;
  std::mutex mu;
  io.exchange = [&](const std::string& host, std::uint16_t p, const std::string& r, int, int) {
    std::lock_guard g(mu);
    return h.router.answer(host, p, r);
  };
  io.ssdp_search = [&](const std::vector<std::string>&, int, const std::atomic<bool>&)
      -> std::optional<std::vector<std::string>> { return h.ssdp_answers; };
  // Declared after the harness and the mutex, so it is destroyed before them and its hooks never
  // outlive what they refer to.
  GatewayWanMeterView view(h.config, io);
  view.meter().start();
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!view.rates_Bps() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(view.rates_Bps().has_value());
  const auto t0 = std::chrono::steady_clock::now();
  view.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  const auto lines = view.take_log_lines();
  // A lower bound, because how much more the thread logged before it stopped depends on timing.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "    shared-line monitor: gateway WAN meter via UPnP IGD at 10.0.0.1 (Lab Router)");
  EXPECT_EQ(lines[1], "gateway id: upnp_model=\"Lab Router\" upnp_manufacturer=\"MiniUPnP\"");
  EXPECT_EQ(lines[2], "    gateway WAN meter: counters via GetTotalBytesSent/Received (32-bit)");
}

TEST(GatewayWanMeterThread, AbsentWhenNobodyAnswers) {
  Harness h;
  // The search succeeds with no answers, so the meter moves on to direct probes; this makes each
  // of them come back empty.
  h.config.fetch_override = [](const std::string&, int, const std::string&) { return std::string(); };
  GatewayWanMeterView view(h.config, GatewayWanMeterIo{
                                         {},
                                         [](const std::vector<std::string>&, int, const std::atomic<bool>&)
                                             -> std::optional<std::vector<std::string>> { return std::vector<std::string>{}; },
                                         {}});
  view.meter().start();
  std::vector<std::string> lines;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // Taking the lines empties the log, so the loop stops at the first batch that holds anything.
  while (lines.empty() && std::chrono::steady_clock::now() < give_up) {
    lines = view.take_log_lines();
    std::this_thread::sleep_for(10ms);
  }
  view.stop();
  EXPECT_EQ(lines, std::vector<std::string>{"    shared-line monitor: no UPnP IGD gateway answered \u2014 WAN meter absent"});
  EXPECT_FALSE(view.rates_Bps().has_value());
}

// The meter thread's body on the test thread: a router whose answers follow a
// script by poll attempt, the waits taken at once (time moves by each step).
struct Outage {
  Harness h;
  std::function<bool(int attempt)> answers;         // does this poll attempt get an answer?
  std::function<std::uint64_t(int attempt)> rx;     // the router's receive counter at that attempt
  std::function<void(Outage&)> on_pause;             // at the first step of each pause before rediscovery
  std::function<bool(const Outage&)> done;           // asked at every wait step
  int attempts = 0;
  // Steps of 100 ms between polls, counted apart from the 500 ms steps of a pause before
  // rediscovery.
  int poll_steps = 0;
  int pause_steps = 0;
  int pauses = 0;
  std::vector<std::pair<bool, double>> at_pause;     // counters_available, rx_rate at each pause
  // How many poll attempts had been made when each pause began; its size is the number of resets.
  std::vector<int> pause_after_attempt;
  std::vector<std::int64_t> attempt_ms;
  std::unique_ptr<GatewayWanMeter> meter;

  // Runs the loop until done() leads to stop(). answers, rx and done must be set beforehand
  // because they are called unchecked; on_pause may stay empty. A done() that never holds keeps
  // this from returning.
  void run() {
    h.router.descriptions["10.0.0.1:5000/rootDesc.xml"] = description("/ctl");
    h.ssdp_answers = {"LOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n"};
    GatewayWanMeterIo io;
    io.exchange = [this](const std::string& host, std::uint16_t p, const std::string& r, int, int) {
      // The request for the sent total marks a new attempt. Silence and counter are set here,
      // before the router answers, so the request for the received total that follows sees the
      // same attempt's values.
      if (r.find("#GetTotalBytesSent\"") != std::string::npos) {
        ++attempts;
        attempt_ms.push_back(h.now_ms);
        h.router.soap_down = !answers(attempts);
        h.router.received = rx(attempts);
      }
      return h.router.answer(host, p, r);
    };
    io.ssdp_search = [this](const std::vector<std::string>&, int, const std::atomic<bool>&)
        -> std::optional<std::vector<std::string>> { return h.ssdp_answers; };
    io.unix_ms = [this] { return h.now_ms; };
    io.sleep = [this](std::chrono::milliseconds step) {
      h.now_ms += step.count();
      if (step == 500ms) {
        // A pause is twenty steps of 500 ms, so steps 0, 20 and 40 each open a new one. This holds
        // only while earlier pauses ran to their end.
        if (pause_steps++ % 20 == 0) {
          ++pauses;
          at_pause.emplace_back(meter->counters_available(), meter->rx_rate());
          pause_after_attempt.push_back(attempts);
          if (on_pause) on_pause(*this);
        }
      } else {
        EXPECT_EQ(step, 100ms);
        ++poll_steps;
      }
      if (done(*this)) meter->stop();  // no thread: only sets the flag
    };
    // The sleep hook uses this pointer, so it has to be assigned before run() is called.
    meter = std::make_unique<GatewayWanMeter>(h.config, io);
    meter->run();
  }
};

TEST(GatewayWanMeterRecovery, ThirtyFailedPollsResetAndRediscover) {
  Outage o;
  // Answers at 1-3, none at 4-32 (29), one at 33, none at 34-63 (30): the reset;
  // the router rebooted meanwhile and answers again from 64 with small counters.
  o.answers = [](int a) { return a <= 3 || a == 33 || a >= 64; };
  // Attempts 1 to 3 read 1000, 2000 and 3000, and attempt 33 reads 4000. After the reboot,
  // attempts 64, 65 and 66 read 50, 1050 and 2050.
  o.rx = [](int a) -> std::uint64_t {
    if (a <= 3) return 1000ull * a;
    return a < 64 ? 4000 : 50 + 1000ull * (a - 64);
  };
  o.on_pause = [](Outage& s) {
    // Taking the first discovery's lines here leaves only those of the rediscovery for the check
    // at the end.
    EXPECT_GE(s.meter->take_log_lines().size(), 3u);
    // Attempt 63 left this true, and it is next updated only at attempt 64. Without clearing it,
    // the SOAP requests made during rediscovery would still go unanswered.
    s.h.router.soap_down = false;  // back up while the meter pauses
  };
  o.done = [](const Outage& s) { return s.attempts == 66; };
  o.run();

  // 29 failures in a row changed nothing; the 30th reset the meter once, after a 10 s pause.
  EXPECT_EQ(o.pause_after_attempt, std::vector<int>{63});
  EXPECT_EQ(o.pause_steps, 20);
  ASSERT_EQ(o.at_pause.size(), 1u);
  EXPECT_FALSE(o.at_pause[0].first) << "no counters while the router is lost";
  EXPECT_EQ(o.at_pause[0].second, 0.0);
  // Rediscovered; the first poll only re-seeds, the next measures from the new counter.
  EXPECT_TRUE(o.meter->counters_available());
  EXPECT_DOUBLE_EQ(o.meter->rx_rate(), 1000.0);
  const auto lines = o.meter->take_log_lines();
  // The gateway id line logged on a first discovery is not repeated after a rediscovery.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "    shared-line monitor: gateway WAN meter via UPnP IGD at 10.0.0.1 (Lab Router)",
                       "    gateway WAN meter: counters via GetTotalBytesSent/Received (32-bit)",
                       "    gateway WAN Layer-1 (label only): down 40.0 / up 8.0 Mbit/s, access Ethernet, link Up",
                   }));
  // The totals: 1000 at attempts 2, 3 and 33 (the counter reached 4000), then
  // 1000 at 65 and 66; the reboot's fall from 4000 to 50 is no traffic.
  const WanDelta all = o.meter->window_delta(o.attempt_ms.front(), o.attempt_ms.back());
  ASSERT_TRUE(all.ok);
  // Totals outlive the reset, so one window can span the outage: three times 1000 before it and
  // twice 1000 after.
  EXPECT_EQ(all.rx, 5000u);
}

TEST(GatewayWanMeterRecovery, FailedRediscoveryRepeatsTheResetOnEveryFailedPoll) {
  Outage o;
  o.answers = [](int a) { return a == 1; };
  o.rx = [](int) -> std::uint64_t { return 0; };
  o.on_pause = [](Outage& s) {
    s.h.ssdp_answers.clear();
    s.h.router.descriptions.clear();  // nor does the direct probe find it
  };
  // Waits for the last step of the third pause, 3 x 20, so the loop ends before another
  // rediscovery or poll.
  o.done = [](const Outage& s) { return s.pauses == 3 && s.pause_steps == 60; };
  o.run();
  // Attempts 2 to 31 are the thirty failures. After a failed rediscovery a single further failure
  // is enough, hence pauses right after 32 and 33.
  EXPECT_EQ(o.pause_after_attempt, (std::vector<int>{31, 32, 33}));
  // Attempts 1 to 30 are each followed by a one-second wait of ten steps; from 31 on the pause
  // takes its place.
  EXPECT_EQ(o.poll_steps, 30 * 10) << "no poll wait after a reset";
  for (const auto& [available, rate] : o.at_pause) {
    EXPECT_FALSE(available);
    EXPECT_EQ(rate, 0.0);
  }
  EXPECT_FALSE(o.meter->counters_available());
}

TEST(GatewayWanMeterRecovery, StopDuringThePauseEndsWithoutRediscovery) {
  Outage o;
  o.answers = [](int) { return false; };
  o.rx = [](int) -> std::uint64_t { return 0; };
  o.done = [](const Outage& s) { return s.pause_steps == 3; };
  o.run();
  // No poll ever succeeds, so the thirtieth brings the pause. The stop takes effect at its third
  // step of twenty, and no further attempt is made.
  EXPECT_EQ(o.attempts, 30);
  EXPECT_EQ(o.pause_steps, 3);
  EXPECT_EQ(o.h.router.gets.size(), 1u) << "only the first discovery fetched the description";
}

// The LAN-local test as the epoch hub asks it.
class ScriptedWanView : public WanMeterView {
 public:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
  // The window last asked for, kept so the test can see how far the epoch was widened.
  std::int64_t t0 = 0, t1 = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window_bytes(std::int64_t a, std::int64_t b) override {
    t0 = a;
    t1 = b;
    return bytes;
  }
};

TEST(WanLanLocal, QuarterOfNicBytesOverTheWidenedEpoch) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> wan;
    std::int64_t nic_bytes;
    std::optional<double> want_percent;
  };
  // The pair is summed and set against the NIC's bytes: 800 + 200 of 10000 is 10 percent, below a
  // quarter, and is returned. 30 percent or exactly 25 gives no value.
  const std::vector<Case> cases = {
      {"router saw 10 % of the NIC's bytes: LAN-local", std::make_pair(800u, 200u), 10000, 10.0},
      {"router saw 30 %: internet traffic", std::make_pair(2000u, 1000u), 10000, std::nullopt},
      {"exactly a quarter is not below it", std::make_pair(2500u, 0u), 10000, std::nullopt},
      {"meter cannot tell", std::nullopt, 10000, std::nullopt},
      {"no NIC bytes", std::make_pair(0u, 0u), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedWanView view;
    view.bytes = c.wan;
    const auto got = wan_lan_local_percent(view, 10'000, 12'000, c.nic_bytes);
    EXPECT_EQ(got, c.want_percent) << c.name;
    // The window is checked even when the view has no answer, but not for zero NIC bytes, where
    // there is nothing to compare.
    if (c.nic_bytes > 0) {
      EXPECT_EQ(view.t0, 9'000) << c.name;  // widened by one poll interval
      EXPECT_EQ(view.t1, 13'000) << c.name;
    }
  }
}

}  // namespace
}  // namespace lineest
