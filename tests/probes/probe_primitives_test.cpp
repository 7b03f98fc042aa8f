#include "lineest/probes/probe_primitives.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(EchoPayload, CountsUpExceptTheThirtyTwoByteZeroPayload) {
  EXPECT_TRUE(echo_payload(0).empty());
  const auto zeros = echo_payload(32);
  ASSERT_EQ(zeros.size(), 32u);
  for (auto b : zeros) EXPECT_EQ(b, 0);
  const auto counting = echo_payload(33);
  ASSERT_EQ(counting.size(), 33u);
  for (std::size_t i = 0; i < counting.size(); ++i) EXPECT_EQ(counting[i], i);
  EXPECT_EQ(echo_payload(300)[257], 1);
}

TEST(AddressRanges, NonPublicAndCarrierNat) {
  struct Case {
    const char* ip;
    bool non_public;
    bool cgnat;
  };
  const Case cases[] = {
      {"172.15.0.1", false, false},    {"172.16.0.1", true, false},   {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},    {"100.63.0.1", false, false},  {"100.64.0.1", true, true},
      {"100.127.0.1", true, true},     {"100.128.0.1", false, false}, {"10.1.2.3", true, false},
      {"127.0.0.1", true, false},      {"192.168.1.1", true, false},  {"169.254.3.4", true, false},
      {"198.18.1.1", false, false},    {"8.8.8.8", false, false},
  };
  for (const auto& c : cases) {
    const std::uint32_t ip = ipv4_from_text(c.ip);
    EXPECT_EQ(is_non_public_address(ip), c.non_public) << c.ip;
    EXPECT_EQ(is_cgnat_address(ip), c.cgnat) << c.ip;
  }
}

TEST(SmallHelpers, CooldownFragmentsAndAddressText) {
  EXPECT_DOUBLE_EQ(te_cooldown_s(0.3, 3, 1.0, 2), 0.7);
  EXPECT_DOUBLE_EQ(te_cooldown_s(1.5, 3, 1.0, 2), 0.0);
  EXPECT_DOUBLE_EQ(te_cooldown_s(0.3, 2, 1.0, 2), 0.0);
  EXPECT_EQ(fragmented_udp_ip_bytes(1472, 1500), 1500);
  EXPECT_EQ(fragmented_udp_ip_bytes(2800, 1500), 2848);
  // No room for a fragment unit: 1-byte units, so 8 fragments of the 8-byte UDP header.
  EXPECT_EQ(fragmented_udp_ip_bytes(0, 10), 20 * 8 + 8);
  EXPECT_EQ(ipv4_from_text("1.2.3.4"), 0x04030201u);  // network order: first octet lowest
  EXPECT_EQ(ipv4_to_text(0x04030201u), "1.2.3.4");
  EXPECT_EQ(ipv4_from_text("nonsense"), 0u);
}

TEST(IcmpEcho, AnEchoThatDoesNotLeaveIsNotCounted) {
  struct Case {
    const char* destination;
    int ttl;
  };
  // Unparsable or zero destinations send nothing; the kernel rejects TTLs outside
  // 1..255 before anything leaves (whichever socket kind could be opened here).
  const Case cases[] = {{"not an address", 1}, {"0.0.0.0", 1}, {"127.0.0.1", 0}, {"127.0.0.1", 256}};
  for (const auto& c : cases) {
    const auto before = echo_requests_sent.load();
    EXPECT_FALSE(icmp_echo(c.destination, c.ttl, 100, 32).ok) << c.destination << " ttl " << c.ttl;
    EXPECT_EQ(echo_requests_sent.load(), before) << c.destination << " ttl " << c.ttl;
  }
}

TEST(UdpTtlProbe, AnUnreachableIsNoTimeExceeded) {
  // Loopback answers port-unreachable at once; that is not an answer of a TTL probe.
  const UdpTtlProbeResult r = udp_ttl_probe("127.0.0.1", 1, 9, 1.0);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(udp_ttl_probe("bad", 1, 9, 0.1).ok);
}

}  // namespace
}  // namespace lineest
