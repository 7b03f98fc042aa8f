// The connection census and the LAN share.
//
// LAN traffic (a NAS, a second PC) passes the NIC counters but not the line, so
// an epoch during which it ran would make the line look faster. The census
// counts the established TCP connections by where their peer sits (their route
// answer: on link / via another router = LAN, via the default
// gateway = internet) and by the user's LAN rules, with up to three sample
// addresses per list. The LAN share judges whether LAN bytes spoil a window:
//   LAN bytes >= 15 % of the non-LAN bytes  <=>  lan >= total x 0.15 / 1.15.
// The kernel table census (sock_diag) fills no byte totals: those come only
// from a per-flow ledger, so its share is never valid. The share functions are
// pure; the census touches only the route-answer cache it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lineest/netenv/address_text.h"
#include "lineest/netenv/lan_policy.h"
#include "lineest/netenv/route_answers.h"
#include "lineest/os/sock_diag.h"

namespace lineest {

// The share threshold as a fraction of all bytes: 15 % of the non-LAN bytes.
constexpr double kLanShareOfTotal = 0.13043478260869565;  // 0.15 / 1.15
// Samples kept per list, so the record stays small enough to copy into snapshots.
constexpr std::size_t kCensusSampleCap = 3;

struct LanShareCensus {
  int lan = 0;
  int wan = 0;
  std::vector<std::string> lan_samples;
  int ignored = 0;
  std::vector<std::string> ignored_samples;  // "addr (rule text)"
  int ignored_below_share = 0;
  int ignored_by_rule = 0;
  int gateway_flows = 0;
  int vetoed_outside_lan = 0;
  std::optional<std::uint64_t> lan_tcp_rx;
  std::optional<std::uint64_t> lan_tcp_tx;
  std::optional<std::uint64_t> lan_udp_rx;
  std::optional<std::uint64_t> lan_udp_tx;
  int counter_check = 0;  // 0 absent, 1 measured, 2 refused
  // A family's table could not be read: the counts cover only the rest, so the
  // census is failed, never a count of zero LAN flows.
  bool v4_failed = false;
  bool v6_failed = false;
  int lan_udp_flows = 0;
  bool rx_covered = false;
  bool tx_covered = false;
  // Route-answer tallies of the table census.
  int via_gateway = 0;
  int via_other_router = 0;
  int on_link = 0;
  int unknown = 0;
};

// The LAN share of one direction in one window.
struct LanShare {
  std::uint64_t lan_bytes = 0;
  bool valid = false;
  std::uint64_t total_bytes = 0;
  bool total_valid = false;
  std::uint64_t floor_bytes = 0;  // below this many LAN bytes the share never counts
};

enum class LanShareVerdict : int { no_share = 0, below = 1, at_or_above = 2 };
std::string_view to_string(LanShareVerdict verdict);

// Counts one connection (the table census and tests use it). endpoint may be
// null (then no rules apply); neighbours is read only with a neighbour check.
void census_count_connection(LanShareCensus& census, RemoteAddr remote, std::uint32_t owner_pid,
                             std::uint32_t own_pid, const LanPolicy* policy, const LanEndpoint* endpoint,
                             const std::vector<NeighbourEntry>& neighbours, RouteAnswerCache& cache);

// The census of given socket rows: established rows only; a row whose inode is
// among own_inodes belongs to own_pid, any other to no known process.
void census_of_rows(LanShareCensus& census, const std::vector<os::TcpSocketRow>& rows,
                    const std::vector<std::uint64_t>& own_inodes, std::uint32_t own_pid, const LanPolicy* policy,
                    const std::vector<NeighbourEntry>& neighbours, RouteAnswerCache& cache);

// Fills the census from the kernel's TCP tables (IPv4, then IPv6). Without a
// cache a temporary one is built, given the default resolver and refreshed once.
void connection_census(LanShareCensus& census, std::uint32_t own_pid, const LanPolicy* policy = nullptr,
                       RouteAnswerCache* cache = nullptr);
void count_connections(LanShareCensus& census, std::uint32_t own_pid, const LanPolicy* policy = nullptr);

// Every table of the census was read.
[[nodiscard]] inline bool census_complete(const LanShareCensus& c) { return !c.v4_failed && !c.v6_failed; }

// LAN bytes of a direction (0 rx, other tx): valid only for a measured ledger window.
[[nodiscard]] std::optional<std::uint64_t> census_lan_bytes(const LanShareCensus& census, int direction);
[[nodiscard]] LanShareVerdict lan_share_verdict(const LanShare& share);
// Which directions' share may veto a decision of this kind: {rx, tx}.
[[nodiscard]] std::pair<bool, bool> lan_veto_directions(int decision_kind, int direction);
[[nodiscard]] bool lan_share_allows(int lan_flows, bool veto_enabled, int decision_kind, int direction,
                                    const std::pair<LanShare, LanShare>& shares);
[[nodiscard]] int clamp_to_lan_share(int value, double bytes, bool enabled);
[[nodiscard]] bool below_lan_share(int value, double bytes);

}  // namespace lineest
