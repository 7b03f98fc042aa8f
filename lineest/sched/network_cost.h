// The cost class of the machine's connection and the two gates the large
// measurements use. The class comes from the desktop's network manager (the
// metered flag of its primary connection); when nothing answers it is unknown,
// and unknown counts as not metered, so measurements are allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lineest {

enum class NetworkCost { unknown = 0, unrestricted = 1, metered = 2 };

const char* network_cost_name(NetworkCost cost);  // "unknown", "unrestricted", "metered"
bool not_metered(NetworkCost cost);
// NetworkManager's metered value (0 unknown, 1 yes, 2 no, 3 guess yes, 4 guess
// no); an absent manager is unknown.
NetworkCost network_cost_from_nm_metered(std::optional<std::uint32_t> metered);
// A re-check of the cost is due: never read, the clock went back, or 60 s passed.
bool cost_recheck_due(double now_s, double last_s);

// The metered check with its once-a-minute re-read.
struct CostCheck {
  double read_at_s = 0;
  NetworkCost now = NetworkCost::unknown;
};
// True when large measurements are blocked (metered and not allowed there);
// query is asked only when a re-check is due.
template <class Query>
bool large_blocked_by_cost(CostCheck& c, double now_s, bool metered_large_allowed, Query&& query) {
  if (cost_recheck_due(now_s, c.read_at_s)) {
    c.read_at_s = now_s;
    c.now = query();
  }
  return c.now == NetworkCost::metered && !metered_large_allowed;
}

}  // namespace lineest
