#include "lineest/probes/bucket_slope.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "lineest/analysis/rate_compare.h"
#include "lineest/probes/paced_stream.h"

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
// its octets do), and the slope over the two reads high. Where no queue is
// known, the larger size stops a tenth short of the search's cap.
constexpr double kUnknownQueueShare = 0.9;

// The largest second size where no queue is known.
int second_size_cap() { return static_cast<int>(std::floor(band_frame_cap(0) * kUnknownQueueShare)); }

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

// Paced streams, on a fast line (see paced_stream.h). The search's reading
// counts the bucket as line (15-35 % high, up to half where its drain was as
// short as kStreamDrainMin_ms): the press's share is taken of this much of it
// until a stream reads the line itself.
constexpr double kOneSizeShare = 0.75;

std::string read_by_streams(ActiveProber& prober, const BucketSlopeProbe& probe,
                            const std::vector<OverflowReading>& readings, double& rate_Bps, bool& trusted,
                            TxReadWhy* why, double pace_from_Bps = 0) {
  const double one_size = rate_Bps;
  rate_Bps = 0;
  trusted = false;
  // The band search's base RTT: the path's own time.
  double path_rtt_ms = 0;
  for (const OverflowReading& r : readings) {
    if (r.base_ms > 0 && (path_rtt_ms == 0 || r.base_ms < path_rtt_ms)) path_rtt_ms = r.base_ms;
  }
  const StreamSeries series = read_by_paced_streams(
      prober, {probe.target, probe.dp_ttl, probe.ifindex, probe.flood_host, probe.flood_port, path_rtt_ms},
      std::max(one_size, pace_from_Bps), {kOneSizeShare * one_size, probe.spent_bytes, kPressShare_s, kPressGiveUp_s});
  if (series.rate_Bps > 0) {
    rate_Bps = series.rate_Bps;
    trusted = series.trusted;
    return std::string(series.trusted ? "paced streams read " : "paced streams read (no two runs alike: a ballpark) ") +
           format_mbit(rate_Bps) + " (one size read " + format_mbit(one_size) +
           ": a shaper's bucket passes unqueued) [" + series.text + "]";
  }
  TxReadWhy failure = series.failure;
  // The streams built no queue at the pace the bursts' reading set, yet the
  // bursts did drain a queue: the bursts read the line slow (markers held
  // up), and the streams never outran it.
  if (failure == TxReadWhy::no_queue &&
      std::any_of(readings.begin(), readings.end(),
                  [](const OverflowReading& r) { return r.excess_ms >= kFirstReadingMin_ms; })) {
    failure = TxReadWhy::read_slow;
  }
  if (why != nullptr) *why = failure;
  return "paced streams gave no drain rate (one size read " + format_mbit(one_size) + "): " + to_string(failure) +
         " [" + series.text + "]: no value";
}

// Counts what the bursts sent through it put on the wire.
class CountingProber final : public ActiveProber {
 public:
  explicit CountingProber(ActiveProber& inner) : inner_(inner) {}
  double bytes = 0;
  TtlTrainResult send_ttl_train(const std::string& d, int ttl, int count, int payload, double t, bool e) override {
    return inner_.send_ttl_train(d, ttl, count, payload, t, e);
  }
  OverflowProbeResult burst_overflow_probe(const std::string& m, int ttl, int ifx, int frames, double base,
                                           const std::string& f, int port) override {
    bytes += frames * kFloodFrameWireBytes;
    return inner_.burst_overflow_probe(m, ttl, ifx, frames, base, f, port);
  }
  TtlSeriesResult ttl_probe_series(const std::string& d, const std::vector<int>& ttls, int n) override {
    return inner_.ttl_probe_series(d, ttls, n);
  }
  MarkedBurst marked_burst(const std::string& m, int ttl, int ifx, const MarkedBurstPlan& plan, const std::string& f,
                           int port) override {
    bytes += plan.frames * kFloodFrameWireBytes;
    return inner_.marked_burst(m, ttl, ifx, plan, f, port);
  }
  void sleep_s(double s) override { inner_.sleep_s(s); }
  bool cancelled() override { return inner_.cancelled(); }
  double unix_now_s() override { return inner_.unix_now_s(); }
  double steady_s() override { return inner_.steady_s(); }

 private:
  ActiveProber& inner_;
};

std::string read_by_slope(ActiveProber& prober, const BucketSlopeProbe& probe, std::vector<OverflowReading>& readings,
                          double& rate_Bps, bool& trusted, TxReadWhy& why);

}  // namespace

std::string correct_for_bucket(ActiveProber& prober, const BucketSlopeProbe& probe,
                               std::vector<OverflowReading>& readings, double& rate_Bps, bool* timing_trusted,
                               TxReadWhy* why) {
  bool trusted = false;
  TxReadWhy no_value = TxReadWhy::none;
  std::string text;
  const std::optional<DrainSlope> slope = drain_slope(readings, kMinSlopeSpread_ms);
  if (std::max(rate_Bps, slope ? slope->rate_Bps : 0.0) >= kStreamLine_Bps) {
    // A fast line: its bursts' drains bend between sizes (the bucket's frames
    // delay the markers behind them at a stage no faster than the line, the
    // larger size may overrun the queue); paced streams read the drain along
    // one stream instead.
    text = read_by_streams(prober, probe, readings, rate_Bps, trusted, &no_value);
  } else if (probe.fast_first_Bps >= kStreamLine_Bps && rate_Bps >= kStreamFallback_Bps) {
    // The search's first reading showed a fast line and its confirming burst
    // read it slower (a held-up marker): streams read it, paced from the
    // first reading.
    text = read_by_streams(prober, probe, readings, rate_Bps, trusted, &no_value, probe.fast_first_Bps);
  } else {
    const double one_size = rate_Bps;
    CountingProber counting(prober);
    text = read_by_slope(counting, probe, readings, rate_Bps, trusted, no_value);
    if (!(rate_Bps > 0) && one_size >= kStreamFallback_Bps) {
      // The slope gave no value on a line the streams resolve: they read it
      // with what is left of the press's share.
      BucketSlopeProbe rest = probe;
      rest.spent_bytes += counting.bytes;
      rate_Bps = one_size;
      TxReadWhy streams_why = TxReadWhy::none;
      text += "; " + read_by_streams(prober, rest, readings, rate_Bps, trusted, &streams_why);
      if (!(rate_Bps > 0)) no_value = streams_why;
    }
  }
  if (timing_trusted != nullptr) *timing_trusted = trusted;
  if (why != nullptr) *why = rate_Bps > 0 ? TxReadWhy::none : no_value;
  return text;
}

namespace {

std::string read_by_slope(ActiveProber& prober, const BucketSlopeProbe& probe, std::vector<OverflowReading>& readings,
                          double& rate_Bps, bool& trusted, TxReadWhy& why) {
  const auto done = [&](std::string text) { return text; };
  std::optional<DrainSlope> slope = drain_slope(readings, kMinSlopeSpread_ms);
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
    why = TxReadWhy::one_size;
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
  if (slope->rate_Bps < kSlopeAgreeLow * one_size || slope->rate_Bps > kSlopeAgreeHigh * one_size) {
    // Which of the two is off cannot be told, and the reading counts a
    // shaper's bucket as line (a 42 Mbit/s uplink's 80-frame bursts read it 21 %
    // high, where the slope came out above it): no value.
    rate_Bps = 0;
    why = TxReadWhy::drains_bent;
    return done("drain slope " + format_mbit(slope->rate_Bps) + " disagrees with the reading " +
                format_mbit(one_size) + ": no value (timing untrusted)" + floors);
  }
  if (hi_may_overrun) {
    // The larger size reaches where a router's queue may end, and no queue is
    // known: bursts between cannot show it held (a 500/500 lab line's 1200-frame
    // drains stood at its full queue and the sizes between lay on the line the
    // overrun bent: 547 Mbit/s, 9 % high). No value.
    rate_Bps = 0;
    why = TxReadWhy::drains_bent;
    return done("drain slope " + format_mbit(slope->rate_Bps) + " over two burst sizes" + floors +
                "; the larger size may have overrun a router queue of unknown size, so the slope may read high: "
                "no value");
  }
  rate_Bps = slope->rate_Bps;
  trusted = slope->confirmed;
  return done("drain slope over two burst sizes " + format_mbit(slope->rate_Bps) + " (one size read " +
              format_mbit(one_size) + ": a shaper's bucket passes unqueued)" + floors);
}

}  // namespace

}  // namespace lineest
