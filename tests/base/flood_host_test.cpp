/*
 * Checks that is_documentation_flood_host accepts plain dotted IPv4 text inside 192.0.2.x,
 * 198.51.100.x and 203.0.113.x, and refuses other hosts, host names, IPv6 and malformed text.
 */
#include "lineest/base/flood_host.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(FloodHost, OnlyDocumentationLiterals) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1", true},      {"198.51.100.255", true}, {"203.0.113.0", true},
      {"192.0.3.1", false},     {"198.51.101.1", false},  {"10.0.0.1", false},
      {"1.1.1.1", false},       {"192.0.2.01", false},    {" 192.0.2.1", false},
      {"192.0.2.1 ", false},    {"192.0.2", false},       {"192.0.2.256", false},
      {"example.org", false},   {"2001:db8::1", false},   {"", false},
      {"192.0.2.1.5", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_documentation_flood_host(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace lineest
