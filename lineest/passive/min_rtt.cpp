#include "lineest/passive/min_rtt.h"

#include <algorithm>
#include <cstdio>

#include "lineest/analysis/robust_stats.h"

namespace lineest {
namespace {

constexpr double kFloorEpsilon_ms = 1e-9;
constexpr std::size_t kMinBaselineRtts = 3;
constexpr double kBaselineBar_mads = 3;
// A window this close to the floor is idle whatever its spread: a quiet path's
// RTTs spread by microseconds, so a few of them put its median "MADs" above its
// own minimum, and a busy host's scheduling adds a millisecond or so to every
// one (1.1 and 1.5 ms in lab runs, which then had no baseline for the whole
// session), while a queue the line holds adds several.
constexpr double kIdleSlack_ms = 2.0;

}  // namespace

MinRttFloorStep lower_min_rtt_floor(double floor_ms, const std::vector<double>& rtts_ms) {
  MinRttFloorStep out;
  out.floor_ms = floor_ms > 0 ? floor_ms : 0;
  for (const double r : rtts_ms) {
    if (!(r > 0)) continue;
    out.run_min_ms = out.measured ? std::min(out.run_min_ms, r) : r;
    out.measured = true;
  }
  if (!out.measured) return out;
  const bool had_floor = out.floor_ms > 0;
  const double next = had_floor ? std::min(out.floor_ms, out.run_min_ms) : out.run_min_ms;
  out.improved = !had_floor || out.floor_ms - next > kFloorEpsilon_ms;
  out.floor_ms = next;
  return out;
}

double mads_above_floor(double value, double floor, double mad) {
  if (!(value > 0) || !(floor > 0) || !(mad > 0)) return -1;
  if (value - floor <= 0) return 0;
  return (value - floor) / mad;
}

DpBaselineStep check_dp_baseline(const std::vector<double>& dp_rtts_ms, double floor_ms, bool refused) {
  DpBaselineStep out;
  if (dp_rtts_ms.size() < kMinBaselineRtts) return out;
  const MedianMad mm = median_mad(dp_rtts_ms);
  if (!mm.present || !(mm.median > 0) || !(mm.mad > 0)) return out;
  out.median_ms = mm.median;
  out.mad_ms = mm.mad;
  const double d = mads_above_floor(mm.median, floor_ms, mm.mad);
  char buf[240];
  if (d > kBaselineBar_mads && mm.median - floor_ms > kIdleSlack_ms) {
    out.action = DpBaselineAction::refuse;
    if (!refused) {
      std::snprintf(buf, sizeof buf,
                    "dp-RTT baseline refused: %.2f ms is %.1f MAD above this seat's minRTT floor %.2f ms (bar %.0f) "
                    "\xE2\x80\x94 not an idle window",
                    mm.median, d, floor_ms, kBaselineBar_mads);
      out.line = buf;
    }
    return out;
  }
  out.action = DpBaselineAction::accept;
  if (refused) out.line = "dp-RTT baseline accepted again (an idle window returned)";
  return out;
}

}  // namespace lineest
