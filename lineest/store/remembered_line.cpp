/*
 * Walks the seat's two stored rates, rx before tx, and skips, reports or commits them through the
 * caller's callbacks. Once the loop ends, the values are published a single time.
 */
#include "lineest/store/remembered_line.h"

#include <algorithm>
#include <cstdio>

#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr int kMeasuredTier = 3;  // tiers below are ballparks
constexpr int kLowestRestoredTier = 1;

std::string mbit_text(double bytes_per_s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f Mbit/s", bytes_per_s * kBitsPerByte / kBitsPerMbit);
  return buf;
}

}  // namespace

void restore_remembered_line(const SeatRecord* seat, double fresh_s, double now_s,
                             const RememberedLineOps& ops) {
  for (int direction = 0; direction < 2 && seat != nullptr; ++direction) {
    const CommittedRate& c = direction == 0 ? seat->rx_committed : seat->tx_committed;
    const std::string name = direction == 0 ? "rx" : "tx";
    // The negated test also skips a NaN rate, which c.bps <= 0 would let through.
    if (!(c.bps > 0)) continue;
    const double age_s = now_s - c.t;
    const long long days = static_cast<long long>(age_s / kSPerDay);
    if (age_s > fresh_s) {
      ops.log(name + " remembered line " + mbit_text(c.bps) + " (" + std::to_string(days) +
              "d ago; stale - shown, not restored)");
      continue;
    }
    // An equal or higher current value wins without a log line.
    if (const auto now_value = ops.committed_value(direction); now_value && *now_value >= c.bps) continue;
    const int tier = std::max(kLowestRestoredTier, c.tier);
    const std::string verdict = ops.commit(direction, c, tier);
    // A committed tier 1 or 2 is logged as "seed"; a refusal keeps its own verdict name.
    const std::string label = (tier < kMeasuredTier && verdict == "committed") ? "seed" : verdict;
    ops.log(name + " restored line " + mbit_text(c.bps) + " (" + std::to_string(days) + "d ago" +
            (tier >= kMeasuredTier ? " measured" : " ballpark") + ") [" + label + "]");
  }
  // Runs for a null seat too.
  ops.publish_line_values();
}

}  // namespace lineest
