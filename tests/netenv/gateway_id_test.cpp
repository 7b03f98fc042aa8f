/*
 * Checks how a gateway is described in one line of log text. The hardware address gives a maker
 * through a sorted prefix table, and reverse DNS, the Wi-Fi name, the page title and UPnP data add
 * further fields. A worker gathers the slower answers and leaves the finished line in a channel
 * shared with its reader. Fake sources record each question, so the tests can check which ones are
 * asked, in what order and with which time-outs.
 */
#include "lineest/netenv/gateway_id.h"

#include <gtest/gtest.h>

#include <thread>

#include "lineest/os/link_dns.h"

namespace lineest {
namespace {

TEST(OuiTable, SortedAndFindsMakers) {
  ASSERT_GT(kOuiVendorCount, 0u);
  // Comparing neighbours with a strict less-than rules out duplicates as well as disorder.
  for (std::size_t i = 1; i < kOuiVendorCount; ++i) ASSERT_LT(kOuiVendors[i - 1].oui, kOuiVendors[i].oui) << i;
  EXPECT_EQ(kOuiVendors[0].oui, 0x00000Cu);
  EXPECT_EQ(oui_vendor(0x00000C), std::optional<std::string_view>("Cisco"));
  EXPECT_EQ(oui_vendor(0xFCF528), std::optional<std::string_view>("Zyxel"));
  // This prefix is lower than the first entry of the table, so the search has to cope with a key
  // before its start.
  EXPECT_FALSE(oui_vendor(0x000001));
}

TEST(GatewayId, MacParsing) {
  std::array<std::uint8_t, 6> mac{};
  EXPECT_TRUE(parse_mac("00:00:0C:12:34:5f", mac));
  EXPECT_EQ(mac[2], 0x0C);
  EXPECT_EQ(mac[5], 0x5F);
  // The form is exactly six groups of two hex digits with colons. The entry that starts with three
  // digits is 17 characters long, just like a good address, so checking the length alone would let
  // it through.
  for (const char* bad : {"00:00:0c:12:34", "00:00:0c:12:34:56:78", "00-00-0c-12-34-56", "0:00:0c:12:34:56",
                          "000:00:0c:12:34:5", ":00:0c:12:34:56:", "00:00:0g:12:34:56", "192.168.1.1", "_"})
    EXPECT_FALSE(parse_mac(bad, mac)) << bad;
}

// The first octet 02 has the locally administered bit set, so its prefix names no maker and is not
// shown. The key may also be something other than a hardware address; then only the DNS suffix is
// left to print, and without one the line is empty.
TEST(GatewayId, VendorLine) {
  struct Case {
    const char* key;
    const char* suffix;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"02:11:22:33:44:55", "", "gateway id: oui_vendor=? (locally administered)"},
      {"00:00:0C:12:34:56", "lan", "gateway id: oui_vendor=Cisco (oui 00:00:0c) dns_suffix=lan"},
      {"00:00:01:12:34:56", "", "gateway id: oui_vendor=? (oui 00:00:01)"},
      {"192.168.1.1", "fritz.box", "gateway id: dns_suffix=fritz.box"},
      {"_", "", ""},
      {"00-00-0c-12-34-56", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gateway_vendor_line(c.key, c.suffix), c.want) << c.key;
}

// Empty fields are left out, and a line with no fields is empty altogether. Double quotes inside a
// value become single ones, so that outside text cannot end its field early. For the UPnP model,
// the number is preferred and the name used only when the number is empty.
TEST(GatewayId, NameAndUpnpLinesQuoteOutsideText) {
  EXPECT_EQ(gateway_id_line("", "", ""), "");
  EXPECT_EQ(gateway_id_line("", "", "Box"), "gateway id: http_title=\"Box\"");
  EXPECT_EQ(gateway_id_line("fritz.box", "My \"Home\" Net", "FRITZ!Box"),
            "gateway id: ptr=fritz.box wifi_ssid=\"My 'Home' Net\" http_title=\"FRITZ!Box\"");
  EXPECT_EQ(gateway_id_line("", "Caf\xe9", ""), "gateway id: wifi_ssid=\"Caf?\"");  // not valid UTF-8
  EXPECT_EQ(gateway_upnp_line("AVM", "", "FRITZ!Box 7590"),
            "gateway id: upnp_model=\"FRITZ!Box 7590\" upnp_manufacturer=\"AVM\"");
  EXPECT_EQ(gateway_upnp_line("AVM", "7590", "FRITZ!Box"), "gateway id: upnp_model=\"7590\" upnp_manufacturer=\"AVM\"");
  EXPECT_EQ(gateway_upnp_line("AVM", "", ""), "gateway id: upnp_manufacturer=\"AVM\"");
  EXPECT_EQ(gateway_upnp_line("", "", ""), "");
  EXPECT_EQ(quote_value("a\"b c"), "\"a'b c\"");
}

TEST(GatewayId, DnsSuffixAndReverseName) {
  const std::string run = std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/run";
  EXPECT_EQ(os::link_dns_suffix(2, run), "fritz.box");  // DHCP lease
  EXPECT_EQ(os::link_dns_suffix(3, run), "home.arpa");  // resolver's first search domain
  EXPECT_EQ(os::link_dns_suffix(4, run), "");
  EXPECT_EQ(interface_dns_suffix(0), "");
  EXPECT_EQ(connected_wifi_ssid(0), "");
  EXPECT_EQ(reverse_dns_name(""), "");
  EXPECT_EQ(reverse_dns_name("_"), "");
}

// The fakes keep the pointer, so the vector has to outlive every copy of these sources.
GatewayIdSources fake_sources(std::vector<std::string>* calls) {
  GatewayIdSources s;
  s.reverse_dns = [calls](const std::string& a) {
    calls->push_back("ptr " + a);
    return std::string("router.lan");
  };
  s.wifi_ssid = [calls](int i) {
    calls->push_back("ssid " + std::to_string(i));
    return std::string("Home");
  };
  s.http_title = [calls](const std::string& h, int c, int io) {
    calls->push_back("title " + h + " " + std::to_string(c) + " " + std::to_string(io));
    return std::string("Box");
  };
  return s;
}

TEST(GatewayIdWorker, FillsTheChannelOnce) {
  std::vector<std::string> calls;
  auto channel = std::make_shared<GidAsyncChannel>();
  // Called directly, the worker runs on this thread, so the channel can be read straight
  // afterwards without waiting.
  gateway_id_worker({channel, "192.168.1.1", 2, false, fake_sources(&calls)});
  EXPECT_TRUE(channel->done);
  EXPECT_EQ(channel->line, "gateway id: ptr=router.lan http_title=\"Box\"");  // wired: no SSID asked
  EXPECT_EQ(calls, (std::vector<std::string>{"ptr 192.168.1.1", "title 192.168.1.1 700 1500"}));

  calls.clear();
  auto wifi = std::make_shared<GidAsyncChannel>();
  gateway_id_worker({wifi, "192.168.1.1", 3, true, fake_sources(&calls)});
  EXPECT_EQ(wifi->line, "gateway id: ptr=router.lan wifi_ssid=\"Home\" http_title=\"Box\"");

  // A detached worker whose channel nobody reads any more frees it with its job.
  std::weak_ptr<GidAsyncChannel> orphan;
  {
    auto c = std::make_shared<GidAsyncChannel>();
    // A weak pointer watches the channel without keeping it alive.
    orphan = c;
    // wifi_ssid stays unset, which works because the job is marked as wired and the SSID is not
    // asked for.
    GatewayIdSources slow;
    slow.reverse_dns = [](const std::string&) { return std::string(); };
    slow.http_title = [](const std::string&, int, int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::string();
    };
    start_gateway_id_worker({c, "_", 0, false, slow});
  }
  // The only owner left after the block is the worker's job, which sleeps 50 ms. Polling for up to
  // about a second leaves room for a slow machine and still ends if the channel is never freed.
  for (int i = 0; i < 100 && !orphan.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(orphan.expired());
}

}  // namespace
}  // namespace lineest
