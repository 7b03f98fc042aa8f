#include "lineest/estimator/epoch_foreign.h"

namespace lineest {
namespace {
// The meter's reads are a second apart and interpolated: a quarter more than
// the client's own bytes is other devices, not read timing.
constexpr double kForeignShare = 1.25;
}  // namespace

bool wan_meter_saw_foreign(WanMeterView* meter, std::int64_t start_ms, std::int64_t end_ms, int direction,
                           std::int64_t own_bytes) {
  if (!meter || own_bytes <= 0 || start_ms <= 0 || end_ms <= start_ms) return false;
  const auto wan = meter->window_bytes(start_ms, end_ms);
  if (!wan) return false;
  const double counted = static_cast<double>(direction == 1 ? wan->second : wan->first);
  return counted > kForeignShare * static_cast<double>(own_bytes);
}

}  // namespace lineest
