/*
 * Derives a lower bound for a line's rate from the router's running WAN totals. wan_meter_floor
 * turns neighbouring reads into interval rates, searches them for steady runs, and reports either
 * the best run's overall rate or why there is none. wan_held_rate skips the steadiness test and
 * returns the fastest long enough stretch. Both rely on span_rate and need the reads oldest first.
 */
#include "lineest/gateway/wan_meter_floor.h"

#include <algorithm>

namespace lineest {
namespace {

constexpr std::int64_t kMinSpan_ms = 2000;  // a 2 s transfer: two of the meter's one-second reads
constexpr double kPlateauShare = 0.9;       // intervals of one transfer agree within 10 %
constexpr double kMsPerS = 1000.0;

std::uint64_t total(const WanRead& r, int direction) { return direction == 0 ? r.total_rx : r.total_tx; }

// Conservative rate of the bytes between reads a and b.
double span_rate(const WanRead& a, const WanRead& b, int direction) {
  const std::int64_t ms = b.done_ms - a.t_ms;
  // The totals are unsigned, so a total that went backwards would wrap to a huge rate; it yields 0
  // instead.
  if (ms <= 0 || total(b, direction) < total(a, direction)) return 0;
  return static_cast<double>(total(b, direction) - total(a, direction)) * kMsPerS / static_cast<double>(ms);
}

}  // namespace

const char* to_string(MeterFloorRefusal r) {
  switch (r) {
    case MeterFloorRefusal::few_reads: return "fewer than 2 s of reads inside the epoch";
    case MeterFloorRefusal::no_plateau: return "no 2 s of reads at one rate";
    case MeterFloorRefusal::below_trigger: return "below the capture trigger";
  }
  return "";
}

MeterFloorResult wan_meter_floor(const std::vector<WanRead>& reads, int direction, double trigger_Bps) {
  MeterFloorResult out;
  const std::size_t n = reads.size();
  // The result starts out with the few_reads refusal, so returning it untouched already names the
  // reason.
  if (n < 3 || reads.back().t_ms - reads.front().t_ms < kMinSpan_ms) return out;
  std::vector<double> rates(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) rates[i] = span_rate(reads[i], reads[i + 1], direction);
  // The longest run of consecutive intervals at one rate (the faster on a tie).
  bool plateau = false;
  for (std::size_t a = 0; a + 1 < n; ++a) {
    double lo = rates[a], hi = rates[a];
    for (std::size_t b = a + 1; b < n; ++b) {
      lo = std::min(lo, rates[b - 1]);
      hi = std::max(hi, rates[b - 1]);
      // lo can only fall and hi only rise as the run grows, so a failed run cannot recover. Rates
      // of 95, 100 and 92 hold, since 92 >= 90; a following 85 ends the run.
      if (lo < kPlateauShare * hi) break;
      if (b - a < 2 || reads[b].t_ms - reads[a].t_ms < kMinSpan_ms) continue;
      plateau = true;
      // The slowest interval has to beat the trigger, not the average. plateau is already set, so
      // a steady but slow run is refused as below_trigger rather than no_plateau.
      if (lo <= trigger_Bps) continue;
      const MeterFloor f{span_rate(reads[a], reads[b], direction), reads[b].done_ms - reads[a].t_ms,
                         static_cast<int>(b - a)};
      if (!out.floor || f.span_ms > out.floor->span_ms ||
          (f.span_ms == out.floor->span_ms && f.rate_Bps > out.floor->rate_Bps))
        out.floor = f;
    }
  }
  if (!out.floor) out.refusal = plateau ? MeterFloorRefusal::below_trigger : MeterFloorRefusal::no_plateau;
  return out;
}

double wan_held_rate(const std::vector<WanRead>& reads, int direction) {
  double best = 0;
  for (std::size_t a = 0; a < reads.size(); ++a) {
    for (std::size_t b = a + 1; b < reads.size(); ++b) {
      // A single interval of 2 s is enough here, whereas wan_meter_floor wants at least two.
      if (reads[b].t_ms - reads[a].t_ms < kMinSpan_ms) continue;
      best = std::max(best, span_rate(reads[a], reads[b], direction));
      break;  // a longer stretch from a only averages in more
    }
  }
  return best;
}

}  // namespace lineest
