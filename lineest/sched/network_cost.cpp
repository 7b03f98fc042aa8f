/*
 * Sorts the network manager's metered value into three cost classes and tells when the class has
 * to be read again. Guessed answers count like definite ones, and only the metered class fails
 * not_metered.
 */
#include "lineest/sched/network_cost.h"

namespace lineest {
namespace {

constexpr double kCostRecheck_s = 60.0;  // a cost change is followed within a minute
// NetworkManager's NMMetered values.
constexpr std::uint32_t kNmMeteredYes = 1;
constexpr std::uint32_t kNmMeteredNo = 2;
constexpr std::uint32_t kNmMeteredGuessYes = 3;
constexpr std::uint32_t kNmMeteredGuessNo = 4;

}  // namespace

const char* network_cost_name(NetworkCost cost) {
  switch (cost) {
    case NetworkCost::unrestricted:
      return "unrestricted";
    case NetworkCost::metered:
      return "metered";
    case NetworkCost::unknown:
      return "unknown";
  }
  return "unknown";
}

bool not_metered(NetworkCost cost) { return cost != NetworkCost::metered; }

NetworkCost network_cost_from_nm_metered(std::optional<std::uint32_t> metered) {
  if (!metered) return NetworkCost::unknown;
  switch (*metered) {
    case kNmMeteredYes:
    case kNmMeteredGuessYes:
      return NetworkCost::metered;
    case kNmMeteredNo:
    case kNmMeteredGuessNo:
      return NetworkCost::unrestricted;
    // Takes the manager's own unknown (0) and any value outside 1 to 4.
    default:
      return NetworkCost::unknown;
  }
}

bool cost_recheck_due(double now_s, double last_s) {
  // With a last read at 100 s, 159 is not due and 160 is; 90 is due at once, since a clock set
  // back would otherwise keep an old class.
  return !(last_s > 0) || now_s < last_s || now_s - last_s >= kCostRecheck_s;
}

}  // namespace lineest
