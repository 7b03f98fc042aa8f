/*
 * Plans a marker flood before it is sent and reads the drain rate from a paced offer afterwards.
 * size_timeline_flood turns the limits on bytes, time and marker count into a lower and an upper
 * bound on the excess rate, takes the lower one and derives duration and volume from it.
 * fit_offer_ramp fits a least-squares line to delay over time once the span exceeds the noise. The
 * two share no state; a refused plan carries its reason.
 */
#include "lineest/deepcal/tx_plans.h"

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

constexpr double kMsPerS = 1000.0;
constexpr double kMarkerBudgetShare = 0.5;   // markers use half of the hop's answer budget
constexpr double kMaxFloodS = 3.0;           // the run is never longer than 3 s
constexpr double kMinFifoSpacings = 8.0;     // the FIFO fills over at least eight markers
constexpr double kStretchMads = 3.0;         // a delay span is real beyond three dispersions
constexpr std::size_t kMinRampPoints = 5;

}  // namespace

TimelineSizing size_timeline_flood(double ref_bps, double q_bytes, double b_guess_b, double te_budget_per_s,
                                   double budget_b, double link_bps) {
  TimelineSizing s;
  if (ref_bps <= 0) {
    s.reason = "no tx reference rate";
    return s;
  }
  if (q_bytes <= 0) {
    s.reason = "no measured router FIFO";
    return s;
  }
  if (te_budget_per_s <= 0) {
    s.reason = "TE answer budget unmeasured";
    return s;
  }
  if (budget_b <= 0) {
    s.reason = "no byte budget";
    return s;
  }
  s.spacing_ms = kMsPerS / (kMarkerBudgetShare * te_budget_per_s);
  const double spacing_s = s.spacing_ms / kMsPerS;
  const double need = std::max(b_guess_b, 0.0) + q_bytes;
  // Also keeps the divisor budget_b - need below positive.
  if (budget_b <= need) {
    s.reason = "byte budget below the queue's own capacity";
    return s;
  }
  // A run lasts need / delta and offers ref + delta, which must fit the budget. For need 200,000,
  // ref 1,000,000 and budget 2,200,000 the excess is 100,000 B/s, above the time floor of 66,667;
  // the run takes 2 s and uses the whole budget.
  s.delta_bps = std::max(need * ref_bps / (budget_b - need), need / kMaxFloodS);
  if (!(s.delta_bps <= q_bytes / (kMinFifoSpacings * spacing_s))) {
    s.reason = "budget/time cap and marker-count floor leave no flood rate";
    return s;
  }
  s.flood_bps = ref_bps + s.delta_bps;
  // A link rate of 0 skips this check.
  if (link_bps > 0 && s.flood_bps > link_bps) {
    s.reason = "required flood rate exceeds the adapter link rate";
    return s;
  }
  s.dur_s = need / s.delta_bps;
  s.offered_b = s.dur_s * s.flood_bps;
  s.markers = static_cast<std::int32_t>(s.dur_s / spacing_s);
  s.ok = true;
  return s;
}

RampFit fit_offer_ramp(const std::vector<std::pair<double, double>>& points, double r_bps, double base_ms,
                       double disp_ms) {
  RampFit f;
  f.n = static_cast<std::int32_t>(points.size());
  // Too few points leave valid false and the verdict empty.
  if (points.size() < kMinRampPoints) return f;
  f.valid = true;
  double lo = points[0].second;
  double hi = lo;
  for (const auto& p : points) {
    lo = std::min(lo, p.second);
    hi = std::max(hi, p.second);
  }
  f.span_ms = hi - lo;
  f.bar_ms = kStretchMads * disp_ms;
  if (f.span_ms <= f.bar_ms) {
    f.verdict = "flat";
    return f;
  }
  const double n = static_cast<double>(points.size());
  double mx = 0;
  double my = 0;
  for (const auto& p : points) {
    mx += p.first;
    my += p.second;
  }
  mx /= n;
  my /= n;
  double sxy = 0;
  double sxx = 0;
  for (const auto& p : points) {
    sxy += (p.first - mx) * (p.second - my);
    sxx += (p.first - mx) * (p.first - mx);
  }
  // All points at one time give no slope.
  if (!(sxx > 0)) {
    f.verdict = "inconclusive";
    f.slope = 0;
    return f;
  }
  f.slope = sxy / sxx;
  const double icpt = my - f.slope * mx;
  double sst = 0;
  double sse = 0;
  for (const auto& p : points) {
    const double r = p.second - (f.slope * p.first + icpt);
    sse += r * r;
    sst += (p.second - my) * (p.second - my);
  }
  if (sst > 0) {
    f.has_r2 = true;
    f.r2 = 1 - sse / sst;
  }
  if (f.slope > 0) {
    f.verdict = "ramp";
    f.has_c = true;
    // Delay growing 0.2 ms per ms under 1,200,000 B/s means a drain of 1,000,000 B/s.
    f.c_bps = r_bps / (1 + f.slope);
    f.has_t0 = true;
    f.t0_ms = (base_ms - icpt) / f.slope;
    // The excess sent until the line leaves the base is the bucket: 500 ms at 200,000 B/s over the
    // drain is 100,000 bytes. A ramp that begins at or before the start gives 0.
    f.b_bytes = (f.t0_ms > 0 && r_bps > f.c_bps) ? f.t0_ms / kMsPerS * (r_bps - f.c_bps) : 0.0;
    return f;
  }
  f.verdict = "inconclusive";
  return f;
}

}  // namespace lineest
