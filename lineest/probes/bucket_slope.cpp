#include "lineest/probes/bucket_slope.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
// A slope whose larger size is the search's cap, with no queue known, may rest
// on bursts the router's queue did not hold. Two bursts at nine tenths of that
// size test it: had it fit, their drain lies on the line; had it lost frames,
// theirs (which fit) lies later by the part of the lost frames the smaller
// size does not share.
constexpr double kOverrunCheckShare = 0.9;
constexpr int kOverrunCheckBursts = 2;

// The burst size the search read most often (the larger on a tie): where it
// settled in the band.
int most_read_size(const std::vector<OverflowReading>& readings) {
  int best = 0, best_count = 0;
  for (const OverflowReading& r : readings) {
    if (r.short_drain) continue;
    const auto count = static_cast<int>(std::count_if(readings.begin(), readings.end(), [&r](const OverflowReading& x) {
      return x.frames == r.frames && !x.short_drain;
    }));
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
  if (!slope && most_read_size(readings) > 0) {
    // All readings at one size: bursts at twice that size, and at least 40
    // frames, when the queue allows it, give the second point. A slow uplink's
    // first size is a dozen frames, and a drain varies by up to one frame's
    // wire time (where the shaper's clock stood when the burst came): the more
    // frames between the sizes, the less that moves the slope. A larger burst the
    // queue did not hold falls back to twice the first. A size at the cap (a
    // fast uplink's bursts settle there) has no room above it: half of it, when
    // that is 40 frames or more, is the second point.
    const int n = most_read_size(readings);
    const int cap = band_frame_cap(probe.queue_bytes);
    const int twice = std::min(2 * n, cap);
    int n2 = std::min(std::max(2 * n, kSecondSizeMinFrames), cap);
    if (n2 <= n) n2 = n / 2 >= kSecondSizeMinFrames ? n / 2 : n;
    const double base = n2 != n ? band_base_rtt_ms(prober, probe.target, probe.dp_ttl) : 0.0;
    for (int i = 0; i < kSecondSizeBursts && n2 != n && base > 0 && !prober.cancelled(); ++i) {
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
  int check_bursts = 0;
  const int check_size = slope ? static_cast<int>(std::floor(slope->hi_frames * kOverrunCheckShare)) : 0;
  if (slope && probe.queue_bytes <= 0 && slope->hi_frames >= band_frame_cap(probe.queue_bytes) &&
      check_size > slope->lo_frames) {
    for (int i = 0; i < kOverrunCheckBursts && !prober.cancelled(); ++i) {
      if (floor_bytes + check_size * kFloodFrameWireBytes > floor_allowance) break;
      if (floor_base == 0) floor_base = band_base_rtt_ms(prober, probe.target, probe.dp_ttl);
      if (floor_base == 0) break;
      prober.sleep_s(kBurstSpacing_s);
      floor_bytes += check_size * kFloodFrameWireBytes;
      ++check_bursts;
      const OverflowProbeResult p = prober.burst_overflow_probe(probe.target, probe.dp_ttl, probe.ifindex,
                                                                check_size, floor_base, probe.flood_host,
                                                                probe.flood_port);
      if (p.incomplete) break;
      if (p.has_rate) readings.push_back({check_size, p.excess_ms, p.rate_Bps * p.excess_ms / 1000.0, floor_base});
    }
  }
  if (!slope) {
    // The queue leaves no room for a second size: the band's reading stands,
    // trusted when its shortest drain came twice.
    trusted = !readings.empty() && drain_floor_confirmed(readings, most_read_size(readings));
    return done(std::string("one burst size only; the reading stands (a token bucket would inflate it)") +
                (trusted ? "" : "; its shortest drain came only once (timing untrusted)"));
  }
  char more[128] = "";
  if (floor_bursts > 0) std::snprintf(more, sizeof more, "; %d more bursts to meet them", floor_bursts);
  if (check_bursts > 0) {
    const std::size_t used = std::strlen(more);
    std::snprintf(more + used, sizeof more - used, "; %d bursts of %d frames test the queue", check_bursts,
                  check_size);
  }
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
  if (const std::optional<SlopeOverrun> o = slope_overrun(readings, *slope)) {
    const int lost_size = slope->hi_frames;
    if (o->between) {
      // The sizes below the one that overran read the line where their own
      // slope holds (two sizes far enough apart, each floor met twice).
      std::vector<OverflowReading> held;
      for (const OverflowReading& r : readings) {
        if (r.frames != lost_size) held.push_back(r);
      }
      const std::optional<DrainSlope> below = drain_slope(held, kMinSlopeSpread_ms);
      if (below && below->hi_frames == o->frames && !slope_overrun(held, *below) &&
          below->rate_Bps >= kSlopeAgreeLow * one_size && below->rate_Bps <= kSlopeAgreeHigh * one_size) {
        rate_Bps = below->rate_Bps;
        trusted = below->confirmed;
        char text[320];
        std::snprintf(text, sizeof text,
                      "drain slope %s over %d and %d frames (the %d-frame bursts overran the router's queue: %d "
                      "frames drained in %.1f ms, later than the %.1f ms of their line) [shortest drains %.1f and "
                      "%.1f ms%s]",
                      format_mbit(below->rate_Bps).c_str(), below->lo_frames, below->hi_frames, lost_size, o->frames,
                      o->drain_ms, o->line_ms, below->lo_ms, below->hi_ms,
                      below->confirmed ? "" : ", not met twice: timing untrusted");
        return done(text);
      }
    }
    // The larger size lost frames at a full queue: the slope is too steep. The
    // line through the smaller size and the burst that showed it is the better
    // ballpark, never a measurement.
    const double frames_apart = slope->lo_frames - o->frames;
    const double ms_apart = slope->lo_ms - o->drain_ms;
    const double below_Bps =
        frames_apart * ms_apart > 0 ? frames_apart * kFloodFrameWireBytes / (ms_apart / 1000.0) : 0.0;
    if (below_Bps > 0 && below_Bps < slope->rate_Bps) rate_Bps = below_Bps;
    char overrun[220];
    std::snprintf(overrun, sizeof overrun,
                  "; %d frames drained in %.1f ms against the %.1f ms of its line: the %d-frame bursts overran the "
                  "router's queue, so the reading is %s (timing untrusted)",
                  o->frames, o->drain_ms, o->line_ms, slope->hi_frames, format_mbit(rate_Bps).c_str());
    return done("drain slope " + format_mbit(slope->rate_Bps) + " over two burst sizes" + floors + overrun);
  }
  rate_Bps = slope->rate_Bps;
  trusted = slope->confirmed;
  return done("drain slope over two burst sizes " + format_mbit(slope->rate_Bps) + " (one size read " +
              format_mbit(one_size) + ": a shaper's bucket passes unqueued)" + floors);
}

}  // namespace lineest
