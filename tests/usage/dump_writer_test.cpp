/*
 * Feeds DumpWriter fixed sequences of records and compares the text it writes, both in the plain
 * mirror and after unzipping what finish returns. Times go in as absolute microseconds and come
 * out as the difference from the record before, so the order of the calls is part of the expected
 * text. A writer built with true as its last argument takes header records, one built with false
 * body lines. Flow numbers and substitute addresses are given out in order of first use.
 */
#include "lineest/usage/dump_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gunzip.h"

namespace lineest {
namespace {

DumpEndpoint ep(const char* text) { return parse_endpoint_text(text, 0); }

TEST(DumpWriter, ScriptedBodyMatchesGoldenText) {
  std::string mirror;
  DumpWriter w(1000, 6, &mirror, false);
  w.local_addresses.addresses = {*parse_ip_literal("192.0.2.10"), *parse_ip_literal("2001:db8::10")};
  w.write_counters(1500, 0, 0, 0, 0);  // dropped; the next dt spans it
  w.write_counters(2000, 1500, 2, 60, 1);
  w.write_totals(2000, 123456, 7890);
  // Earlier than the record before it, which gives the negative dt 1900 - 2000 = -100; the next dt
  // counts from 1900, so 2100 becomes 200.
  w.write_rtt(1900, -5, true);
  w.write_tcp_bytes(2100, 77, 10, 20, 30);
  w.write_flow(2200, "tcp", 77, ep("192.0.2.10:51000"), ep("203.0.113.5:443"), "wan", 42, "my app");
  // Key 77 again, but as udp it is a separate flow with number 2. The class is written %2D because
  // a bare - stands for an empty field.
  w.write_flow(2200, "udp", 77, ep("192.0.2.10:51001"), ep("192.0.2.10:53"), "-", 43, "");
  w.write_flow(2300, "TCP", 78, ep("[2001:db8::10]:1"), ep("127.0.0.1:80"), "lan", 0, "\xC3\xA9t\xC3\xA9");
  w.write_udp_bytes(2400, 77, 'x', 500, 2);
  w.write_flow_end(2500, "tcp", 77);
  w.write_tcp_bytes(2600, 77, 1, 2, 3);  // the ended key gets a new number
  const nlohmann::json details = {{"why", "a b%"}};
  w.write_marker(2700, "gap", &details);
  w.write_marker(2700, "seat_change", nullptr);
  EXPECT_FALSE(w.write_header_record("sys", nlohmann::json::object()));  // too late
  const std::string gz = w.finish();
  const char* golden =
      "@cols c dt drx drxp dtx dtxp\n"
      "@cols n dt rx tx\n"
      "@cols p dt rtt_us busy\n"
      "@cols f dt id proto local remote cls pid prog\n"
      "@cols x dt id\n"
      "@cols t dt id rx tx_acked tx_sent\n"
      "@cols u dt id dir bytes msgs\n"
      "@cols m dt name json\n"
      "c 1000 1500 2 60 1\n"
      "n 0 123456 7890\n"
      "p -100 -5 1\n"
      "t 200 1 10 20 30\n"
      "f 100 1 tcp 10.0.0.1:51000 203.0.113.5:443 wan 42 my%20app\n"
      "f 0 2 udp 10.0.0.1:51001 10.0.0.1:53 %2D 43 -\n"
      "f 100 3 TCP [fc00::1]:1 127.0.0.1:80 lan 0 %C3%A9t%C3%A9\n"
      "u 100 2 r 500 2\n"
      "x 100 1\n"
      "t 100 4 1 2 3\n"
      "m 100 gap {\"why\":\"a%20b%25\"}\n"
      "m 0 seat_change -\n";
  EXPECT_EQ(mirror, golden);
  EXPECT_EQ(testing_support::gunzip(gz), golden);
  // Twelve data lines: neither the eight @cols lines nor the dropped counters count.
  EXPECT_EQ(w.records(), 12u);
  EXPECT_EQ(w.raw_bytes(), mirror.size());
  EXPECT_EQ(w.finish(), "");
  // The table keeps working after finish (the header scrubber relies on it).
  EXPECT_EQ(w.map_address(ep("192.0.2.10:9")), "10.0.0.1:9");
  EXPECT_EQ(w.map_address(ep("192.0.2.99:9")), "10.0.0.2:9");
}

TEST(DumpWriter, HeaderRecordsAndTheirRefusals) {
  std::string mirror;
  DumpWriter h(555, 6, &mirror, true);
  // t0_us is added to the first sys record from the writer's start time, 555, but a value already
  // there stays 1. Refused names leave nothing in the text.
  struct Case { const char* name; nlohmann::json value; bool ok; } cases[] = {
      {"sys", {{"app", "x"}}, true},
      {"sys", {{"t0_us", 1}}, true},
      {"live", nlohmann::json::array({1, "\xFF"}), true},
      {"Live", 1, false},
      {"a-b", 1, false},
      {"cols", 1, false},
      {"", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.write_header_record(c.name, c.value), c.ok) << c.name;
  const std::string gz = h.finish();
  EXPECT_EQ(mirror, "#tqlx 1\n@sys {\"app\":\"x\",\"t0_us\":555}\n@sys {\"t0_us\":1}\n@live [1,\"\xEF\xBF\xBD\"]\n");
  EXPECT_EQ(testing_support::gunzip(gz), mirror);
}

TEST(DumpWriter, EmptyBodyAndSubstituteNumbering) {
  DumpWriter empty(0, 6, nullptr, false);
  EXPECT_EQ(testing_support::gunzip(empty.finish()), "");

  DumpWriter w(0, 1, nullptr, false);
  for (int i = 1; i < 256; ++i) w.map_address(ep(("198.51.100." + std::to_string(i % 250) + ":1").c_str()));
  // 250 distinct so far (i % 250 repeats five); the 256th distinct is 10.0.1.0.
  for (int i = 0; i < 5; ++i) w.map_address(ep(("198.51.101." + std::to_string(i) + ":1").c_str()));
  EXPECT_EQ(w.map_address(ep("198.51.102.1:7")), "10.0.1.0:7");
  // Loopback and unspecified addresses pass through unchanged.
  EXPECT_EQ(w.map_address(ep("[::1]:7")), "[::1]:7");
  EXPECT_EQ(w.map_address(ep("0.0.0.0:0")), "0.0.0.0:0");
}

TEST(DumpWriter, EscapeField) {
  // Only a field that is exactly - needs its dash escaped, since that is how an empty one is
  // written; -- cannot be mistaken for it.
  struct Case { std::string in, out; } cases[] = {
      {"", "-"}, {"-", "%2D"}, {"--", "--"}, {"a b", "a%20b"}, {"100%", "100%25"}, {"\x7F\t", "%7F%09"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_field(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lineest
