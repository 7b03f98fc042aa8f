// The user's LAN rules and the policy they are evaluated against.
//
// Two lists in settings name LAN peers: an ignore list (their traffic never
// counts as LAN traffic) and a veto list (their traffic always counts and
// vetoes a measurement while it flows); a switch lets a neighbour that the
// kernel marks stale be ignored. An entry is "addr", "addr:port" (IPv4),
// "[addr]", "[addr]:port" or ":port". Evaluation order for one endpoint:
//   veto list -> not on the measured adapter -> ignore list -> stale neighbour -> count.
// Unusable entries are reported through a rejected list, never an error. The
// two table readers (neighbours, adapter addresses) give empty lists when the
// kernel read fails, which switches their rules off. Pure apart from those two
// readers; nothing is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lineest/netenv/address_text.h"

namespace lineest {

struct LanRule {
  std::string addr;        // canonical address; empty for a port-only rule
  std::uint16_t port = 0;  // 1..65535; 0 without a port
  bool has_addr = false;
  bool has_port = false;
};

struct LanPolicy {
  std::vector<LanRule> ignore_rules;
  std::vector<LanRule> veto_rules;
  std::vector<std::string> adapter_addrs;  // normalised; empty = adapter rule off
  bool neighbour_check = false;
};

// One connection or flow as the rules see it.
struct LanEndpoint {
  std::string remote;             // normalised
  std::string local;              // normalised; empty when not available
  std::uint16_t remote_port = 0;  // host order; 0 when not available
};

// Neighbour states as the rules use them.
constexpr int kNeighbourUnreachable = 0;
constexpr int kNeighbourLive = 1;
constexpr int kNeighbourStale = 2;

struct NeighbourEntry {
  std::string addr;  // normalised
  int state = kNeighbourUnreachable;
};

enum class LanVerdict : int { ignore = 0, count = 1, veto = 2 };
std::string_view to_string(LanVerdict verdict);

enum class LanRuleId : int { no_rule = 0, veto_list = 1, off_adapter = 2, ignore_list = 3, neighbour_stale = 4 };
// The text explanations and samples carry ("user veto-list" ...).
[[nodiscard]] std::string lan_rule_name(LanRuleId id);

enum class CensusBucket : int { lan = 0, wan = 1, ignored = 2, excluded = 3 };
std::string_view to_string(CensusBucket bucket);

// Parses a comma-separated list; unusable pieces go (trimmed) to *rejected.
[[nodiscard]] std::vector<LanRule> parse_lan_rule_list(std::string_view text,
                                                       std::vector<std::string>* rejected = nullptr,
                                                       const AddressCanonicaliser& canon = {});
// One to five decimal digits, value 1..65535.
[[nodiscard]] bool parse_port(std::string_view text, std::uint16_t& port);
[[nodiscard]] bool lan_rules_match(const std::vector<LanRule>& rules, const LanEndpoint& ep);
[[nodiscard]] LanVerdict evaluate_lan_rules(const LanEndpoint& ep, const LanPolicy& policy, int neighbour_state,
                                            LanRuleId* rule = nullptr);
[[nodiscard]] int neighbour_state_of(const std::vector<NeighbourEntry>& table, const LanEndpoint& ep);
// Maps a kernel neighbour state (NUD_* bits) to the rules' state.
[[nodiscard]] int neighbour_rule_state(std::uint16_t nud_state);
// The neighbour table of both families; empty when the read fails.
[[nodiscard]] std::vector<NeighbourEntry> read_neighbour_table();
// Normalised unicast addresses of one interface, table order; empty for index 0 or a failed read.
[[nodiscard]] std::vector<std::string> adapter_addresses(std::uint32_t ifindex);
[[nodiscard]] CensusBucket census_class(FlowClass cls, LanVerdict verdict, bool* vetoed_outside_lan = nullptr);

}  // namespace lineest
