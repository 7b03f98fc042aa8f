/*
 * Checks the path an address takes from text to a traffic class. Text is first normalised, then
 * made canonical by way of its binary form, and the binary forms are turned back into text. The
 * flags read from an address's range then feed the rule chain that decides whether a peer counts
 * as LAN, WAN or excluded. The cases are tables of literals with no shared state, so the tests can
 * run in any order.
 */
#include "lineest/netenv/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace lineest {
namespace {

// The parse check is an EXPECT, so a bad literal is reported with its text but the caller still
// gets an array and the test goes on. The bytes are in network order, as inet_pton writes them.
std::array<std::uint8_t, 16> v6(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// Normalising works on the text alone, while canonicalising also parses it. So the mapped address
// in hex groups stays as it is in the first step and becomes dotted only in the second: c0a8 is
// 192.168 and 0102 is 1.2. Text that does not parse, such as a host name or a lone bracket, comes
// back normalised and not empty.
TEST(AddressText, NormaliseAndCanonicalise) {
  struct Case {
    const char* in;
    const char* normalised;
    const char* canonical;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n ", "", ""},
      {"  [FE80::1%12] ", "fe80::1%12", "fe80::1%12"},
      {"::FFFF:192.168.1.2", "192.168.1.2", "192.168.1.2"},
      {"::ffff:c0a8:102", "::ffff:c0a8:102", "192.168.1.2"},
      {"010.1.1.1", "010.1.1.1", "010.1.1.1"},  // the IPv4 parser rejects it: kept normalised
      {"2001:DB8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"[", "[", "["},
      {"host.example", "host.example", "host.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_address_text(c.in), c.normalised) << "'" << c.in << "'";
    EXPECT_EQ(canonical_address_text(c.in), c.canonical) << "'" << c.in << "'";
  }
  // An empty function object must still give the canonical form, so a caller may leave it out. The
  // leading blank shows that trimming happens on this path too.
  EXPECT_EQ(canonicalize_address({}, " ::FFFF:1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(canonicalize_address(canonical_address_text, "::ffff:102:304"), "1.2.3.4");
}

TEST(AddressText, IsAddressTextAcceptsOnlyNormalisedCharacters) {
  EXPECT_FALSE(is_address_text(""));
  EXPECT_FALSE(is_address_text("FE80::1"));
  EXPECT_TRUE(is_address_text(normalize_address_text("FE80::1")));
  EXPECT_FALSE(is_address_text("10.0.0.1/24"));
  EXPECT_TRUE(is_address_text("fe80::1%12"));
}

TEST(AddressText, MappedAddressesAndSockaddrs) {
  std::uint32_t ip = 0;
  EXPECT_TRUE(is_v4_mapped(v6("::ffff:192.168.1.2"), &ip));
  EXPECT_EQ(ipv4_text(ip), "192.168.1.2");
  auto almost = v6("::ffff:192.168.1.2");
  // A mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes. One stray
  // byte in the first ten is enough to make it plain IPv6.
  almost[3] = 1;  // a non-zero byte among 0..9
  EXPECT_FALSE(is_v4_mapped(almost));
  EXPECT_EQ(mapped_ipv4_text(v6("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(ipv6_text(v6("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(ipv6_text(v6("::ffff:10.1.2.3")), "10.1.2.3");

  SockaddrInet sa{};
  ASSERT_TRUE(parse_sockaddr_inet("198.18.1.1", sa));
  EXPECT_EQ(sa.family, AF_INET);
  EXPECT_EQ(sockaddr_inet_text(sa), "198.18.1.1");
  EXPECT_EQ(sockaddr_text(reinterpret_cast<const sockaddr*>(&sa.v4)), "198.18.1.1");
  // The object still holds the IPv4 result, so the second parse has to replace the family, and the
  // port must read zero.
  ASSERT_TRUE(parse_sockaddr_inet("fe80::1", sa));
  EXPECT_EQ(sa.family, AF_INET6);
  EXPECT_EQ(sa.v6.sin6_port, 0);
  EXPECT_EQ(sockaddr_inet_text(sa), "fe80::1");
  EXPECT_FALSE(parse_sockaddr_inet("fe80::1%2", sa));  // a zone makes it fail
  EXPECT_FALSE(parse_sockaddr_inet("", sa));
  // A family that is neither IPv4 nor IPv6 gives empty text.
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  EXPECT_EQ(sockaddr_text(&unix_addr), "");
}

TEST(RemoteAddrFlags, Ipv4AndIpv6Ranges) {
  struct Case {
    const char* ip;
    bool loopback, unspecified, link_local;
  };
  const Case v4_cases[] = {
      {"127.255.255.255", true, false, false}, {"128.0.0.1", false, false, false},
      {"0.0.0.0", false, true, false},         {"169.254.0.0", false, false, true},
      {"169.254.255.255", false, false, true}, {"169.253.255.255", false, false, false},
      {"100.64.0.1", false, false, false},     {"192.168.1.1", false, false, false},
  };
  for (const auto& c : v4_cases) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.ip, &a), 1);
    // s_addr is passed on in network byte order, with no ntohl.
    const RemoteAddr r = remote_addr_v4(a.s_addr);
    EXPECT_EQ(r.loopback, c.loopback) << c.ip;
    EXPECT_EQ(r.unspecified, c.unspecified) << c.ip;
    EXPECT_EQ(r.link_local, c.link_local) << c.ip;
    EXPECT_FALSE(r.gateway);
    EXPECT_EQ(r.addr, c.ip);
  }
  // Link-local is fe80::/10, so the top ten bits decide: febf is the last first group inside and
  // fec0 the first one outside.
  const Case v6_cases[] = {
      {"::1", true, false, false},       {"::", false, true, false},
      {"febf::1", false, false, true},   {"fec0::1", false, false, false},
      {"fe80::1", false, false, true},   {"2001:db8::1", false, false, false},
  };
  for (const auto& c : v6_cases) {
    const RemoteAddr r = remote_addr_v6(v6(c.ip));
    EXPECT_EQ(r.loopback, c.loopback) << c.ip;
    EXPECT_EQ(r.unspecified, c.unspecified) << c.ip;
    EXPECT_EQ(r.link_local, c.link_local) << c.ip;
    EXPECT_EQ(r.addr, c.ip);
  }
}

// The predicate here says LAN for everything, so an excluded result proves that the own-process,
// gateway and loopback rules come before it. Link-local is LAN even with no predicate, and any
// other peer without one is WAN.
TEST(ClassifyPeer, OrderOfRules) {
  const auto lan_all = [](const RemoteAddr&) { return true; };
  RemoteAddr lan_peer;
  lan_peer.addr = "192.168.1.20";
  EXPECT_EQ(classify_peer(7, 7, lan_peer, lan_all), FlowClass::excluded);  // our own process
  EXPECT_EQ(classify_peer(8, 7, lan_peer, lan_all), FlowClass::lan);
  EXPECT_EQ(classify_peer(8, 7, lan_peer, {}), FlowClass::wan);
  RemoteAddr gw = lan_peer;
  gw.gateway = true;
  EXPECT_EQ(classify_peer(8, 7, gw, lan_all), FlowClass::excluded);
  RemoteAddr ll;
  ll.link_local = true;
  EXPECT_EQ(classify_peer(8, 7, ll, {}), FlowClass::lan);
  RemoteAddr lo;
  lo.loopback = true;
  EXPECT_EQ(classify_peer(8, 7, lo, lan_all), FlowClass::excluded);
  EXPECT_EQ(classify_peer(8, 7, lan_peer, [](const RemoteAddr&) { return false; }), FlowClass::wan);
}

}  // namespace
}  // namespace lineest
