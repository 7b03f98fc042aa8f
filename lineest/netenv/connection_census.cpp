/*
 * Counts established TCP connections by where their peer sits, and decides whether LAN bytes weigh
 * enough to spoil a measurement. The kernel's socket rows are turned into peer records, given an
 * owner by inode, classified through the route-answer cache and then put through the user's LAN
 * rules, which together pick the bucket. The counts add up in one LanShareCensus, which
 * connection_census clears at its start and census_of_rows does not. The share functions further
 * down keep no state and work from byte totals, with the flow count as their fallback.
 */
#include "lineest/netenv/connection_census.h"

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

// The owner of a socket that is not ours: no process we know (never a real pid).
constexpr std::uint32_t kOtherOwnerPid = 0xFFFFFFFFu;
// The dump takes a bit mask of states, so the state number becomes a shift.
constexpr std::uint32_t kEstablishedMask = 1u << os::kTcpEstablished;

void tally(LanShareCensus& c, RouteAnswer a) {
  switch (a) {
    case RouteAnswer::on_link: ++c.on_link; break;
    case RouteAnswer::via_gateway: ++c.via_gateway; break;
    case RouteAnswer::via_other_router: ++c.via_other_router; break;
    case RouteAnswer::unknown: ++c.unknown; break;
  }
}

void add_lan_sample(LanShareCensus& c, const std::string& addr) {
  if (c.lan_samples.size() >= kCensusSampleCap || addr.empty()) return;
  if (std::find(c.lan_samples.begin(), c.lan_samples.end(), addr) != c.lan_samples.end()) return;
  c.lan_samples.push_back(addr);
}

void add_ignored_sample(LanShareCensus& c, const std::string& addr, LanRuleId rule) {
  if (c.ignored_samples.size() >= kCensusSampleCap || addr.empty()) return;
  for (const std::string& s : c.ignored_samples)
    if (s == addr || s.rfind(addr + " ", 0) == 0) return;
  c.ignored_samples.push_back(addr + " (" + lan_rule_name(rule) + ")");
}

// The share threshold test shared by the verdict and the veto.
bool at_or_above_share(std::uint64_t lan, std::uint64_t total) {
  // With a total of 100 bytes the limit is about 13.04, so 13 LAN bytes stay below and 14 reach
  // it. A total of 0 would pass even with no LAN bytes, so callers test for that first.
  return static_cast<double>(lan) >= static_cast<double>(total) * kLanShareOfTotal;
}

// Allowance of a byte count under the threshold; 0 when none (also for NaN).
double share_allowance(double bytes) {
  // Written as a negated comparison because each comparison with NaN is false; "bytes <= 0" would
  // let NaN through.
  if (!(bytes > 0)) return 0;
  return bytes * kLanShareOfTotal;
}

}  // namespace

std::string_view to_string(LanShareVerdict verdict) {
  switch (verdict) {
    case LanShareVerdict::no_share: return "no_share";
    case LanShareVerdict::below: return "below";
    case LanShareVerdict::at_or_above: return "at_or_above";
  }
  return "no_share";
}

void census_count_connection(LanShareCensus& c, RemoteAddr remote, std::uint32_t owner_pid, std::uint32_t own_pid,
                             const LanPolicy* policy, const LanEndpoint* endpoint,
                             const std::vector<NeighbourEntry>& neighbours, RouteAnswerCache& cache) {
  // Must be set before classify_peer, which excludes gateways; the record arrives from the address
  // alone, without this flag.
  remote.gateway = cache.is_gateway(remote.addr);
  const FlowClass cls = classify_peer(owner_pid, own_pid, remote, [&](const RemoteAddr& r) {
    const RouteAnswer a = cache.answer_for(r);
    // The tally runs inside the predicate, so peers settled earlier, such as loopback or
    // link-local ones, appear in no route-answer count. The four tallies can therefore sum to less
    // than the connections seen.
    tally(c, a);
    return is_lan_answer(a);
  });
  LanVerdict verdict = LanVerdict::count;
  LanRuleId rule = LanRuleId::no_rule;
  if (policy != nullptr && endpoint != nullptr) {
    const int neigh = policy->neighbour_check ? neighbour_state_of(neighbours, *endpoint) : kNeighbourUnreachable;
    verdict = evaluate_lan_rules(*endpoint, *policy, neigh, &rule);
  }
  bool outside = false;
  switch (census_class(cls, verdict, &outside)) {
    case CensusBucket::lan:
      ++c.lan;
      if (outside) ++c.vetoed_outside_lan;
      add_lan_sample(c, remote.addr);
      break;
    case CensusBucket::ignored:
      ++c.ignored;
      ++c.ignored_by_rule;
      add_ignored_sample(c, remote.addr, rule);
      break;
    case CensusBucket::wan: ++c.wan; break;
    case CensusBucket::excluded:
      // Counts a flow whose sole ground for exclusion is the gateway: one of our own, or one to a
      // loopback or unspecified address, is left out.
      if (remote.gateway && owner_pid != own_pid && !remote.loopback && !remote.unspecified) ++c.gateway_flows;
      break;
  }
}

void census_of_rows(LanShareCensus& c, const std::vector<os::TcpSocketRow>& rows,
                    const std::vector<std::uint64_t>& own_inodes, std::uint32_t own_pid, const LanPolicy* policy,
                    const std::vector<NeighbourEntry>& neighbours, RouteAnswerCache& cache) {
  for (const os::TcpSocketRow& row : rows) {
    if (row.state != os::kTcpEstablished) continue;
    RemoteAddr remote;
    std::string local;
    if (row.family == os::kFamilyV4) {
      remote = remote_addr_v4(row.remote.v4_be());
      local = ipv4_text(row.local.v4_be());
    } else if (row.family == os::kFamilyV6) {
      std::uint32_t v4 = 0;
      // A dual-stack socket lists its IPv4 peers in the IPv6 table as mapped addresses. They are
      // unwrapped here so that they get the IPv4 range tests and the same text as rows of the IPv4
      // table.
      if (is_v4_mapped(row.remote.bytes, &v4)) {
        remote = remote_addr_v4(v4);
        local = mapped_ipv4_text(row.local.bytes);
      } else {
        remote = remote_addr_v6(row.remote.bytes);
        local = ipv6_text(row.local.bytes);
      }
    } else {
      continue;
    }
    // The binary search needs own_inodes in ascending order. Inode 0 identifies no socket, so such
    // a row is not taken as ours.
    const bool own = row.inode != 0 && std::binary_search(own_inodes.begin(), own_inodes.end(), row.inode);
    const std::uint32_t owner = own ? own_pid : kOtherOwnerPid;
    LanEndpoint ep;
    if (policy != nullptr) {
      ep.remote = normalize_address_text(remote.addr);
      ep.local = normalize_address_text(local);
      ep.remote_port = row.remote_port;
    }
    // The endpoint has to be filled before this call, because remote is moved away here.
    census_count_connection(c, std::move(remote), owner, own_pid, policy, policy != nullptr ? &ep : nullptr,
                            neighbours, cache);
  }
}

void connection_census(LanShareCensus& c, std::uint32_t own_pid, const LanPolicy* policy, RouteAnswerCache* cache) {
  c = LanShareCensus{};
  std::optional<RouteAnswerCache> temporary;
  if (cache == nullptr) {
    temporary.emplace(RouteResolver{}, kDefaultRouteLookupBudget);
    temporary->install_default_resolver();
    temporary->refresh();
    // Points into the local optional, which lives until the function returns, so the loop below
    // can use either cache the same way.
    cache = &*temporary;
  }
  std::vector<NeighbourEntry> neighbours;
  if (policy != nullptr && policy->neighbour_check) neighbours = read_neighbour_table();
  const std::vector<std::uint64_t> own_inodes = os::own_socket_inodes();
  for (const int family : {os::kFamilyV4, os::kFamilyV6}) {
    const auto table = os::dump_tcp_sockets(family, kEstablishedMask);
    // One unreadable family does not stop the other from being counted. The flag it leaves makes
    // census_complete false, so low counts are not mistaken for a quiet LAN.
    if (!table.ok()) {
      (family == os::kFamilyV4 ? c.v4_failed : c.v6_failed) = true;
      continue;
    }
    census_of_rows(c, table.value, own_inodes, own_pid, policy, neighbours, *cache);
  }
}

void count_connections(LanShareCensus& c, std::uint32_t own_pid, const LanPolicy* policy) {
  connection_census(c, own_pid, policy, nullptr);
}

std::optional<std::uint64_t> census_lan_bytes(const LanShareCensus& c, int direction) {
  if (c.counter_check != 1) return std::nullopt;
  const auto& tcp = direction == 0 ? c.lan_tcp_rx : c.lan_tcp_tx;
  const auto& udp = direction == 0 ? c.lan_udp_rx : c.lan_udp_tx;
  // Both protocols are required: a sum with one missing would understate the LAN bytes and look
  // like a real figure.
  if (!tcp || !udp) return std::nullopt;
  return *tcp + *udp;
}

LanShareVerdict lan_share_verdict(const LanShare& s) {
  if (!s.valid) return LanShareVerdict::no_share;
  // The floor is tested before the total, so a small LAN count is judged below even when no total
  // is known.
  if (s.lan_bytes < s.floor_bytes) return LanShareVerdict::below;
  if (s.total_valid && s.total_bytes != 0)
    return at_or_above_share(s.lan_bytes, s.total_bytes) ? LanShareVerdict::at_or_above : LanShareVerdict::below;
  return LanShareVerdict::no_share;
}

// Kinds 1 to 4 come in pairs with the same answer. For 1 and 2 the direction selects the side, and
// a value other than 0 or 1 selects neither, so no share can veto; the other kinds ignore
// direction.
std::pair<bool, bool> lan_veto_directions(int kind, int direction) {
  switch (kind) {
    case 0: return {false, true};
    case 1:
    case 2: return {direction == 0, direction == 1};
    case 3:
    case 4: return {true, false};
    case 5: return {true, true};
    default: return {false, false};
  }
}

bool lan_share_allows(int lan_flows, bool veto_enabled, int kind, int direction,
                      const std::pair<LanShare, LanShare>& shares) {
  if (!veto_enabled) return true;
  const auto [rx, tx] = lan_veto_directions(kind, direction);
  auto passes = [lan_flows](const LanShare& s) {
    if (s.valid && s.lan_bytes < s.floor_bytes) return true;
    if (s.valid && s.total_valid && s.total_bytes != 0) return !at_or_above_share(s.lan_bytes, s.total_bytes);
    // Without a usable share the flow count decides, and a single LAN flow is enough to veto this
    // direction.
    return lan_flows <= 0;
  };
  if (rx && !passes(shares.first)) return false;
  if (tx && !passes(shares.second)) return false;
  return true;
}

int clamp_to_lan_share(int value, double bytes, bool enabled) {
  if (!enabled) return value;
  const double allowance = share_allowance(bytes);
  // For 1000 bytes the allowance is about 130.4, so a value of 500 becomes 130 and a value of 100
  // stays. Being smaller than value, the allowance fits an int. An allowance of 0 means no byte
  // count, not a limit of zero.
  if (allowance > 0 && allowance < value) return std::max(0, static_cast<int>(allowance));
  return value;
}

// True exactly where clamp_to_lan_share, when enabled, would lower the value; keep the two
// conditions in step.
bool below_lan_share(int value, double bytes) {
  const double allowance = share_allowance(bytes);
  return value > 0 && allowance > 0 && allowance < value;
}

}  // namespace lineest
