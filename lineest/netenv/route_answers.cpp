/*
 * Tells whether a peer is reached on the link, through a current gateway or through another
 * router, by comparing the next hop of the kernel's route with a gateway list. refresh() opens an
 * epoch: it rebuilds that list, prunes the answers and refills the lookup budget. lookup() then
 * serves cached answers or spends budget on the resolver, which compares against the gateways of
 * the last refresh. For the kernel's answers, install_default_resolver() and a refresh() therefore
 * come before the lookups.
 */
#include "lineest/netenv/route_answers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "lineest/os/rtnl_tables.h"

namespace lineest {
namespace {

// Anycast addresses of well-known public DNS resolvers: four IPv4, then two IPv6.
// Only their routes are looked up (no traffic is sent); a next hop that two of
// them share is the gateway even on a host without a default route.
constexpr std::array<std::string_view, kResolverTargetCount> kResolverRouteTargets = {
    "8.8.8.8", "1.1.1.1", "9.9.9.9", "208.67.222.222", "2001:4860:4860::8888", "2606:4700:4700::1111",
};

}  // namespace

RouteAnswerCache::RouteAnswerCache(RouteResolver r, int b)
    : resolver(std::move(r)), budget(b < 1 ? kDefaultRouteLookupBudget : b), budget_left(budget) {}

// The lambda holds a pointer to this cache, which stays valid because the class can be neither
// copied nor moved. Without live, refresh() leaves the gateway list empty.
void RouteAnswerCache::install_default_resolver() {
  resolver = [this](const std::string& addr) { return default_resolver(addr); };
  live = true;
}

RouteAnswer RouteAnswerCache::default_resolver(const std::string& addr) const {
  return resolve_route_answer(addr, gateways);
}

bool RouteAnswerCache::is_gateway(const std::string& addr) const {
  return !addr.empty() && std::find(gateways.begin(), gateways.end(), addr) != gateways.end();
}

void RouteAnswerCache::refresh() {
  std::vector<std::string> fresh;
  if (live) {
    fresh = gateway_source ? gateway_source()
                           : merge_gateway_candidates(read_route_table(), resolver_next_hops());
  }
  gateways_changed = fresh != gateways;
  gateways = std::move(fresh);
  ++epoch;
  // Answers depend on the gateway list, so a change voids them all. With the list unchanged, an
  // entry last used in epoch 5 survives the refresh to 68 and goes at 69; an unknown one goes at
  // once, so that its address is resolved again.
  if (gateways_changed) {
    answers.clear();
  } else {
    for (auto it = answers.begin(); it != answers.end();) {
      const bool idle = epoch - it->second.last_used_epoch >= kRouteAnswerFreshEpochs;
      if (it->second.answer == RouteAnswer::unknown || idle) it = answers.erase(it);
      else ++it;
    }
  }
  budget_left = budget;
  lookups = hits = unknowns = 0;
}

RouteAnswer RouteAnswerCache::lookup(const std::string& addr) {
  if (addr.empty()) {
    ++unknowns;
    return RouteAnswer::unknown;
  }
  const auto it = answers.find(addr);
  if (it != answers.end()) {
    it->second.last_used_epoch = epoch;
    // An answer resolved in epoch 5 is due again from epoch 69, but with the budget spent the old
    // one is still returned and counted as a hit.
    if (epoch - it->second.resolved_epoch < kRouteAnswerFreshEpochs || budget_left <= 0) {
      ++hits;
      return it->second.answer;
    }
  } else if (budget_left <= 0) {
    ++unknowns;
    return RouteAnswer::unknown;
  }
  ++lookups;
  --budget_left;
  const RouteAnswer answer = resolver ? resolver(addr) : RouteAnswer::unknown;
  if (answer == RouteAnswer::unknown) ++unknowns;
  // Unknown is stored too, so a failing address costs at most one lookup per epoch.
  answers[addr] = Entry{answer, epoch, epoch};
  return answer;
}

std::function<RouteAnswer(const RemoteAddr&)> make_route_answer_fn(RouteAnswerCache* cache) {
  return [cache](const RemoteAddr& remote) { return cache->answer_for(remote); };
}

RouteAnswer resolve_route_answer(const std::string& addr, const std::vector<std::string>& gateways) {
  SockaddrInet parsed{};
  if (!parse_sockaddr_inet(addr, parsed)) return RouteAnswer::unknown;
  const auto dst = os::IpAddr::parse(addr);
  if (!dst) return RouteAnswer::unknown;
  const auto route = os::lookup_route(*dst);
  if (!route.ok()) return RouteAnswer::unknown;
  if (route.value.gateway.empty() || route.value.gateway.is_unspecified()) return RouteAnswer::on_link;
  const std::string hop = route.value.gateway.to_string();
  // With no gateways to compare with, via_other_router would be a guess, so the answer stays
  // unknown.
  if (hop.empty() || gateways.empty()) return RouteAnswer::unknown;
  return std::find(gateways.begin(), gateways.end(), hop) != gateways.end()
             ? RouteAnswer::via_gateway
             : RouteAnswer::via_other_router;
}

std::vector<RouteEntry> read_route_table() {
  std::vector<RouteEntry> out;
  const auto rows = os::dump_routes(os::kFamilyAny);
  if (!rows.ok()) return out;
  for (const auto& r : rows.value) {
    if (r.family != os::kFamilyV4 && r.family != os::kFamilyV6) continue;
    if (r.type != os::kRouteUnicast) continue;  // local, broadcast, blackhole rows carry no next hop
    RouteEntry e;
    e.prefix_len = r.dst_prefix_len;
    e.on_link = r.gateway.empty() || r.gateway.is_unspecified();
    if (!e.on_link) e.next_hop = r.gateway.to_string();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> resolver_next_hops() {
  std::vector<std::string> out;
  for (const auto target : kResolverRouteTargets) {
    std::string hop;
    if (const auto dst = os::IpAddr::parse(target)) {
      const auto route = os::lookup_route(*dst);
      if (route.ok() && !route.value.gateway.empty() && !route.value.gateway.is_unspecified())
        hop = route.value.gateway.to_string();
    }
    // A failed lookup or an on-link target leaves an empty string, which merge_gateway_candidates
    // skips.
    out.push_back(std::move(hop));
  }
  return out;
}

std::vector<std::string> merge_gateway_candidates(const std::vector<RouteEntry>& routes,
                                                  const std::vector<std::string>& resolver_hops) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    if (r.prefix_len == 0 && !r.on_link && !r.next_hop.empty()) out.push_back(r.next_hop);
  for (const auto& hop : resolver_hops) {
    if (hop.empty() || std::find(out.begin(), out.end(), hop) != out.end()) continue;
    // Hops A, A, B add A alone: B, seen once, may be a route to that one target.
    if (std::count(resolver_hops.begin(), resolver_hops.end(), hop) >= 2) out.push_back(hop);
  }
  // Sorted so that refresh() does not take a mere reordering of routes for a change and drop the
  // answers; unique also needs equal hops side by side.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace lineest
