#include "lineest/probes/bucket_slope.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <optional>

#include "lineest/analysis/rate_compare.h"

namespace lineest {
namespace {

// Drain times of two sizes this far apart give a clean slope: a drain varies by
// up to a frame's wire time (1.2 ms at 10 Mbit/s), which moves a slope over
// 10 ms by at most an eighth, and the shortest of several drains far less.
constexpr double kMinSlopeSpread_ms = 10.0;
constexpr double kSlopeAgreeLow = 0.5;      // a slope outside these shares of the one-size reading is noise
constexpr double kSlopeAgreeHigh = 1.1;
constexpr double kBurstSpacing_s = 0.05;
constexpr int kSecondSizeMinFrames = 40;

// The burst size the search read most often (the larger on a tie): where it
// settled in the band.
int most_read_size(const std::vector<OverflowReading>& readings) {
  int best = 0, best_count = 0;
  for (const OverflowReading& r : readings) {
    const auto count = static_cast<int>(
        std::count_if(readings.begin(), readings.end(), [&r](const OverflowReading& x) { return x.frames == r.frames; }));
    if (count > best_count || (count == best_count && r.frames > best)) {
      best = r.frames;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

std::string correct_for_bucket(ActiveProber& prober, const BucketSlopeProbe& probe,
                               std::vector<OverflowReading>& readings, double& rate_Bps, bool* timing_trusted) {
  bool trusted = false;
  const auto done = [&](std::string text) {
    if (timing_trusted != nullptr) *timing_trusted = trusted;
    return text;
  };
  std::optional<DrainSlope> slope = drain_slope(readings, kMinSlopeSpread_ms);
  double second_bytes = 0;
  if (!slope && !readings.empty()) {
    // All readings at one size: bursts at twice that size, and at least 40
    // frames, when the queue allows it, give the second point. A slow uplink's
    // first size is a dozen frames, and a drain varies by up to one frame's
    // wire time (where the shaper's clock stood when the burst came): the more
    // frames between the sizes, the less that moves the slope. A larger burst the
    // queue did not hold falls back to twice the first.
    const int n = most_read_size(readings);
    const int cap = band_frame_cap(probe.queue_bytes);
    const int twice = std::min(2 * n, cap);
    int n2 = std::min(std::max(2 * n, kSecondSizeMinFrames), cap);
    const double base = n2 > n ? band_base_rtt_ms(prober, probe.target, probe.dp_ttl) : 0.0;
    for (int i = 0; i < kSecondSizeBursts && n2 > n && base > 0 && !prober.cancelled(); ++i) {
      if (i > 0) prober.sleep_s(kBurstSpacing_s);
      second_bytes += n2 * kFloodFrameWireBytes;
      const OverflowProbeResult p = prober.burst_overflow_probe(probe.target, probe.dp_ttl, probe.ifindex, n2, base,
                                                                probe.flood_host, probe.flood_port);
      if (!p.incomplete && p.has_rate) readings.push_back({n2, p.excess_ms, p.rate_Bps * p.excess_ms / 1000.0, base});
      if (p.incomplete && n2 > twice) n2 = twice;
    }
    slope = drain_slope(readings, kMinSlopeSpread_ms);
  }
  // A floor met only once may be one quick drain among late ones as much as a
  // late one itself: on a busy host every burst of a size can come a millisecond
  // or more late, which over a 20 ms span moves the slope by 5 % or more. More
  // bursts at that size (both, in turn, when neither floor was met) find the
  // queue's own drain; they stop at a lost burst, as the queue held no more.
  int floor_bursts = 0;
  double floor_base = 0;
  double floor_bytes = 0;
  const double floor_allowance =
      std::min(kFloorAllowance_s * rate_Bps, kPressShare_s * rate_Bps - probe.spent_bytes - second_bytes);
  for (int i = 0; slope && !slope->confirmed && i < kMaxFloorBursts && !prober.cancelled(); ++i) {
    const bool hi_turn = !slope->hi_confirmed && (slope->lo_confirmed || i % 2 == 0);
    const int size = hi_turn ? slope->hi_frames : slope->lo_frames;
    if (floor_bytes + size * kFloodFrameWireBytes > floor_allowance) break;
    if (floor_base == 0) floor_base = band_base_rtt_ms(prober, probe.target, probe.dp_ttl);
    if (floor_base == 0) break;
    prober.sleep_s(kBurstSpacing_s);
    floor_bytes += size * kFloodFrameWireBytes;
    ++floor_bursts;
    const OverflowProbeResult p = prober.burst_overflow_probe(probe.target, probe.dp_ttl, probe.ifindex, size,
                                                              floor_base, probe.flood_host, probe.flood_port);
    if (p.incomplete) break;
    if (p.has_rate) readings.push_back({size, p.excess_ms, p.rate_Bps * p.excess_ms / 1000.0, floor_base});
    slope = drain_slope(readings, kMinSlopeSpread_ms);
  }
  if (!slope) {
    // The queue leaves no room for a second size: the band's reading stands,
    // trusted when its shortest drain came twice.
    trusted = !readings.empty() && drain_floor_confirmed(readings, most_read_size(readings));
    return done(std::string("one burst size only; the reading stands (a token bucket would inflate it)") +
                (trusted ? "" : "; its shortest drain came only once (timing untrusted)"));
  }
  char more[64] = "";
  if (floor_bursts > 0) std::snprintf(more, sizeof more, "; %d more bursts to meet them", floor_bursts);
  char floors[260];
  std::snprintf(floors, sizeof floors,
                " [shortest drains %d frames %.1f ms (next %.1f), %d frames %.1f ms (next %.1f)%s%s]", slope->lo_frames,
                slope->lo_ms, slope->lo_next_ms, slope->hi_frames, slope->hi_ms, slope->hi_next_ms, more,
                slope->confirmed ? "" : ", not met twice: timing untrusted");
  const double one_size = rate_Bps;
  if (slope->rate_Bps < kSlopeAgreeLow * one_size || slope->rate_Bps > kSlopeAgreeHigh * one_size) {
    // Which of the two is off cannot be told: neither is a measurement.
    return done("drain slope " + format_mbit(slope->rate_Bps) + " disagrees with the reading " +
                format_mbit(one_size) + "; the reading stands (timing untrusted)" + floors);
  }
  rate_Bps = slope->rate_Bps;
  trusted = slope->confirmed;
  return done("drain slope over two burst sizes " + format_mbit(slope->rate_Bps) + " (one size read " +
              format_mbit(one_size) + ": a shaper's bucket passes unqueued)" + floors);
}

}  // namespace lineest
