/*
 * Checks the text lines that report LAN policy and LAN flows, and the verdict on whether foreign
 * traffic keeps the host busy. The flow and route lines are objects that remember what they last
 * reported and return nothing while it stays the same, so the order of calls in those tests is
 * part of the check. The foreign traffic verdict keeps no state: the caller has to hand its
 * confirmation count back with the next input.
 */
#include "lineest/passive/lan_lines.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(LanPolicyLines, CountsRulesAndQuotesUnusableEntries) {
  const LanPolicyLines one = lan_policy_lines("192.168.1.20, nas", "", true, 2);
  EXPECT_EQ(one.policy,
            "LAN policy: 1 ignore rule(s), 0 veto rule(s), neighbour axis on, 2 address(es) on the measured adapter");
  EXPECT_EQ(one.list,
            "LAN list: 1 unusable entry ignored (ignore-list \"nas\") \xE2\x80\x94 expected IP, :port, IP:port or "
            "[v6]:port");
  // Port 0 is refused while the entry after it still counts as a veto rule, so one bad entry does
  // not spoil its list.
  const LanPolicyLines two = lan_policy_lines("x", ":0, 10.0.0.2:445", false, 0);
  EXPECT_NE(two.list.find("2 unusable entries ignored (ignore-list \"x\", veto-list \":0\")"), std::string::npos);
  EXPECT_NE(two.policy.find("0 ignore rule(s), 1 veto rule(s), neighbour axis off"), std::string::npos);
  EXPECT_TRUE(lan_policy_lines("10.0.0.1", "", false, 1).list.empty());
}

// The first letter is the verdict and the second is copied from the last argument. With a valid
// share, 30 of 100 bytes gives A and 5 of 100 gives B; without one, the middle argument decides
// between P and u.
TEST(LanVetoLetters, VerdictAndSourcePerDirection) {
  LanShare above;  // 30 of 100 bytes
  above.valid = true;
  above.lan_bytes = 30;
  above.total_valid = true;
  above.total_bytes = 100;
  LanShare below = above;
  below.lan_bytes = 5;
  EXPECT_EQ(lan_veto_text({above, below}, 0, {'c', 'c'}), "rxAc/txBc");
  EXPECT_EQ(lan_veto_text({LanShare{}, LanShare{}}, 2, {'c', 'e'}), "rxPc/txPe");
  EXPECT_EQ(lan_veto_text({LanShare{}, LanShare{}}, 0, {'c', 'c'}), "rxuc/txuc");
}

TEST(LanFlowsLine, WritesOnChangeAndReportsAFailedCensus) {
  LanFlowsLine line;
  LanShareCensus c;
  // The first call writes even when all counts are zero; only the repeat is silent.
  EXPECT_EQ(*line.next(c, true, true), "lan-flows: none present; 0 ignored (below-share 0 / gateway 0 / policy 0)");
  EXPECT_FALSE(line.next(c, true, true));
  c.lan = 2;
  c.vetoed_outside_lan = 1;
  c.gateway_flows = 1;
  c.ignored = 1;
  EXPECT_EQ(*line.next(c, true, true),
            "lan-flows: 2 present [1 by your veto-list]; 1 ignored (below-share 0 / gateway 1 / policy 0)");
  // The census is the same as before: switching the veto off is a change by itself.
  EXPECT_EQ(*line.next(c, false, true),
            "lan-flows: 2 present [1 by your veto-list] (veto off); 1 ignored (below-share 0 / gateway 1 / policy 0)");
  LanShareCensus failed;
  const auto f = line.next(failed, true, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rfind("lan-flows: census failed", 0), 0u) << *f;
}

// The pattern is which counts are nonzero, not their size. An all-zero census at the start writes
// nothing.
TEST(RouteClassLine, PatternChangesOnlyAndWarnsWithoutGatewayRoutes) {
  RouteClassLine line;
  LanShareCensus c;
  EXPECT_FALSE(line.next(c));
  c.via_other_router = 3;
  const auto first = line.next(c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("route class: route_cls=0/3/0/0 \xE2\x80\x94 no peer routes via a default gateway", 0), 0u);
  c.via_other_router = 5;
  EXPECT_FALSE(line.next(c));  // same pattern
  c.via_gateway = 1;
  // The 5 was never written on its own, yet it shows here, since a line that is written takes the
  // current counts.
  EXPECT_EQ(*line.next(c), "route class: route_cls=1/5/0/0");
}

TEST(ForeignTraffic, RateTriggerAndLanIdleConfirmations) {
  ForeignCheckInput in;
  in.trigger_Bps = 1'000'000;  // 8 Mbit/s
  // 1'200'000 B/s is 9.6 Mbit/s, which the reason rounds to 10.
  in.rate_Bps = 1'200'000;
  ForeignCheck out = foreign_traffic_verdict(in);
  EXPECT_TRUE(out.busy);
  EXPECT_EQ(out.reason, "sustained foreign traffic (10 Mbit/s over the 8 Mbit/s trigger)");
  EXPECT_EQ(out.confirmations, 0);

  in.trigger_Bps = 0;  // no trigger: the rate never fires
  in.rate_Bps = 1e9;
  EXPECT_FALSE(foreign_traffic_verdict(in).busy);

  // Two LAN flows, no foreign rate: busy 1/3, 2/3, 3/3, then idle.
  in.trigger_Bps = 1'000'000;
  in.rate_Bps = 0;
  in.lan_flows = 2;
  in.confirmations = 0;
  // Each pass feeds the returned count back in. After the third it is 3, so the fourth call,
  // outside the loop, reports idle although both flows are still there.
  for (int k = 1; k <= 3; ++k) {
    out = foreign_traffic_verdict(in);
    EXPECT_TRUE(out.busy);
    EXPECT_EQ(out.reason, "LAN flow(s) present (2), confirming idle (" + std::to_string(k) + "/3)");
    in.confirmations = out.confirmations;
  }
  out = foreign_traffic_verdict(in);
  EXPECT_FALSE(out.busy);
  EXPECT_TRUE(out.reason.empty());
  // The input still carries 3 confirmations; the rate of 2e6 over the 1e6 trigger discards them.
  in.rate_Bps = 2e6;  // a foreign rate starts the count again
  EXPECT_EQ(foreign_traffic_verdict(in).confirmations, 0);
}

TEST(ForeignTraffic, SampledRateSurvivesAWrapAndRefusesTheImplausible) {
  IfCounters a, b;
  a.ok = b.ok = true;
  a.in_octets = 0xFFFFFF00u;
  b.in_octets = 0x00000F00u;  // 0x1000 octets across the wrap
  // 0x100 octets up to the wrap plus 0xF00 after it make 4096, or 8192 B/s over half a second. The
  // next call refuses the same counters because 1 ms is too short an interval.
  EXPECT_DOUBLE_EQ(*sampled_foreign_rate(a, b, 0.5), 0x1000 / 0.5);
  EXPECT_FALSE(sampled_foreign_rate(a, b, 0.001));
  b.ok = false;
  EXPECT_FALSE(sampled_foreign_rate(a, b, 0.5));
  b.ok = true;
  // 2147483647 octets in 0.1 s is about 172 Gbit/s.
  b.in_octets = a.in_octets + 0x7FFFFFFFu;
  EXPECT_FALSE(sampled_foreign_rate(a, b, 0.1));  // above 100 Gbit/s
}

}  // namespace
}  // namespace lineest
