#include "lineest/probes/bucket_slope.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "lineest/analysis/rate_compare.h"

namespace lineest {
namespace {

constexpr double kMinSlopeSpread_ms = 4.0;  // drain times of two sizes this far apart give a clean slope
constexpr double kSlopeAgreeLow = 0.5;      // a slope outside these shares of the one-size reading is noise
constexpr double kSlopeAgreeHigh = 1.1;
constexpr double kBurstSpacing_s = 0.05;

}  // namespace

std::string correct_for_bucket(ActiveProber& prober, const BucketSlopeProbe& probe,
                               std::vector<OverflowReading>& readings, double& rate_Bps) {
  std::optional<double> slope = drain_slope_rate(readings, kMinSlopeSpread_ms);
  if (!slope && !readings.empty()) {
    // All readings at one size: bursts at twice that size, when the queue
    // allows it, give the second point.
    const int n = readings.back().frames;
    const int n2 = std::min(2 * n, band_frame_cap(probe.queue_bytes));
    const double base = n2 > n ? band_base_rtt_ms(prober, probe.target, probe.dp_ttl) : 0.0;
    for (int i = 0; i < kSecondSizeBursts && n2 > n && base > 0 && !prober.cancelled(); ++i) {
      if (i > 0) prober.sleep_s(kBurstSpacing_s);
      const OverflowProbeResult p = prober.burst_overflow_probe(probe.target, probe.dp_ttl, probe.ifindex, n2, base,
                                                                probe.flood_host, probe.flood_port);
      if (!p.incomplete && p.has_rate) readings.push_back({n2, p.excess_ms, p.rate_Bps * p.excess_ms / 1000.0});
    }
    slope = drain_slope_rate(readings, kMinSlopeSpread_ms);
  }
  if (!slope) return "one burst size only; the reading stands (a token bucket would inflate it)";
  const double one_size = rate_Bps;
  if (*slope < kSlopeAgreeLow * one_size || *slope > kSlopeAgreeHigh * one_size) {
    return "drain slope " + format_mbit(*slope) + " disagrees with the reading " + format_mbit(one_size) +
           "; the reading stands";
  }
  rate_Bps = *slope;
  return "drain slope over two burst sizes " + format_mbit(*slope) + " (one size read " + format_mbit(one_size) +
         ": a shaper's bucket passes unqueued)";
}

}  // namespace lineest
