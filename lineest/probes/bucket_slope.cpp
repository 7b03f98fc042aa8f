#include "lineest/probes/bucket_slope.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "lineest/analysis/rate_compare.h"
#include "lineest/probes/marked_burst.h"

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
// A line through two sizes may bend between them: a larger burst the router's
// queue did not hold counts frames it dropped (its drain stops growing while
// its octets do), and a fast line's smaller bursts may drain late behind the
// frames a shaper's bucket let through at once, which the hops after it carry
// no faster than the line. Either makes the drains bend down towards the
// larger size, and the slope over the two reads high. A size between them shows
// it: its shortest drain must lie on the line through the two, within what two
// drains of one size may differ by (drain_floor_tolerance_ms).
constexpr double kBandLow_ms = 11.0;  // the band search's lower edge
// Markers come late behind the bucket's frames only where a short drain still
// holds hundreds of kilobytes: a fast uplink (11 ms at 200 Mbit/s is 275 kB).
constexpr double kLagLine_Bps = 200e6 / 8;
constexpr double kMidSpanShare = 0.25;  // a size between counts this far (of the span) from either end

constexpr double kUnknownQueueShare = 0.9;

// The largest second size where no queue is known.
int second_size_cap() { return static_cast<int>(std::floor(band_frame_cap(0) * kUnknownQueueShare)); }

// The bytes per second between two sizes' floors (0 when they do not rise).
double slope_between(const SizeFloor& a, const SizeFloor& b) {
  const double ms = b.floor_ms - a.floor_ms;
  return ms > 0 && b.bytes > a.bytes ? (b.bytes - a.bytes) / (ms / 1000.0) : 0.0;
}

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

// Bursts of one size sent after the band search, within a byte allowance, each
// timed over one base RTT read before the first of them.
struct ExtraBursts {
  double base_ms = 0;
  double bytes = 0;
  int sent = 0;
  // The burst's result; nothing when the allowance or the base RTT ends the series.
  std::optional<OverflowProbeResult> send(ActiveProber& prober, const BucketSlopeProbe& probe, int frames,
                                          double allowance) {
    if (bytes + frames * kFloodFrameWireBytes > allowance) return std::nullopt;
    if (base_ms == 0) base_ms = band_base_rtt_ms(prober, probe.target, probe.dp_ttl);
    if (base_ms == 0) return std::nullopt;
    prober.sleep_s(kBurstSpacing_s);
    bytes += frames * kFloodFrameWireBytes;
    ++sent;
    return prober.burst_overflow_probe(probe.target, probe.dp_ttl, probe.ifindex, frames, base_ms, probe.flood_host,
                                       probe.flood_port);
  }
};

// Markers inside bursts, on a fast line (see marked_burst.h).
// Bursts without pacing: at least three (a floor met twice in three, not two
// that lagged alike), more while positions a second burst did not meet leave
// the run short (a busy host scatters the answers).
constexpr int kMarkedMinBursts = 3;
constexpr int kMarkedBursts = 5;
// The one-size reading counts the bucket as line (15-35 % high): the press's
// share is taken of this much of it.
constexpr double kOneSizeShare = 0.8;
constexpr int kMarkersPerBurst = 12;
constexpr int kMarkedMinFrames = 4 * kMarkersPerBurst;
constexpr double kForeignShare = 0.05;  // interface octets above the burst's own by more: others shared the queue
constexpr double kMarkerWireBytes = 43.0;
// Where the bursts' runs show no end of the lag behind the bucket's frames,
// paced bursts: 0.6 of a burst at once (the queue stands), then frames at
// kPacedShare of the run's rate for kPaced_s, which gives the hops after the
// shaper time to catch up while the queue drains slowly (the pace is below
// the line: the run read high, if anything). A marker every kPacedMarker_s.
// A reading within kPaceGuard of the pace may be the pace itself (a queue that
// ran empty, or one that overflowed): no value.
constexpr int kPacedBursts = 2;
constexpr double kPacedShare = 0.95;
constexpr double kPaced_s = 0.06;
constexpr double kPacedMarker_s = 0.002;
constexpr double kPaceGuard = 0.04;

std::string floors_text_of(const std::vector<MarkedBurst>& bursts) {
  std::string text = " [shortest answers, frames:ms (next)";
  for (const MarkerFloor& f : marker_floors(bursts)) {
    char one[48];
    std::snprintf(one, sizeof one, " %d:%.2f", f.frames, f.floor_ms);
    text += one;
    if (f.count > 1) {
      std::snprintf(one, sizeof one, "(%.2f)", f.second_ms);
      text += one;
    }
  }
  return text + "]";
}

std::string run_text(const MarkedFit& fit) {
  char run[260];
  std::snprintf(run, sizeof run,
                "; frames %d to %d on one line: %d points over %.1f ms, within %.2f of %.2f ms, from %.1f ms on; the "
                "unqueued frames passed at %.0f Mbit/s",
                fit.first_frames, fit.last_frames, fit.points, fit.span_ms, fit.worst_ms, fit.tolerance_ms,
                fit.run_start_ms, fit.pass_Bps * 8e-6);
  return run;
}

// Sends marked bursts of one plan while the allowance lasts; fits their floors
// after each from the second on, and stops at a fit.
struct MarkedSeries {
  std::vector<MarkedBurst> bursts;
  double sent_bytes = 0;
  int foreign = 0;
  int lost_ends = 0;
  MarkedFit fit;
  int cut_tails = 0;
  int ceiling = 0;         // the last burst's end
  double path_rtt_ms = 0;  // the band search's lowest base RTT (0: none)
  void run(ActiveProber& prober, const BucketSlopeProbe& probe, MarkedBurstPlan plan, int step, int count,
           const std::function<double()>& allowance) {
    for (int i = 0; i < count && plan.frames >= kMarkedMinFrames && !prober.cancelled(); ++i) {
      ceiling = plan.frames;
      const double cost = plan.frames * kFloodFrameWireBytes;
      if (sent_bytes + cost > allowance()) break;
      prober.sleep_s(kBurstSpacing_s);
      const MarkedBurst b = prober.marked_burst(probe.target, probe.dp_ttl, probe.ifindex, plan, probe.flood_host,
                                                probe.flood_port);
      if (!b.ok) break;
      const double own = b.frames * kFloodFrameWireBytes + static_cast<double>(b.positions.size()) * kMarkerWireBytes;
      sent_bytes += own;
      if (b.tx_octets > own * (1 + kForeignShare)) {
        ++foreign;  // the queue held others' frames too: the positions undercount what it drained
        continue;
      }
      bursts.push_back(b);
      if (!b.arrival_ms.empty() && !b.arrival_ms.back() && plan.pace_after < 0) {
        // The end marker did not come back: the router's queue may have
        // dropped the burst's tail. The next bursts end at the last marker
        // answered.
        ++lost_ends;
        int last = 0;
        for (std::size_t k = 0; k + 1 < b.positions.size(); ++k) {
          if (b.arrival_ms[k]) last = b.positions[k];
        }
        plan.frames = last / step * step;
        plan.positions = marker_positions(plan.frames, step);
        ceiling = plan.frames;
      }
      if (bursts.size() >= 2) {
        fit = fit_marker_floors(floors(), path_rtt_ms);
        if (fit.ok && bursts.size() >= static_cast<std::size_t>(std::min(count, kMarkedMinBursts))) break;
        if (!fit.ok && fit.bent_at_tail && plan.pace_after < 0 && fit.first_frames - step > 0 &&
            (fit.points < kMinRunPoints || fit.span_ms < kMinRunSpan_ms)) {
          // The tail drained faster than the burst before it, over too short
          // a run to read: the router's queue dropped it. The next bursts end
          // before it, and the points past their end are no longer read.
          ++cut_tails;
          plan.frames = fit.first_frames - step;
          plan.positions = marker_positions(plan.frames, step);
          ceiling = plan.frames;
          if (bursts.size() >= 2) fit = fit_marker_floors(floors(), path_rtt_ms);
        }
      }
    }
  }
  // The floors of the positions the current bursts still reach.
  std::vector<MarkerFloor> floors() const {
    std::vector<MarkerFloor> out;
    for (const MarkerFloor& f : marker_floors(bursts)) {
      if (f.frames <= ceiling) out.push_back(f);
    }
    return out;
  }
  std::string head(const char* what) const {
    char text[400];
    std::snprintf(text, sizeof text, " [%d %s; %.1f MB%s%s%s]", static_cast<int>(bursts.size()), what, sent_bytes / 1e6,
                  foreign > 0 ? "; bursts others shared left out" : "",
                  lost_ends > 0 ? "; an end marker lost, later bursts shorter" : "",
                  cut_tails > 0 ? "; a tail drained faster than the burst before it (the queue dropped it), later "
                                  "bursts shorter" : "");
    return text;
  }
};

std::string read_by_marked_bursts(ActiveProber& prober, const BucketSlopeProbe& probe,
                                  const std::vector<OverflowReading>& readings, double& rate_Bps, bool& trusted) {
  const double one_size = rate_Bps;
  rate_Bps = 0;
  trusted = false;
  // With no queue known, a tenth short of the search's cap (see second_size_cap).
  int frames = probe.queue_bytes > 0 ? band_frame_cap(probe.queue_bytes) : second_size_cap();
  const int step = std::max(1, frames / kMarkersPerBurst);
  frames = frames / step * step;
  double spent = probe.spent_bytes;
  // The band search's base RTT: the path's own time, as a marker sent just
  // before a burst may come late behind it.
  double path_rtt_ms = 0;
  for (const OverflowReading& r : readings) {
    if (r.base_ms > 0 && (path_rtt_ms == 0 || r.base_ms < path_rtt_ms)) path_rtt_ms = r.base_ms;
  }
  MarkedSeries plain;
  plain.path_rtt_ms = path_rtt_ms;
  // The press's share of the line, at the one-size reading (high by the
  // bucket, if anything): the runs' own rates may be anything until they fit.
  const std::function<double()> allowance = [&] { return kPressShare_s * kOneSizeShare * one_size - spent; };
  plain.run(prober, probe, {frames, marker_positions(frames, step)}, step, kMarkedBursts, allowance);
  char what[80];
  std::snprintf(what, sizeof what, "bursts of up to %d frames, a marker every %d", frames, step);
  const std::string plain_text = plain.head(what) + floors_text_of(plain.bursts);
  if (plain.fit.ok) {
    rate_Bps = plain.fit.rate_Bps;
    trusted = true;
    return "drain between the markers inside the bursts " + format_mbit(rate_Bps) + " (one size read " +
           format_mbit(one_size) + ": a shaper's bucket passes unqueued)" + plain_text + run_text(plain.fit);
  }
  std::string text = "markers inside the bursts gave no drain rate (one size read " + format_mbit(one_size) + "): " +
                     (plain.fit.why.empty() ? std::string("too few bursts within the press's share of the line")
                                            : plain.fit.why) +
                     plain_text;
  if (!plain.fit.lagging || !(plain.fit.rate_Bps > 0) || plain.fit.points < kMinRunPoints ||
      plain.fit.span_ms < kMinRunSpan_ms || plain.fit.rate_Bps > one_size) {
    return text + ": no value";
  }
  // The run lay on a line but nothing showed the markers on time along it:
  // paced bursts give the hops after the shaper time to catch up.
  spent += plain.sent_bytes;
  const double pace = kPacedShare * plain.fit.rate_Bps;
  const int lump = frames * 3 / 5 / step * step;
  const int paced_frames = static_cast<int>(pace * kPaced_s / kFloodFrameWireBytes);
  const int paced_step = std::max(1, static_cast<int>(pace * kPacedMarker_s / kFloodFrameWireBytes));
  MarkedBurstPlan plan;
  plan.frames = lump + paced_frames;
  plan.pace_after = lump;
  plan.pace_Bps = pace;
  for (int p = 0; p < lump; p += step) plan.positions.push_back(p);
  for (int p = lump; p < plan.frames; p += paced_step) plan.positions.push_back(p);
  plan.positions.push_back(plan.frames);
  MarkedSeries paced;
  paced.path_rtt_ms = path_rtt_ms;
  paced.run(prober, probe, plan, step, kPacedBursts, allowance);
  char pwhat[120];
  std::snprintf(pwhat, sizeof pwhat, "paced bursts: %d frames at once, %d at %s, a marker every %d", lump,
                paced_frames, format_mbit(pace).c_str(), paced_step);
  const std::string paced_text = paced.head(pwhat) + floors_text_of(paced.bursts);
  if (!paced.fit.ok) {
    return text + "; paced bursts gave none either: " +
           (paced.fit.why.empty() ? std::string("too few within the press's share of the line") : paced.fit.why) +
           paced_text + ": no value";
  }
  if (std::fabs(paced.fit.rate_Bps - pace) <= kPaceGuard * pace) {
    return text + "; the paced bursts read " + format_mbit(paced.fit.rate_Bps) + ", their own pace (" +
           format_mbit(pace) + "): the queue may have run empty or overflowed" + paced_text + ": no value";
  }
  rate_Bps = paced.fit.rate_Bps;
  trusted = true;
  return "drain between the markers inside paced bursts " + format_mbit(rate_Bps) + " (one size read " +
         format_mbit(one_size) + "; unpaced bursts read " + format_mbit(plain.fit.rate_Bps) +
         " with no end of the lag behind the bucket's frames)" + paced_text + run_text(paced.fit);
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
  if (std::max(rate_Bps, slope ? slope->rate_Bps : 0.0) >= kLagLine_Bps) {
    // A fast line: its bursts' drains bend between sizes (see kLagLine_Bps);
    // markers inside the bursts read the drain along one burst instead.
    bool marked_trusted = false;
    std::string text = read_by_marked_bursts(prober, probe, readings, rate_Bps, marked_trusted);
    trusted = marked_trusted;
    return done(std::move(text));
  }
  double second_bytes = 0;
  if (!slope && !readings.empty()) {
    // All readings at one size: bursts at twice that size, and at least 40
    // frames, when the queue allows it, give the second point. A slow uplink's
    // first size is a dozen frames, and a drain varies by up to one frame's
    // wire time (where the shaper's clock stood when the burst came): the more
    // frames between the sizes, the less that moves the slope. A larger burst the
    // queue did not hold falls back to twice the first.
    // A size at the cap (a fast uplink's bursts settle there) has no room above
    // it: half of it, when that is 40 frames or more, is the second point.
    // With no queue known the second size stops a tenth short of the cap: the
    // cap (1.8 MB) may be more than the router's queue holds, and a burst it
    // did not hold counts frames it dropped.
    const int n = most_read_size(readings);
    const int cap = probe.queue_bytes > 0 ? band_frame_cap(probe.queue_bytes) : second_size_cap();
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
  ExtraBursts floor_run;
  const double floor_allowance =
      std::min(kFloorAllowance_s * rate_Bps, kPressShare_s * rate_Bps - probe.spent_bytes - second_bytes);
  for (int i = 0; slope && !slope->confirmed && i < kMaxFloorBursts && !prober.cancelled(); ++i) {
    const bool hi_turn = !slope->hi_confirmed && (slope->lo_confirmed || i % 2 == 0);
    const int size = hi_turn ? slope->hi_frames : slope->lo_frames;
    const std::optional<OverflowProbeResult> p = floor_run.send(prober, probe, size, floor_allowance);
    if (!p || p->incomplete) break;
    if (p->has_rate) readings.push_back({size, p->excess_ms, p->rate_Bps * p->excess_ms / 1000.0, floor_run.base_ms});
    slope = drain_slope(readings, kMinSlopeSpread_ms);
  }
  if (!slope) {
    // The queue leaves no room for a second size, or the second size gave no
    // drain: the band's reading stands, but bytes over one drain count a
    // shaper's bucket as line, so it is never a measurement.
    const bool met = !readings.empty() && drain_floor_confirmed(readings, most_read_size(readings));
    const double one_size = rate_Bps;
    rate_Bps = 0;
    return done("one burst size only: its " + format_mbit(one_size) +
                " counts a shaper's bucket as line, and no second size shows how much, so there is no value" +
                (met ? "" : " (its shortest drain came only once)"));
  }
  char more[64] = "";
  if (floor_run.sent > 0) std::snprintf(more, sizeof more, "; %d more bursts to meet them", floor_run.sent);
  char floors[260];
  std::snprintf(floors, sizeof floors,
                " [shortest drains %d frames %.1f ms (next %.1f), %d frames %.1f ms (next %.1f)%s%s]", slope->lo_frames,
                slope->lo_ms, slope->lo_next_ms, slope->hi_frames, slope->hi_ms, slope->hi_next_ms, more,
                slope->confirmed ? "" : ", not met twice: timing untrusted");
  const double one_size = rate_Bps;
  const bool hi_may_overrun = probe.queue_bytes <= 0 && slope->hi_frames >= second_size_cap();
  const bool lo_may_lag = slope->lo_ms < kBandLow_ms && std::max(slope->rate_Bps, one_size) >= kLagLine_Bps;
  if (slope->rate_Bps > kSlopeAgreeHigh * one_size && !hi_may_overrun && !lo_may_lag) {
    // A bucket would lift the one-size reading above the slope, not below it;
    // with both sizes drained inside the band, the lower reading stands, untrusted.
    return done("drain slope " + format_mbit(slope->rate_Bps) + " above the reading " + format_mbit(one_size) +
                "; the reading stands (timing untrusted)" + floors);
  }
  if (slope->rate_Bps < kSlopeAgreeLow * one_size || slope->rate_Bps > kSlopeAgreeHigh * one_size) {
    // Which of the two is off cannot be told, and the reading counts a
    // shaper's bucket as line: no value.
    rate_Bps = 0;
    return done("drain slope " + format_mbit(slope->rate_Bps) + " disagrees with the reading " +
                format_mbit(one_size) + ": no value (timing untrusted)" + floors);
  }
  // Where the line may bend (the larger size near the cap of a queue not known,
  // or the smaller drained short of the band), a size between must lie on it.
  if (hi_may_overrun) {
    // The larger size reaches where a router's queue may end, and no queue is
    // known: bursts between cannot show it held (a 500/500 lab line's 1200-frame
    // drains stood at its full queue and the sizes between lay on the line the
    // overrun bent: 547 Mbit/s, 9 % high). No value.
    rate_Bps = 0;
    return done("drain slope " + format_mbit(slope->rate_Bps) + " over two burst sizes" + floors +
                "; the larger size may have overrun a router queue of unknown size, so the slope may read high: "
                "no value");
  }
  if (lo_may_lag) {
    const auto find_lo_hi = [&](SizeFloor& lo, SizeFloor& hi) {
      for (const SizeFloor& f : drain_floors(readings)) {
        if (f.frames == slope->lo_frames) lo = f;
        if (f.frames == slope->hi_frames) hi = f;
      }
    };
    const auto pick_mid = [&](const SizeFloor& lo, const SizeFloor& hi) -> std::optional<SizeFloor> {
      const double span = hi.floor_ms - lo.floor_ms;
      const double tolerance = drain_floor_tolerance_ms(span, span / std::max(1, hi.frames - lo.frames));
      std::optional<SizeFloor> best;
      for (const SizeFloor& f : drain_floors(readings)) {
        if (f.frames <= lo.frames || f.frames >= hi.frames) continue;
        if (f.floor_ms - lo.floor_ms < kMidSpanShare * span || hi.floor_ms - f.floor_ms < kMidSpanShare * span) continue;
        if (f.count < 2 || f.second_ms - f.floor_ms > tolerance) continue;
        if (!best || f.count > best->count) best = f;
      }
      return best;
    };
    SizeFloor lo, hi;
    find_lo_hi(lo, hi);
    std::optional<SizeFloor> mid = pick_mid(lo, hi);
    ExtraBursts between;
    const int mid_size = (slope->lo_frames + slope->hi_frames) / 2;
    std::string mid_drains;
    const double mid_allowance = kPressShare_s * rate_Bps - probe.spent_bytes - second_bytes - floor_run.bytes;
    for (int i = 0; !mid && i < kMidSizeBursts && !prober.cancelled(); ++i) {
      const std::optional<OverflowProbeResult> sent = between.send(prober, probe, mid_size, mid_allowance);
      if (!sent) break;
      const OverflowProbeResult& p = *sent;
      if (p.incomplete) {
        mid_drains += mid_drains.empty() ? "lost" : ", lost";
        break;
      }
      char drain[32];
      std::snprintf(drain, sizeof drain, "%s%.1f%s", mid_drains.empty() ? "" : ", ", p.excess_ms,
                    p.has_rate ? "" : " unread");
      mid_drains += drain;
      if (p.has_rate) readings.push_back({mid_size, p.excess_ms, p.rate_Bps * p.excess_ms / 1000.0, between.base_ms});
      // A base read lower for these moves every floor alike: read them again.
      find_lo_hi(lo, hi);
      mid = pick_mid(lo, hi);
    }
    char mid_text[200] = "";
    if (between.sent > 0) {
      std::snprintf(mid_text, sizeof mid_text, "; %d bursts of %d frames between (drains %s ms)", between.sent, mid_size,
                    mid_drains.c_str());
    }
    if (!mid) {
      rate_Bps = 0;
      return done("drain slope " + format_mbit(slope->rate_Bps) + " over two burst sizes" + floors + mid_text +
                  "; no size between drained twice alike, so nothing shows the line holds from one to the other "
                  "(the larger may have overrun the router's queue, the smaller drained late): no value");
    }
    const double below = slope_between(lo, *mid);
    const double above = slope_between(*mid, hi);
    const double span = hi.floor_ms - lo.floor_ms;
    const double on_line_ms = lo.floor_ms + span * (mid->bytes - lo.bytes) / (hi.bytes - lo.bytes);
    const double tolerance = drain_floor_tolerance_ms(span, span / std::max(1, hi.frames - lo.frames));
    char bend[320];
    std::snprintf(bend, sizeof bend, "; %d frames drained %.1f ms against %.1f on the line (%s below it, %s above)",
                  mid->frames, mid->floor_ms, on_line_ms, format_mbit(below).c_str(), format_mbit(above).c_str());
    if (!(below > 0) || !(above > 0) || std::fabs(mid->floor_ms - on_line_ms) > tolerance) {
      // The line bends. The larger bursts may have overrun the queue, the
      // smaller may have drained late, or both: neither slope on either side
      // of the size between can be told clean, so there is no value.
      rate_Bps = 0;
      return done("drain slope " + format_mbit(slope->rate_Bps) + " over two burst sizes" + floors + mid_text +
                  bend + ": the drains do not lie on one line (the larger bursts may have overrun the router's "
                  "queue, the smaller drained late behind the bucket's frames): no value");
    }
    rate_Bps = slope->rate_Bps;
    trusted = slope->confirmed;
    return done("drain slope over two burst sizes " + format_mbit(slope->rate_Bps) + " (one size read " +
                format_mbit(one_size) + ": a shaper's bucket passes unqueued)" + floors + mid_text + bend +
                ", on one line");
  }
  rate_Bps = slope->rate_Bps;
  trusted = slope->confirmed;
  return done("drain slope over two burst sizes " + format_mbit(slope->rate_Bps) + " (one size read " +
              format_mbit(one_size) + ": a shaper's bucket passes unqueued)" + floors);
}

}  // namespace lineest
