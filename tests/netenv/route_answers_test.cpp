/*
 * Checks a per-address cache of routing answers against a scripted resolver, then the merging of
 * gateway candidates, live answers for a few addresses, and per-interface link facts. A cache
 * lookup is served from the stored answers or spends part of a budget on the resolver. refresh()
 * moves the epoch on, refills that budget, restarts the counters, re-reads the gateways and drops
 * entries, so expected values depend on the exact order of lookups and refreshes. The link test
 * needs the loopback interface at index 1.
 */
#include "lineest/netenv/route_answers.h"

#include <gtest/gtest.h>

#include <map>

#include "lineest/netenv/link_facts.h"

namespace lineest {
namespace {

// A cache whose resolver answers from a table and counts its calls.
struct ScriptedCache {
  std::map<std::string, RouteAnswer> table;
  int calls = 0;
  std::vector<std::string> next_gateways;
  RouteAnswerCache cache;
  // Both callbacks capture this, so the object must stay where it was built: a copy's cache would
  // still call into the first one's table and counters.
  explicit ScriptedCache(int budget)
      : cache(
            [this](const std::string& a) {
              ++calls;
              const auto it = table.find(a);
              return it == table.end() ? RouteAnswer::unknown : it->second;
            },
            budget) {
    cache.live = true;
    cache.gateway_source = [this] { return next_gateways; };
  }
};

TEST(RouteAnswerCache, EmptyTextAndBudget) {
  ScriptedCache s(2);
  s.table = {{"a", RouteAnswer::on_link}, {"b", RouteAnswer::via_gateway}, {"c", RouteAnswer::on_link}};
  EXPECT_EQ(s.cache.lookup(""), RouteAnswer::unknown);
  // Empty text is counted as unknown but neither reaches the resolver nor uses budget, which
  // leaves both units for "a" and "b".
  EXPECT_EQ(s.cache.unknowns, 1);
  EXPECT_EQ(s.calls, 0);
  EXPECT_EQ(s.cache.lookup("a"), RouteAnswer::on_link);
  EXPECT_EQ(s.cache.lookup("b"), RouteAnswer::via_gateway);
  EXPECT_EQ(s.cache.lookup("c"), RouteAnswer::unknown);  // budget used up: not stored
  EXPECT_EQ(s.cache.answers.count("c"), 0u);
  EXPECT_EQ(s.cache.lookup("a"), RouteAnswer::on_link);  // hit
  EXPECT_EQ(s.calls, 2);
  // The five lookups split three ways: two went to the resolver ("a", "b"), one was a hit (the
  // second "a") and two were unknown (the empty text and "c").
  EXPECT_EQ(s.cache.lookups, 2);
  EXPECT_EQ(s.cache.hits, 1);
  EXPECT_EQ(s.cache.unknowns, 2);
  EXPECT_EQ(RouteAnswerCache({}, 0).budget, kDefaultRouteLookupBudget);
}

TEST(RouteAnswerCache, FreshnessAgeingAndStaleAnswersWithoutBudget) {
  ScriptedCache s(1);
  s.table = {{"a", RouteAnswer::via_other_router}, {"b", RouteAnswer::on_link}};
  s.cache.lookup("a");
  s.cache.lookup("b");  // no budget: unknown, not stored
  for (int i = 0; i < 63; ++i) {
    s.cache.refresh();
    EXPECT_FALSE(s.cache.gateways_changed);
    s.cache.lookup("a");  // kept in use, resolved in epoch 0
  }
  // All 63 lookups in the loop were hits, yet the count is 1 because refresh() restarts it for
  // every epoch.
  EXPECT_EQ(s.cache.hits, 1);  // epoch 63: still fresh
  EXPECT_EQ(s.calls, 1);
  s.cache.refresh();  // epoch 64: stale, re-queried while budget is left
  EXPECT_EQ(s.cache.lookup("a"), RouteAnswer::via_other_router);
  EXPECT_EQ(s.calls, 2);
  // A new query restamps the entry: resolved in epoch 0, it reached age 64 and now counts its age
  // from 64.
  EXPECT_EQ(s.cache.answers["a"].resolved_epoch, 64);
  // Stale with no budget left: the old answer, counted as a hit.
  for (int i = 0; i < 70; ++i) {
    s.cache.refresh();
    s.cache.lookup("a");
  }
  s.cache.budget_left = 0;
  s.cache.hits = 0;
  s.table["a"] = RouteAnswer::on_link;
  EXPECT_EQ(s.cache.lookup("a"), RouteAnswer::via_other_router);
  EXPECT_EQ(s.cache.hits, 1);
}

TEST(RouteAnswerCache, RefreshDropsUnknownIdleAndEverythingOnGatewayChange) {
  ScriptedCache s(100);
  s.table = {{"a", RouteAnswer::on_link}, {"idle", RouteAnswer::on_link}};
  s.next_gateways = {"198.18.1.1"};
  s.cache.refresh();
  // Going from no gateway to one is already a change.
  EXPECT_TRUE(s.cache.gateways_changed);
  s.cache.lookup("a");
  s.cache.lookup("idle");
  s.cache.lookup("nobody");  // unknown: stored for this epoch only
  EXPECT_EQ(s.cache.lookup("nobody"), RouteAnswer::unknown);
  // The second lookup of "nobody" is served from the stored unknown, so only three names reached
  // the resolver.
  EXPECT_EQ(s.calls, 3);
  s.cache.refresh();
  EXPECT_FALSE(s.cache.gateways_changed);
  EXPECT_EQ(s.cache.answers.count("nobody"), 0u);
  EXPECT_EQ(s.cache.answers.size(), 2u);
  for (int i = 0; i < 64; ++i) {
    s.cache.lookup("a");
    s.cache.refresh();
  }
  // "idle" was last looked up in epoch 1 and the epoch is now 66, while "a" was used just before
  // the latest refresh.
  EXPECT_EQ(s.cache.answers.count("idle"), 0u);
  EXPECT_EQ(s.cache.answers.count("a"), 1u);
  // The old gateway stays and one is added; that is enough to discard every stored answer.
  s.next_gateways = {"198.18.1.1", "198.18.1.254"};
  s.cache.refresh();
  EXPECT_TRUE(s.cache.gateways_changed);
  EXPECT_TRUE(s.cache.answers.empty());
  EXPECT_TRUE(s.cache.is_gateway("198.18.1.254"));
  EXPECT_FALSE(s.cache.is_gateway(""));
  // A cache that is not live discovers nothing.
  RouteAnswerCache dead;
  dead.refresh();
  EXPECT_TRUE(dead.gateways.empty());
  EXPECT_FALSE(dead.gateways_changed);
  // The epoch still advances without discovery.
  EXPECT_EQ(dead.epoch, 1);
}

TEST(MergeGatewayCandidates, DefaultRoutesAndSharedResolverHops) {
  const std::vector<RouteEntry> routes = {
      {0, false, "192.168.1.1"}, {0, false, "192.168.1.1"},  // same gateway on two interfaces
      {24, false, "10.0.0.1"},    {0, true, ""},             // not default / on link
  };
  EXPECT_EQ(merge_gateway_candidates(routes, {"", "", "", "", "", ""}),
            (std::vector<std::string>{"192.168.1.1"}));
  EXPECT_EQ(merge_gateway_candidates({}, {"10.9.9.9", "", "10.9.9.9", "10.1.1.1", "", ""}),
            (std::vector<std::string>{"10.9.9.9"}));
  EXPECT_EQ(merge_gateway_candidates(routes, {"fe80::1", "fe80::1", "10.1.1.1", "", "", ""}),
            (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
}

TEST(ResolveRouteAnswer, LiveLoopbackAndBadText) {
  EXPECT_EQ(resolve_route_answer("not an address", {"1.2.3.4"}), RouteAnswer::unknown);
  EXPECT_EQ(resolve_route_answer("fe80::1%1", {"1.2.3.4"}), RouteAnswer::unknown);
  // An own address has no next hop: on link even with an empty gateway list.
  EXPECT_EQ(resolve_route_answer("127.0.0.1", {}), RouteAnswer::on_link);
  const auto fn = make_route_answer_fn(nullptr);  // building it touches nothing
  (void)fn;
}

TEST(LinkFacts, LoopbackAndBadIndexes) {
  double rx = -1;
  EXPECT_FALSE(interface_link(0, &rx));
  EXPECT_FALSE(interface_link(-3, &rx));
  // A failed call leaves the output as it was.
  EXPECT_EQ(rx, -1);
  EXPECT_EQ(interface_medium(0), "");
  EXPECT_EQ(interface_mtu(-1), 0.0);
  int type = 0;
  ASSERT_TRUE(interface_link(1, nullptr, nullptr, &type, nullptr));  // lo is index 1
  EXPECT_EQ(interface_medium(1), "type" + std::to_string(type));
  EXPECT_GT(interface_mtu(1), 0.0);
  EXPECT_EQ(medium_text(6), "wired");
  EXPECT_EQ(medium_text(71), "wireless");
  EXPECT_EQ(medium_text(243), "type243");
  // Megabits per second become bytes per second: 1000 * 1,000,000 / 8 = 125,000,000.
  EXPECT_DOUBLE_EQ(link_speed_Bps(1000), 125'000'000.0);
  EXPECT_DOUBLE_EQ(link_speed_Bps(100), 12'500'000.0);
}

}  // namespace
}  // namespace lineest
