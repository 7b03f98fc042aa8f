// Route answers: does traffic to a peer cross the measured line or stay on the LAN?
//
// The kernel's own route selection (an rtnetlink route lookup) gives the best
// route's next hop; compared with the seat's current default gateways it yields
// a RouteAnswer. Lookups cost a kernel round trip each and a busy host meets
// thousands of peers, so RouteAnswerCache bounds the lookups per epoch (budget,
// 1024 by default) and keeps each answer fresh for 64 epochs. Each `refresh`
// starts an epoch: it rediscovers the gateways (default routes of every
// interface, plus a next hop that at least two of six well-known resolver
// addresses route through), drops everything when they changed, and otherwise
// drops `unknown` answers and entries idle for 64 epochs.
// No lock: one cache belongs to one thread. Nothing is logged.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lineest/netenv/address_text.h"

namespace lineest {

// One usable row of the routing table.
struct RouteEntry {
  int prefix_len = 0;
  bool on_link = false;   // next hop unspecified
  std::string next_hop;   // plain text; empty when on_link
};

using RouteResolver = std::function<RouteAnswer(const std::string&)>;

// Answers are fresh for this many epochs; idle entries this old are dropped.
constexpr int kRouteAnswerFreshEpochs = 64;
// Route lookups per epoch when the constructor is given less than 1.
constexpr int kDefaultRouteLookupBudget = 1024;
// The resolver targets whose routes reveal a gateway without a default route.
constexpr int kResolverTargetCount = 6;

class RouteAnswerCache {
 public:
  struct Entry {
    RouteAnswer answer = RouteAnswer::unknown;
    int resolved_epoch = 0;
    int last_used_epoch = 0;
  };

  explicit RouteAnswerCache(RouteResolver resolver = {}, int budget = kDefaultRouteLookupBudget);
  RouteAnswerCache(const RouteAnswerCache&) = delete;
  RouteAnswerCache& operator=(const RouteAnswerCache&) = delete;

  void install_default_resolver();
  void refresh();
  RouteAnswer lookup(const std::string& addr);
  [[nodiscard]] bool is_gateway(const std::string& addr) const;
  RouteAnswer default_resolver(const std::string& addr) const;
  RouteAnswer answer_for(const RemoteAddr& remote) { return lookup(remote.addr); }

  // The model's fields, in order (read by the diagnostics and the epoch evaluation).
  RouteResolver resolver;
  bool live = false;
  std::vector<std::string> gateways;
  std::unordered_map<std::string, Entry> answers;
  int budget = kDefaultRouteLookupBudget;
  int budget_left = kDefaultRouteLookupBudget;
  int epoch = 0;
  bool gateways_changed = false;
  int lookups = 0;
  int hits = 0;
  int unknowns = 0;

  // Where a live cache's refresh gets its gateway list; empty means the kernel's
  // tables (merge_gateway_candidates of read_route_table and resolver_next_hops).
  // Tests install a scripted source here.
  std::function<std::vector<std::string>()> gateway_source;
};

// A function object bound to the cache (which must outlive it).
[[nodiscard]] std::function<RouteAnswer(const RemoteAddr&)> make_route_answer_fn(RouteAnswerCache* cache);

[[nodiscard]] RouteAnswer resolve_route_answer(const std::string& addr,
                                               const std::vector<std::string>& gateways);
[[nodiscard]] std::vector<RouteEntry> read_route_table();
[[nodiscard]] std::vector<std::string> resolver_next_hops();
[[nodiscard]] std::vector<std::string> merge_gateway_candidates(const std::vector<RouteEntry>& routes,
                                                                const std::vector<std::string>& resolver_hops);

}  // namespace lineest
