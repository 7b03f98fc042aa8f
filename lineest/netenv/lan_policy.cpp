/*
 * Turns the text of a rule list into LanRule values and judges endpoints against them. The table
 * readers supply the adapter addresses and neighbour rows, neighbour_state_of reduces those rows
 * to one state for a peer, and evaluate_lan_rules combines that state with the policy into a
 * verdict. census_class then merges a verdict with the flow's class into a counting bucket.
 * Addresses are compared as plain text throughout, so both sides must be in the same normalised
 * spelling.
 */
#include "lineest/netenv/lan_policy.h"

#include <algorithm>

#include "lineest/os/if_addresses.h"
#include "lineest/os/rtnl_tables.h"

namespace lineest {
namespace {

constexpr std::size_t kMaxPortDigits = 5;     // "65535"
constexpr unsigned kMaxPort = 65535;
// Kernel neighbour states that mean the peer answers or is being asked.
constexpr std::uint16_t kLiveNudStates = os::kNeighbourIncomplete | os::kNeighbourProbe | os::kNeighbourDelay | os::kNeighbourReachable | os::kNeighbourPermanent;

std::string_view trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

bool address_candidate(std::string_view text) { return is_address_text(normalize_address_text(text)); }

// One list piece -> a rule, or false.
bool parse_piece(std::string_view piece, const AddressCanonicaliser& canon, LanRule& rule) {
  // piece must not be empty, since front() is read at once; parse_lan_rule_list skips empty
  // pieces. On false, rule may be partly filled and must be dropped.
  rule = LanRule{};
  if (piece.front() == ':') {
    if (!parse_port(piece.substr(1), rule.port)) return false;
    rule.has_port = true;
    return true;
  }
  std::string_view addr;
  std::string_view port;
  bool with_port = false;
  if (piece.front() == '[') {
    const auto close = piece.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    addr = piece.substr(1, close - 1);
    const std::string_view rest = piece.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      with_port = true;
    }
  } else if (std::count(piece.begin(), piece.end(), ':') == 1) {
    // A single colon separates a port. Two or more leave the whole piece as an address, so an IPv6
    // address with a port needs brackets.
    const auto colon = piece.find(':');
    addr = piece.substr(0, colon);
    port = piece.substr(colon + 1);
    with_port = true;
  } else {
    addr = piece;
  }
  if (!address_candidate(addr)) return false;
  if (with_port && !parse_port(port, rule.port)) return false;
  // lan_rules_match compares addresses as exact text, so the rule must hold the same spelling as
  // the endpoints.
  rule.addr = canonicalize_address(canon, std::string(addr));
  rule.has_addr = true;
  rule.has_port = with_port;
  return true;
}

}  // namespace

std::string_view to_string(LanVerdict verdict) {
  switch (verdict) {
    case LanVerdict::ignore: return "ignore";
    case LanVerdict::count: return "count";
    case LanVerdict::veto: return "veto";
  }
  return "count";
}

std::string lan_rule_name(LanRuleId id) {
  switch (id) {
    case LanRuleId::no_rule: return "no rule";
    case LanRuleId::veto_list: return "user veto-list";
    case LanRuleId::off_adapter: return "not on the measured adapter";
    case LanRuleId::ignore_list: return "user ignore-list";
    case LanRuleId::neighbour_stale: return "neighbour stale (no recent packets)";
  }
  return "no rule";
}

std::string_view to_string(CensusBucket bucket) {
  switch (bucket) {
    case CensusBucket::lan: return "lan";
    case CensusBucket::wan: return "wan";
    case CensusBucket::ignored: return "ignored";
    case CensusBucket::excluded: return "excluded";
  }
  return "excluded";
}

// Five digits at most keep the sum at 99999 or below, so it cannot overflow. Leading zeros are
// accepted ("00080" gives 80), and port stays untouched on false.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > kMaxPortDigits) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > kMaxPort) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::vector<LanRule> parse_lan_rule_list(std::string_view text, std::vector<std::string>* rejected,
                                         const AddressCanonicaliser& canon) {
  std::vector<LanRule> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    // Doubled or trailing commas give empty pieces, which are skipped and not reported as
    // rejected.
    if (!piece.empty()) {
      LanRule rule;
      if (parse_piece(piece, canon, rule)) out.push_back(std::move(rule));
      else if (rejected != nullptr) rejected->emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool lan_rules_match(const std::vector<LanRule>& rules, const LanEndpoint& ep) {
  for (const LanRule& r : rules) {
    // A remote port of 0 means unknown, so a rule with a port does not match it, while an
    // address-only rule still can.
    const bool port_ok = ep.remote_port != 0 && ep.remote_port == r.port;
    if (r.has_addr) {
      if (r.addr == ep.remote && (!r.has_port || port_ok)) return true;
    } else if (r.has_port && port_ok) {
      return true;
    }
  }
  return false;
}

LanVerdict evaluate_lan_rules(const LanEndpoint& ep, const LanPolicy& policy, int neighbour_state, LanRuleId* rule) {
  auto decide = [rule](LanVerdict v, LanRuleId id) {
    if (rule != nullptr) *rule = id;
    return v;
  };
  // The veto list comes first so that a peer on both lists still vetoes, even when its flow is not
  // on the measured adapter.
  if (lan_rules_match(policy.veto_rules, ep)) return decide(LanVerdict::veto, LanRuleId::veto_list);
  // An unknown local address or an empty adapter list skips this rule instead of ignoring the
  // flow.
  if (!policy.adapter_addrs.empty() && !ep.local.empty() &&
      std::find(policy.adapter_addrs.begin(), policy.adapter_addrs.end(), ep.local) == policy.adapter_addrs.end())
    return decide(LanVerdict::ignore, LanRuleId::off_adapter);
  if (lan_rules_match(policy.ignore_rules, ep)) return decide(LanVerdict::ignore, LanRuleId::ignore_list);
  if (policy.neighbour_check && neighbour_state == kNeighbourStale)
    return decide(LanVerdict::ignore, LanRuleId::neighbour_stale);
  return decide(LanVerdict::count, LanRuleId::no_rule);
}

// One address can have several rows, for example on different interfaces. A live row wins wherever
// it stands, so stale followed by live gives live; without one, stale wins over unreachable.
int neighbour_state_of(const std::vector<NeighbourEntry>& table, const LanEndpoint& ep) {
  if (ep.remote.empty()) return kNeighbourUnreachable;
  int first_nonzero = kNeighbourUnreachable;
  for (const NeighbourEntry& n : table) {
    if (n.addr != ep.remote) continue;
    if (n.state == kNeighbourLive) return kNeighbourLive;
    if (first_nonzero == kNeighbourUnreachable) first_nonzero = n.state;
  }
  return first_nonzero;
}

int neighbour_rule_state(std::uint16_t nud_state) {
  // The kernel state is a bit set. Stale is tested first, and a state in neither group, such as a
  // failed lookup, counts as unreachable.
  if (nud_state & os::kNeighbourStaleBit) return kNeighbourStale;
  if (nud_state & kLiveNudStates) return kNeighbourLive;
  return kNeighbourUnreachable;
}

std::vector<NeighbourEntry> read_neighbour_table() {
  std::vector<NeighbourEntry> out;
  const auto table = os::dump_neighbours(os::kFamilyAny);
  if (!table.ok()) return out;
  for (const os::NeighbourEntry& row : table.value) {
    std::string text = normalize_address_text(row.addr.to_string());
    if (text.empty()) continue;
    out.push_back({std::move(text), neighbour_rule_state(row.state)});
  }
  return out;
}

std::vector<std::string> adapter_addresses(std::uint32_t ifindex) {
  std::vector<std::string> out;
  if (ifindex == 0) return out;
  const auto table = os::dump_addresses(os::kFamilyAny);
  if (!table.ok()) return out;
  for (const os::IfAddress& a : table.value) {
    // The dump is requested without an interface filter, so rows of other interfaces are dropped
    // here.
    if (a.ifindex != ifindex) continue;
    std::string text = normalize_address_text(a.addr.to_string());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// A veto puts the flow in the lan bucket whatever its class, and the flag tells whether that
// overrode the class. An ignore verdict moves lan flows only: a wan flow stays wan.
CensusBucket census_class(FlowClass cls, LanVerdict verdict, bool* vetoed_outside_lan) {
  if (vetoed_outside_lan != nullptr) *vetoed_outside_lan = false;
  if (verdict == LanVerdict::veto) {
    if (vetoed_outside_lan != nullptr) *vetoed_outside_lan = cls != FlowClass::lan;
    return CensusBucket::lan;
  }
  switch (cls) {
    case FlowClass::lan: return verdict == LanVerdict::ignore ? CensusBucket::ignored : CensusBucket::lan;
    case FlowClass::wan: return CensusBucket::wan;
    case FlowClass::excluded: return CensusBucket::excluded;
  }
  return CensusBucket::excluded;
}

}  // namespace lineest
