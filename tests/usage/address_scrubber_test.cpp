/*
 * Checks how addresses and MACs are replaced in text and JSON, how the machine's own addresses are
 * recognised, and how endpoint texts are parsed and printed again. The scrubber finds the
 * addresses, and a mapper made by the test supplies the replacement for each one. Numbers are
 * given in order of first appearance, so the expected texts depend on the order in which the input
 * is walked.
 */
#include "lineest/usage/address_scrubber.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
DumpAddr addr(const char* text) { return *parse_ip_literal(text); }

// A scrubber whose mapper numbers addresses the way a dump does: 10.0.0.n / fc00::n.
struct Numbering {
  // Keyed by the parsed address's text, so one address written in two ways gets one replacement.
  std::map<std::string, std::string> seen;
  int v4 = 0, v6 = 0;
  AddressScrubber::Mapper mapper() {
    // The lambda keeps a pointer to this object, so the Numbering must outlive each scrubber that
    // uses its mapper.
    return [this](const std::string& literal) -> std::string {
      const auto e = parse_endpoint_text(literal, 0);
      if (!e.valid) return {};
      const std::string key = addr_text(e.addr);
      if (auto it = seen.find(key); it != seen.end()) return it->second;
      return seen[key] = e.addr.is_v6 ? "fc00::" + std::to_string(++v6) : "10.0.0." + std::to_string(++v4);
    };
  }
};

// The prefix is written as a full host address with length 64, so matching must ignore the host
// bits: 2001:db8:1:2:aa::9 is inside it, 2001:db8:9::1 is not.
AddressScrubber make_scrubber(Numbering& n) {
  AddressScrubber s;
  s.mapper = n.mapper();
  s.local.addresses = {addr("198.51.100.23"), addr("2001:db8:1:2::17")};
  s.local.prefixes = {{addr("2001:db8:1:2::17"), 64}};
  return s;
}

TEST(AddressScrubber, HostileTextsLoseOwnAndPrivateAddresses) {
  struct Case { const char* name; const char* in; const char* out; } cases[] = {
      {"private IPv4 with port", "peer 192.168.1.20:8080 up", "peer 10.0.0.1:8080 up"},
      {"zone dropped, port kept", "[fe80::1%12]:443", "[fc00::1]:443"},
      {"own public IPv4", "wan=198.51.100.23", "wan=10.0.0.1"},
      {"own address inside a URL", "http://198.51.100.23:8080/x?h=192.168.0.1", "http://10.0.0.1:8080/x?h=10.0.0.2"},
      {"own global IPv6 and a neighbour in its prefix", "a 2001:db8:1:2::17 b 2001:db8:1:2:aa::9",
       "a fc00::1 b fc00::2"},
      {"global IPv6 outside every own prefix", "2001:db8:9::1", "2001:db8:9::1"},
      {"public IPv4 of another host", "203.0.113.7", "203.0.113.7"},
      {"five dotted groups", "1.2.3.4.5", "1.2.3.4.5"},
      {"letter before", "x1.2.3.4", "x1.2.3.4"},
      {"group above 255", "1.2.3.256", "1.2.3.256"},
      {"loopback", "::1 127.0.0.1", "::1 127.0.0.1"},
      // Forms that once kept the address: after ":" (the program's own
      // "TTL:address" hop texts), "=" and "_", mapped IPv6, a MAC ending a sentence.
      {"hop texts", "path 2:192.168.1.1,3:10.20.30.40", "path 2:10.0.0.1,3:10.0.0.2"},
      {"after = and _", "gw=192.168.1.1 dev_192.168.1.7", "gw=10.0.0.1 dev_10.0.0.2"},
      {"mapped IPv6", "::ffff:192.168.0.1", "10.0.0.1"},
      {"mapped IPv6 after =", "peer=::ffff:10.1.2.3 up", "peer=10.0.0.1 up"},
      {"mapped IPv6 of a public host stays", "::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      {"MAC ending a sentence", "router is 70:97:41:dd:ee:ff.", "router is 70:97:41#1."},
      {"mapped IPv6 after a hex digit is one literal", "0:0:0:0:0:ffff:c0a8:1", "10.0.0.1"},
      {"address split across a line break stays two harmless parts", "192.168.\n1.20", "192.168.\n1.20"},
      {"lower and upper case MAC are one device", "70:97:41:dd:ee:ff 70-97-41-DD-EE-FF", "70:97:41#1 70:97:41#1"},
      {"locally administered MAC", "02:11:22:33:44:55", "local#1"},
      {"vendor MAC with dashes", "00-1a-2b-3c-4d-5e", "00:1a:2b#1"},
      {"mixed separators", "aa:bb-cc:dd:ee:ff", "aa:bb-cc:dd:ee:ff"},
      {"five groups", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee"},
      {"dotted groups", "aabb.ccdd.eeff", "aabb.ccdd.eeff"},
      {"underscore after", "aa:bb:cc:dd:ee:ff_x", "aa:bb:cc:dd:ee:ff_x"},
      {"eight groups are a MAC", "aa:bb:cc:dd:ee:ff:00:11", "local#1"},  // 0xaa has the local bit,
  };
  // A new mapper and scrubber per row restart both the address and the MAC numbers, so rows can be
  // added or reordered freely.
  for (const auto& c : cases) {
    Numbering n;
    AddressScrubber s = make_scrubber(n);
    EXPECT_EQ(s.scrub_text(c.in), c.out) << c.name;
  }
}

// Texts that do not parse are dropped when listed, which leaves one entry. A listed address
// matches exactly: .50 is replaced, while its neighbour .51 stays.
TEST(AddressScrubber, ListedAddressesAndMissingMapper) {
  AddressScrubber s;
  s.add_local_address("203.0.113.50");
  s.add_local_address("not an address");
  s.add_local_address("");
  EXPECT_EQ(s.extra_addresses.size(), 1u);
  // No mapper: a replaced address becomes "-".
  EXPECT_EQ(s.scrub_text("gw 203.0.113.50 dns 10.1.2.3 srv 203.0.113.51"), "gw - dns - srv 203.0.113.51");
}

TEST(AddressScrubber, JsonKeysAndValuesAndSsids) {
  Numbering n;
  AddressScrubber s = make_scrubber(n);
  // The JSON library sorts object keys, so the MAC in the key is met before the one in "line" and
  // takes number 1. The SSID is redacted before the scrub, because its text may hold anything,
  // even an address.
  nlohmann::json in = {{"aa:bb:cc:dd:ee:01", {"192.168.1.1", 5, true}},
                       {"line", redact_wifi_ssid("gateway id: wifi_ssid=\"Home 198.51.100.23\" bssid 70:97:41:00:00:01")}};
  const auto out = s.scrub_json(in);
  // Local and vendor MACs share one counter, hence #2 after local#1. The number and the boolean
  // pass through unchanged.
  EXPECT_EQ(out.dump(), R"({"line":"gateway id: wifi_ssid=<redacted> bssid 70:97:41#2","local#1":["10.0.0.1",5,true]})");
  // Without a closing quote everything to the end of the text is dropped, so no part of the name
  // is left.
  EXPECT_EQ(redact_wifi_ssid("x wifi_ssid=\"unterminated name"), "x wifi_ssid=<redacted>");
}

TEST(AddressScrubber, OwnAddressRules) {
  LocalAddrSet set;
  set.addresses = {addr("127.0.0.1"), addr("192.0.2.9")};
  // A /52 covers three groups and the first hex digit of the fourth. Here that digit is 0: 0fff
  // matches it, 1000 does not.
  set.prefixes = {{addr("2001:db8:ab::1"), 52}};
  EXPECT_FALSE(AddressScrubber::is_own_address(addr("127.0.0.1"), set));  // loopback is never own
  EXPECT_TRUE(AddressScrubber::is_own_address(addr("::ffff:192.0.2.9"), set));
  EXPECT_TRUE(AddressScrubber::is_own_address(addr("2001:db8:ab:fff::5"), set));   // inside /52
  EXPECT_FALSE(AddressScrubber::is_own_address(addr("2001:db8:ab:1000::5"), set));  // 53rd bit differs
}

// The second argument, 7, is the port for texts that carry none. A colon with nothing after it is
// an error and does not fall back to 7, and a zone is refused.
TEST(AddressScrubber, EndpointTexts) {
  struct Case { const char* in; bool valid; const char* out; } cases[] = {
      {"[2001:db8::1]:443", true, "[2001:db8::1]:443"},
      {"[2001:db8::1]", true, "[2001:db8::1]:7"},
      {"[2001:db8::1]:", false, ""},
      {"10.1.2.3:65535", true, "10.1.2.3:65535"},
      {"10.1.2.3:65536", false, ""},
      {"::ffff:10.1.2.3", true, "10.1.2.3:7"},
      {"fe80::1%eth0", false, ""},
      {"host:80", false, ""},
  };
  for (const auto& c : cases) {
    const auto e = parse_endpoint_text(c.in, 7);
    EXPECT_EQ(e.valid, c.valid) << c.in;
    if (c.valid) EXPECT_EQ(format_endpoint(e), c.out) << c.in;
  }
}

}  // namespace
}  // namespace lineest
