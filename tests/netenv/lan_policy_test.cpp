/*
 * Checks how LAN rules become a verdict on a flow. Comma-separated text is parsed into rules,
 * these fill the veto and ignore lists of a policy, and the evaluator takes an endpoint, that
 * policy and a neighbour state to give a verdict plus the rule that decided it. The verdict and
 * the flow's class then pick a census bucket. Most cases use fixed data, while the adapter test
 * reads the loopback link of the running system.
 */
#include "lineest/netenv/lan_policy.h"

#include <gtest/gtest.h>
#include <linux/neighbour.h>

#include <algorithm>

namespace lineest {
namespace {

TEST(LanRuleList, ParsesEveryAcceptedForm) {
  std::vector<std::string> rejected;
  // Blanks around a piece are trimmed, and the empty piece between two commas gives neither a rule
  // nor a rejection: eight pieces yield seven rules. Brackets are dropped from the stored address,
  // but the zone in fe80::1%7 stays.
  const auto rules = parse_lan_rule_list("  192.168.1.20 , :8080,[fe80::2]:445,10.0.0.5:22,, fe80::1%7,[10.0.0.5],:00080",
                                         &rejected, canonical_address_text);
  EXPECT_TRUE(rejected.empty());
  struct Want {
    const char* addr;
    std::uint16_t port;
    bool has_addr, has_port;
  };
  const std::vector<Want> want = {
      {"192.168.1.20", 0, true, false}, {"", 8080, false, true},     {"fe80::2", 445, true, true},
      {"10.0.0.5", 22, true, true},     {"fe80::1%7", 0, true, false}, {"10.0.0.5", 0, true, false},
      {"", 80, false, true},  // leading zeros are allowed
  };
  // This must be an ASSERT, since the loop indexes rules by the expected count and would read past
  // the end of a shorter result.
  ASSERT_EQ(rules.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rules[i].addr, want[i].addr);
    EXPECT_EQ(rules[i].port, want[i].port);
    EXPECT_EQ(rules[i].has_addr, want[i].has_addr);
    EXPECT_EQ(rules[i].has_port, want[i].has_port);
  }
}

TEST(LanRuleList, RejectsUnusablePiecesTrimmed) {
  std::vector<std::string> rejected;
  const auto rules = parse_lan_rule_list(
      ":0, :65536,:123456,[], [fe80::1 ,[fe80::1]x,[fe80::1]:,10.0.0.5:,10.0.0.5:ab,host.example,::1", &rejected);
  EXPECT_TRUE(rules.empty());
  const std::vector<std::string> want = {":0",        ":65536",      ":123456",      "[]",
                                         "[fe80::1",  "[fe80::1]x",  "[fe80::1]:",   "10.0.0.5:",
                                         "10.0.0.5:ab", "host.example", "::1"};  // a bare "::1" reads as a port rule
  // Rejected pieces come back in input order and without their blanks, as " :65536" shows.
  EXPECT_EQ(rejected, want);
}

TEST(LanRuleList, WithoutCanonicaliserStoresNormalisedText) {
  const auto rules = parse_lan_rule_list("FE80::0001, abc.def");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].addr, "fe80::0001");  // normalised, not re-printed
  EXPECT_EQ(rules[1].addr, "abc.def");     // hex letters and dots pass; it never matches a real peer
}

TEST(LanRules, MatchAndEvaluationOrder) {
  LanPolicy policy;
  policy.veto_rules = parse_lan_rule_list("10.0.0.9,:445");
  policy.ignore_rules = parse_lan_rule_list("10.0.0.9,10.0.0.7,10.0.0.8:8080");
  policy.adapter_addrs = {"10.0.0.2"};
  policy.neighbour_check = true;
  struct Case {
    const char* name;
    LanEndpoint ep;
    int neigh;
    LanVerdict verdict;
    LanRuleId rule;
  };
  const std::vector<Case> cases = {
      {"on both lists: veto wins", {"10.0.0.9", "10.0.0.2", 80}, 1, LanVerdict::veto, LanRuleId::veto_list},
      {"vetoed even off the adapter", {"10.0.0.9", "10.0.0.3", 80}, 1, LanVerdict::veto, LanRuleId::veto_list},
      {"port-only veto", {"10.0.0.50", "10.0.0.2", 445}, 1, LanVerdict::veto, LanRuleId::veto_list},
      {"ignore-listed but off adapter", {"10.0.0.7", "10.0.0.3", 80}, 1, LanVerdict::ignore, LanRuleId::off_adapter},
      {"ignore-listed", {"10.0.0.7", "10.0.0.2", 80}, 1, LanVerdict::ignore, LanRuleId::ignore_list},
      {"unknown local: adapter rule skipped", {"10.0.0.7", "", 80}, 1, LanVerdict::ignore, LanRuleId::ignore_list},
      {"address+port rule, other port", {"10.0.0.8", "10.0.0.2", 80}, 1, LanVerdict::count, LanRuleId::no_rule},
      {"address+port rule, its port", {"10.0.0.8", "10.0.0.2", 8080}, 1, LanVerdict::ignore, LanRuleId::ignore_list},
      {"port rule never matches port 0", {"10.0.0.50", "10.0.0.2", 0}, 1, LanVerdict::count, LanRuleId::no_rule},
      {"stale neighbour", {"10.0.0.50", "10.0.0.2", 80}, 2, LanVerdict::ignore, LanRuleId::neighbour_stale},
  };
  for (const Case& c : cases) {
    // Starting from veto_list makes the cases that expect no_rule show that the evaluator writes
    // the rule even when nothing matched.
    LanRuleId rule = LanRuleId::veto_list;
    EXPECT_EQ(evaluate_lan_rules(c.ep, policy, c.neigh, &rule), c.verdict) << c.name;
    EXPECT_EQ(rule, c.rule) << c.name;
  }
  // With the check off, the same stale state 2 no longer matters and the flow counts. This call
  // also leaves out the rule pointer, which is optional.
  policy.neighbour_check = false;
  EXPECT_EQ(evaluate_lan_rules({"10.0.0.50", "10.0.0.2", 80}, policy, 2), LanVerdict::count);
}

TEST(LanRules, RuleNamesAndBuckets) {
  EXPECT_EQ(lan_rule_name(LanRuleId::ignore_list), "user ignore-list");
  EXPECT_EQ(lan_rule_name(LanRuleId::neighbour_stale), "neighbour stale (no recent packets)");
  // A value outside the named rules gets the fallback text.
  EXPECT_EQ(lan_rule_name(static_cast<LanRuleId>(9)), "no rule");

  // The flag tells that a veto pulled a flow into the LAN bucket from outside the LAN class. It is
  // rewritten by the next veto call, so the LAN flow clears what the WAN flow left.
  bool outside = true;
  EXPECT_EQ(census_class(FlowClass::wan, LanVerdict::veto, &outside), CensusBucket::lan);
  EXPECT_TRUE(outside);
  EXPECT_EQ(census_class(FlowClass::lan, LanVerdict::veto, &outside), CensusBucket::lan);
  EXPECT_FALSE(outside);
  EXPECT_EQ(census_class(FlowClass::lan, LanVerdict::ignore, &outside), CensusBucket::ignored);
  EXPECT_EQ(census_class(FlowClass::lan, LanVerdict::count), CensusBucket::lan);
  // An ignore verdict moves only LAN flows to the ignored bucket; a WAN flow keeps its class.
  EXPECT_EQ(census_class(FlowClass::wan, LanVerdict::ignore), CensusBucket::wan);
  EXPECT_EQ(census_class(FlowClass::excluded, LanVerdict::count), CensusBucket::excluded);
}

TEST(NeighbourTable, StateOfAPeerAndKernelStateMapping) {
  const std::vector<NeighbourEntry> table = {
      {"10.0.0.5", kNeighbourStale}, {"10.0.0.5", kNeighbourLive}, {"10.0.0.6", kNeighbourUnreachable},
      {"10.0.0.6", kNeighbourStale}, {"10.0.0.7", kNeighbourUnreachable}};
  EXPECT_EQ(neighbour_state_of(table, {"10.0.0.5", "", 0}), kNeighbourLive);   // any live row wins
  EXPECT_EQ(neighbour_state_of(table, {"10.0.0.6", "", 0}), kNeighbourStale);  // first non-zero
  EXPECT_EQ(neighbour_state_of(table, {"10.0.0.7", "", 0}), kNeighbourUnreachable);
  EXPECT_EQ(neighbour_state_of(table, {"", "", 0}), kNeighbourUnreachable);

  EXPECT_EQ(neighbour_rule_state(NUD_STALE), kNeighbourStale);
  // PROBE, DELAY and INCOMPLETE are still being resolved or confirmed, and they count as live;
  // only NUD_STALE maps to stale.
  for (const std::uint16_t s : {NUD_INCOMPLETE, NUD_PROBE, NUD_DELAY, NUD_REACHABLE, NUD_PERMANENT})
    EXPECT_EQ(neighbour_rule_state(s), kNeighbourLive) << s;
  for (const std::uint16_t s : {NUD_FAILED, NUD_NONE, NUD_NOARP})
    EXPECT_EQ(neighbour_rule_state(s), kNeighbourUnreachable) << s;
}

TEST(AdapterAddresses, LoopbackOfThisNamespace) {
  // Linux numbers its links from 1, so index 0 names no link and gives an empty list.
  EXPECT_TRUE(adapter_addresses(0).empty());
  const auto lo = adapter_addresses(1);  // the loopback link is always index 1
  // A search rather than an exact comparison, because loopback may hold further addresses such as
  // ::1.
  EXPECT_NE(std::find(lo.begin(), lo.end(), "127.0.0.1"), lo.end());
}

}  // namespace
}  // namespace lineest
