#include "lineest/analysis/buffer_depth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr int kRankActiveRtt = 3;
constexpr int kRankPassiveDrain = 2;
constexpr int kRankPassiveNone = 1;

// A passive reading older than 30 days may be re-scanned on an unpaced slice.
constexpr double kRescanAgeS = 2592000.0;

// The load threshold needs this many positive bins; fewer load every tick.
constexpr std::size_t kMinPositiveBins = 8;
constexpr double kUnloadedThreshold = -1.0;
// The two-class split is trusted when its classes stand apart this clearly ...
constexpr double kMinSplitSeparation = 0.5;      // in standard deviations
constexpr double kMinSplitRatio = 2.0;           // high mean over low mean
constexpr double kMaxLowMeanOfMedian = 0.5;      // low class at most half the median bin
// ... else a bin is loaded above a quarter of the median positive bin rate.
constexpr double kFallbackLoadOfMedian = 0.25;
constexpr double kCoherenceLowPct = 10;
constexpr double kCoherenceHighPct = 90;
// Noise used when the per-tick excess shows none (all equal): one byte.
constexpr double kNoiseFloorBytes = 1.0;
// An interval shorter than half the median tick is a split tick, not clean.
constexpr double kShortIntervalOfTick = 0.5;
// Window lengths (in intervals) of the clean-window reference.
constexpr std::array<int, 9> kSpanIntervals = {3, 5, 8, 12, 20, 35, 60, 100, 160};
// A span's percentiles are trusted from this many clean windows on.
constexpr std::size_t kMinSpanWindows = 50;
// The back-track looks this many ticks beyond one trailing window.
constexpr int kBackTrackExtraTicks = 2;
constexpr double kMinTickS = 1e-9;  // guards the back-track against a zero median tick
// The peak rate is read over five intervals.
constexpr int kPeakIntervals = 5;
// A regression over the episode needs this many points.
constexpr int kMinRegressionPoints = 3;

// robust_sigma: MAD and IQR scale factors of a normal distribution.
constexpr double kMadToSigma = 1.4826;
constexpr double kIqrToSigma = 0.7413;
constexpr double kQ1Pct = 25;
constexpr double kQ3Pct = 75;

// two_class_split: 97 candidate levels from 0.02 to 0.98.
constexpr int kSplitSteps = 96;
constexpr double kSplitLevelSpan = 0.96;
constexpr double kSplitLevelLow = 0.02;
constexpr double kPercentScale = 100.0;
constexpr double kSplitSdGuard = 1e-9;

std::string format_text(const char* fmt, auto... args) {
  const int len = std::snprintf(nullptr, 0, fmt, args...);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// First index q with t[q] >= bound (t ascending).
std::size_t first_at_or_after(const std::vector<double>& t, double bound) {
  return static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), bound) - t.begin());
}

struct SpanRef {
  int length = 0;
  double rate_pct = 0;
  double excess_pct = 0;
};

// The scan's summary over its episodes.
void summarise(DrainScan& s) {
  double largest_fill = 0;
  for (const DrainEpisode& ep : s.episodes) {
    switch (static_cast<DrainVerdict>(ep.verdict)) {
      case DrainVerdict::above_ceiling: ++s.above_ceiling; break;
      case DrainVerdict::poll_limited: ++s.poll_limited_episodes; break;
      case DrainVerdict::unfilled:
        ++s.unfilled;
        s.unfilled_max_bytes = std::max(s.unfilled_max_bytes, ep.excess_bytes);
        s.unfilled_max_ms = std::max(s.unfilled_max_ms, ep.duration_ms);
        break;
      case DrainVerdict::weak: ++s.weak; break;
      case DrainVerdict::ordinary: ++s.ordinary; break;
      case DrainVerdict::drain:
        ++s.drains;
        if (ep.excess_bytes > s.depth_bytes) {
          s.depth_bytes = ep.excess_bytes;
          s.depth_ms = ep.ms_at_line;
        }
        largest_fill = std::max(largest_fill, ep.fill_bytes);
        s.longest_drain_ms = std::max(s.longest_drain_ms, ep.duration_ms);
        break;
    }
  }
  s.band_lo = s.depth_bytes;
  s.band_hi = std::max(s.depth_bytes, largest_fill);
  s.worst_excursion_ms = std::max(s.longest_drain_ms, s.unfilled_max_ms);
}

}  // namespace

const char* to_string(DrainVerdict verdict) {
  switch (verdict) {
    case DrainVerdict::above_ceiling: return "above_ceiling";
    case DrainVerdict::poll_limited: return "poll_limited";
    case DrainVerdict::unfilled: return "unfilled";
    case DrainVerdict::weak: return "weak";
    case DrainVerdict::ordinary: return "ordinary";
    case DrainVerdict::drain: return "drain";
  }
  return "?";
}

BufferDepth active_rtt_buffer_depth(double inflation_ms, double high_bps, double line_bps, double t) {
  BufferDepth d;
  const bool usable = std::isfinite(inflation_ms) && std::isfinite(high_bps) && std::isfinite(line_bps) &&
                      inflation_ms > 0 && high_bps > 0 && line_bps > 0 && high_bps > line_bps;
  if (!usable) return d;
  const double inflation_s = inflation_ms / kMsPerS;
  const double bytes = inflation_s * line_bps / kBitsPerByte;
  if (!(bytes > 0)) return d;
  d.bytes = bytes;
  d.ms_at_line = inflation_ms;
  d.method = kDepthActiveRtt;
  d.band = {bytes, inflation_s * high_bps / kBitsPerByte};
  d.ref_bps = line_bps / kBitsPerByte;
  d.t = t;
  d.n_episodes = 1;
  d.n_scans = 1;
  d.worst_excursion_ms = 0;
  return d;
}

double robust_sigma(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  const double m = median(values);
  std::vector<double> dev;
  dev.reserve(values.size());
  for (double v : values) dev.push_back(std::fabs(v - m));
  const double mad = median(std::move(dev));
  if (mad > 0) return kMadToSigma * mad;
  return kIqrToSigma * (percentile(values, kQ3Pct) - percentile(values, kQ1Pct));
}

TwoClassSplit two_class_split(const std::vector<double>& values) {
  TwoClassSplit out;
  std::vector<double> v;
  for (double x : values)
    if (x > 0) v.push_back(x);
  if (v.size() < kMinPositiveBins) return out;
  std::sort(v.begin(), v.end());
  std::vector<double> cands;
  for (int k = 0; k <= kSplitSteps; ++k) {
    const double level = static_cast<double>(k) / kSplitSteps * kSplitLevelSpan + kSplitLevelLow;
    cands.push_back(percentile(v, kPercentScale * level));
  }
  std::sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  // Prefix sums over the sorted values give each class's count and mean.
  std::vector<double> prefix(v.size() + 1, 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) prefix[i + 1] = prefix[i] + v[i];
  const double n = static_cast<double>(v.size());
  bool found = false;
  double best = 0;
  for (double c : cands) {
    const auto n_low = static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), c) - v.begin());
    if (n_low == 0 || n_low == v.size()) continue;
    const double nl = static_cast<double>(n_low);
    const double nh = n - nl;
    const double mean_l = prefix[n_low] / nl;
    const double mean_h = (prefix[v.size()] - prefix[n_low]) / nh;
    const double crit = (nh / n) * (nl / n) * (mean_l - mean_h) * (mean_l - mean_h);
    if (!found || crit > best) {
      found = true;
      best = crit;
      out.threshold = c;
      out.low_mean = mean_l;
      out.high_mean = mean_h;
    }
  }
  if (!found) return TwoClassSplit{};
  const double mu = mean_of(v);
  double ss = 0;
  for (double x : v) ss += (x - mu) * (x - mu);
  const double sd = std::sqrt(ss / n);
  out.ok = true;
  out.separation = (out.high_mean - out.low_mean) / (sd + kSplitSdGuard);
  out.ratio = out.low_mean > 0 ? out.high_mean / out.low_mean : kInf;
  return out;
}

namespace {

// The ticks the scan works on (after the flush merge) and their running sums.
struct TickSeries {
  std::vector<double> T;  // tick times, ns
  std::vector<double> B;  // bytes of each tick
  std::vector<double> d;  // d[i - 1] = T[i] - T[i - 1], the interval ending at tick i
  std::vector<double> S;  // S[i] = bytes of ticks 0..i-1
  double tick_ns = 0;     // median interval
  std::size_t size() const { return T.size(); }
};

// Bins of bin_s: the bin of each tick, the bin rates and their moving median.
struct Bins {
  std::vector<std::size_t> of_tick;
  std::vector<double> rate;
  std::vector<double> smooth;
};

// Which ticks and bins carry load.
struct Load {
  std::vector<char> tick;
  std::vector<char> bin;
};

// The cumulative excess over the reference, C[k] = sum of (bytes - interval x R),
// and the robust noise of its per-tick steps.
struct Excess {
  std::vector<double> C;
  double sigma = 0;
};

std::vector<double> intervals(const std::vector<double>& T) {
  std::vector<double> d;
  for (std::size_t i = 1; i < T.size(); ++i) d.push_back(T[i] - T[i - 1]);
  return d;
}

// Step 1: the batched test and the flush merge (ticks within merge_factor polls
// of the kept tick before them are one flush).
TickSeries merge_flushes(const std::vector<CounterTick>& input, double poll_ns, const DrainParams& p,
                         DrainScan& s) {
  TickSeries ts;
  std::vector<double>& T = ts.T;
  std::vector<double>& B = ts.B;
  T.reserve(input.size());
  B.reserve(input.size());
  for (const auto& tick : input) {
    T.push_back(static_cast<double>(tick.t_ns));
    B.push_back(static_cast<double>(tick.bytes));
  }
  s.batched = poll_ns > 0 && median(intervals(T)) >= p.batched_factor * poll_ns;
  if (s.batched) {
    std::vector<double> kt{T[0]};
    std::vector<double> kb{B[0]};
    for (std::size_t i = 1; i < T.size(); ++i) {
      if (T[i] - kt.back() <= p.merge_factor * poll_ns) {
        kb.back() += B[i];
        ++s.merged_ticks;
      } else {
        kt.push_back(T[i]);
        kb.push_back(B[i]);
      }
    }
    T = std::move(kt);
    B = std::move(kb);
  }
  const std::size_t n = T.size();
  s.ticks = static_cast<std::int32_t>(n);
  s.span_s = (T[n - 1] - T[0]) / kNsPerS;
  return ts;
}

// The intervals, the median tick, the poll-limited test and the byte prefix sums.
void time_ticks(TickSeries& ts, double poll_ns, const DrainParams& p, DrainScan& s) {
  ts.d = intervals(ts.T);
  ts.tick_ns = median(ts.d);
  s.tick_ms = ts.tick_ns / kNsPerMs;
  s.poll_limited = poll_ns > 0 && ts.tick_ns <= p.poll_limit_factor * poll_ns;
  s.resolvable = !s.poll_limited;
  ts.S.assign(ts.size() + 1, 0.0);
  for (std::size_t i = 0; i < ts.size(); ++i) ts.S[i + 1] = ts.S[i] + ts.B[i];
}

// Step 2: bins of bin_s and their moving median.
Bins bin_rates(const TickSeries& ts, const DrainParams& p) {
  const std::vector<double>& T = ts.T;
  const std::size_t n = ts.size();
  const double t0 = T[0] / kNsPerS;
  const double tN = T[n - 1] / kNsPerS;
  const auto nb = static_cast<std::size_t>(std::max(1.0, std::floor((tN - t0) / p.bin_s)));
  Bins bins;
  bins.of_tick.resize(n);
  std::vector<double> bin_bytes(nb, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double raw = std::trunc((T[i] / kNsPerS - t0) / p.bin_s);
    const double clamped = std::clamp(raw, 0.0, static_cast<double>(nb - 1));
    bins.of_tick[i] = static_cast<std::size_t>(clamped);
    bin_bytes[bins.of_tick[i]] += ts.B[i];
  }
  std::vector<double>& rate = bins.rate;
  rate.assign(nb, 0.0);
  for (std::size_t j = 0; j < nb; ++j) {
    const double width = j + 1 < nb ? p.bin_s : (tN - t0) - p.bin_s * static_cast<double>(nb - 1);
    rate[j] = width > 0 ? bin_bytes[j] / width : 0.0;
  }
  const auto h = static_cast<std::size_t>(std::max(1.0, std::round(p.smooth_half_s / p.bin_s)));
  bins.smooth.assign(nb, 0.0);
  for (std::size_t j = 0; j < nb; ++j) {
    const std::size_t lo = j >= h ? j - h : 0;
    const std::size_t hi = std::min(nb - 1, j + h);
    bins.smooth[j] = median(std::vector<double>(rate.begin() + static_cast<std::ptrdiff_t>(lo),
                                                rate.begin() + static_cast<std::ptrdiff_t>(hi) + 1));
  }
  return bins;
}

// Step 3: the load threshold (a trusted two-class split of the bin rates, else a
// share of their median) and the loaded ticks, bins, time and bytes.
Load mark_loaded(const TickSeries& ts, const Bins& bins, DrainScan& s) {
  std::vector<double> positive;
  for (double r : bins.rate)
    if (r > 0) positive.push_back(r);
  double threshold = kUnloadedThreshold;
  if (positive.size() >= kMinPositiveBins) {
    const double P = median(positive);
    const TwoClassSplit split = two_class_split(bins.rate);
    const bool split_usable = split.ok && split.separation >= kMinSplitSeparation && split.ratio >= kMinSplitRatio &&
                              split.low_mean <= kMaxLowMeanOfMedian * P;
    threshold = split_usable ? split.threshold : kFallbackLoadOfMedian * P;
  }
  const std::size_t n = ts.size();
  Load load{std::vector<char>(n, 0), std::vector<char>(bins.rate.size(), 0)};
  for (std::size_t i = 0; i < n; ++i) {
    load.tick[i] = bins.rate[bins.of_tick[i]] > threshold ? 1 : 0;
    if (load.tick[i]) load.bin[bins.of_tick[i]] = 1;
  }
  double loaded_ns = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!load.tick[i]) continue;
    loaded_ns += ts.d[i - 1];
    s.loaded_bytes += ts.B[i];
  }
  s.loaded_s = loaded_ns / kNsPerS;
  if (s.loaded_s > 0) s.loaded_Bps = s.loaded_bytes / s.loaded_s;
  return load;
}

// Step 4: the line reference R and the refusals; no value (and the refusal's
// text) when the scan stops here.
std::optional<double> line_reference(const Bins& bins, const Load& load, const DrainParams& p, DrainScan& s) {
  std::vector<double> loaded_rates;
  for (std::size_t j = 0; j < bins.rate.size(); ++j)
    if (load.bin[j]) loaded_rates.push_back(bins.rate[j]);
  if (loaded_rates.empty()) {
    s.text = kDrainNoLoadedBins;
    return std::nullopt;
  }
  const double R = percentile(loaded_rates, p.ref_percentile);
  s.ref_Bps = R;
  if (s.loaded_s < p.min_loaded_s) {
    s.text = kDrainNotSustained;
    return std::nullopt;
  }
  if (R <= 0) {
    s.text = kDrainNoReference;
    return std::nullopt;
  }
  if (p.coherence_ratio * percentile(loaded_rates, kCoherenceHighPct) > percentile(loaded_rates, kCoherenceLowPct)) {
    s.text = kDrainNotCoherent;
    return std::nullopt;
  }
  s.ok = true;
  if (s.poll_limited) s.text = kDrainPollLimitedNote;
  return R;
}

// Step 5: the cumulative excess over the reference and its noise.
Excess cumulative_excess(const TickSeries& ts, const Load& load, double R, DrainScan& s) {
  const std::size_t n = ts.size();
  std::vector<double> ex(n, 0.0);
  Excess out{std::vector<double>(n, 0.0)};
  std::vector<double>& C = out.C;
  for (std::size_t k = 1; k < n; ++k) {
    if (load.tick[k]) ex[k] = ts.B[k] - ts.d[k - 1] / kNsPerS * R;
    C[k] = C[k - 1] + ex[k];
  }
  out.sigma = robust_sigma(std::vector<double>(ex.begin() + 1, ex.end()));
  if (!(out.sigma > 0)) out.sigma = kNoiseFloorBytes;
  s.sigma_bytes = out.sigma;
  return out;
}

// Step 6: over ticks, loaded ticks whose trailing rate exceeds over_factor x R.
std::vector<char> over_ticks(const TickSeries& ts, const Load& load, double R, const DrainParams& p) {
  const std::vector<double>& T = ts.T;
  const std::vector<double>& S = ts.S;
  const std::size_t n = ts.size();
  std::vector<char> over(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t q = first_at_or_after(T, T[j] - p.trail_window_s * kNsPerS);
    const double r = (T[j] - T[q]) / kNsPerS;
    const double trail = r > 0 ? (S[j + 1] - S[q + 1]) / r : 0.0;
    over[j] = load.tick[j] && trail > p.over_factor * R ? 1 : 0;
  }
  return over;
}

// Step 7: clean windows per span (loaded at both ends, no over tick, no split
// tick, not after a long gap); prefix counts make each window O(1).
std::vector<SpanRef> clean_spans(const TickSeries& ts, const Load& load, const std::vector<char>& over, double R,
                                 const DrainParams& p) {
  const std::vector<double>& T = ts.T;
  const std::vector<double>& d = ts.d;
  const std::vector<double>& S = ts.S;
  const std::size_t n = ts.size();
  std::vector<int> short_upto(n + 1, 0);  // short intervals ending at ticks 1..i-1
  std::vector<int> over_upto(n + 1, 0);   // over ticks among 0..i-1
  for (std::size_t i = 0; i < n; ++i) {
    const bool is_short = i >= 1 && d[i - 1] < kShortIntervalOfTick * ts.tick_ns;
    short_upto[i + 1] = short_upto[i] + (is_short ? 1 : 0);
    over_upto[i + 1] = over_upto[i] + over[i];
  }
  std::vector<SpanRef> spans;
  for (int Y : kSpanIntervals) {
    std::vector<double> rates;
    std::vector<double> excesses;
    for (std::size_t st = 1; st + static_cast<std::size_t>(Y) + 1 < n; ++st) {
      const std::size_t e = st + static_cast<std::size_t>(Y);
      if (!load.tick[st] || !load.tick[e]) continue;
      if (d[st - 1] > ts.tick_ns) continue;
      if (short_upto[e + 1] - short_upto[st + 1] > 0) continue;
      if (over_upto[e + 1] - over_upto[st] > 0) continue;
      const double dur = (T[e] - T[st]) / kNsPerS;
      if (!(dur > 0)) continue;
      const double bytes = S[e + 1] - S[st + 1];
      rates.push_back(bytes / dur);
      excesses.push_back(bytes - dur * R);
    }
    if (rates.size() >= kMinSpanWindows)
      spans.push_back({Y, percentile(rates, p.span_percentile), percentile(excesses, p.span_percentile)});
  }
  return spans;
}

// What the episode steps read.
struct EpisodeInputs {
  const TickSeries& ts;
  const Bins& bins;
  const Excess& excess;
  const std::vector<SpanRef>& spans;
  double R;
  double poll_ns;
  const DrainParams& p;
  std::size_t back_track;  // ticks the start may lie before the run of over ticks
};

// Ticks [start, end] of an episode.
struct EpisodeRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The episode of the run [run_a, e]: it starts where the cumulative excess last
// stood lowest within the back-track; none when too short or not significant.
std::optional<EpisodeRange> episode_range(const EpisodeInputs& in, std::size_t run_a, std::size_t e) {
  const std::vector<double>& C = in.excess.C;
  std::size_t start = run_a >= in.back_track ? run_a - in.back_track : 0;
  for (std::size_t k = start + 1; k <= run_a; ++k)
    if (C[k] < C[start]) start = k;
  const std::size_t ticks = e - start;
  if (static_cast<std::int64_t>(ticks) < in.p.min_episode_ticks) return std::nullopt;
  const double root_ticks = std::sqrt(static_cast<double>(ticks));
  const double excess = C[e] - C[start];
  if (!(excess > 0) || excess < in.p.sigma_k * in.excess.sigma * root_ticks) return std::nullopt;
  return EpisodeRange{start, e};
}

// Timing, bytes, rates (mean, peak over five intervals, local moving median) and
// the time the excess takes at the line.
void measure_episode(const EpisodeInputs& in, const EpisodeRange& range, DrainEpisode& ep) {
  const std::vector<double>& T = in.ts.T;
  const std::vector<double>& S = in.ts.S;
  const std::vector<double>& d = in.ts.d;
  const std::size_t start = range.start;
  const std::size_t e = range.end;
  const double excess = in.excess.C[e] - in.excess.C[start];
  ep.start = static_cast<std::int32_t>(start);
  ep.end = static_cast<std::int32_t>(e);
  ep.ticks = static_cast<std::int32_t>(e - start);
  ep.excess_bytes = excess;
  ep.start_s = (T[start] - T[0]) / kNsPerS;
  if (start > 0) ep.gap_before_ms = (T[start] - T[start - 1]) / kNsPerMs;
  const double D = (T[e] - T[start]) / kNsPerS;
  ep.duration_ms = kMsPerS * D;
  ep.bytes = S[e + 1] - S[start + 1];
  if (D > 0) ep.rate_Bps = ep.bytes / D;
  double peak = 0;
  for (std::size_t m = start + kPeakIntervals; m <= e; ++m) {
    const double dt = (T[m] - T[m - kPeakIntervals]) / kNsPerS;
    if (!(dt > 0)) continue;
    peak = std::max(peak, (S[m + 1] - S[m + 1 - kPeakIntervals]) / dt);
  }
  ep.peak_Bps = peak > 0 ? peak : ep.rate_Bps;
  std::vector<double> local;
  for (std::size_t k = start; k <= e; ++k) local.push_back(in.bins.smooth[in.bins.of_tick[k]]);
  ep.local_Bps = median(std::move(local));
  ep.rate_vs_local = ep.local_Bps > 0 ? ep.rate_Bps / ep.local_Bps : 0.0;
  ep.rate_vs_ref = ep.rate_Bps / in.R;
  ep.ms_at_line = excess / in.R * kMsPerS;
  ep.median_tick_ms = median(std::vector<double>(d.begin() + static_cast<std::ptrdiff_t>(start),
                                                 d.begin() + static_cast<std::ptrdiff_t>(e))) /
                      kNsPerMs;
}

// The fill: how far the cumulative excess fell in the look-back before the
// episode; and the episode's significance in noise units.
void measure_fill(const EpisodeInputs& in, const EpisodeRange& range, DrainEpisode& ep) {
  const std::vector<double>& T = in.ts.T;
  const std::vector<double>& C = in.excess.C;
  const std::size_t start = range.start;
  const double excess = ep.excess_bytes;
  const std::size_t q = first_at_or_after(T, T[start] - in.p.fill_lookback_s * kNsPerS);
  const std::size_t f = std::min(start, q);
  const double highest = *std::max_element(C.begin() + static_cast<std::ptrdiff_t>(f),
                                           C.begin() + static_cast<std::ptrdiff_t>(start) + 1);
  ep.fill_bytes = highest - C[start];
  ep.drain_fill_ratio = ep.fill_bytes > 0 ? excess / ep.fill_bytes : kInf;
  ep.z = excess / (in.excess.sigma * std::sqrt(static_cast<double>(range.end - start)));
}

// Trend of the instantaneous rate inside the episode: regression slope and correlation.
void measure_trend(const EpisodeInputs& in, const EpisodeRange& range, DrainEpisode& ep) {
  const std::vector<double>& T = in.ts.T;
  std::vector<double> xs;
  std::vector<double> ys;
  for (std::size_t k = range.start + 1; k <= range.end; ++k) {
    const double dk = in.ts.d[k - 1] / kNsPerS;
    if (!(dk > 0)) continue;
    xs.push_back((T[k] - T[range.start]) / kNsPerS);
    ys.push_back(in.ts.B[k] / dk);
  }
  if (static_cast<int>(xs.size()) < kMinRegressionPoints) return;
  const double mx = mean_of(xs);
  const double my = mean_of(ys);
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    sxx += (xs[k] - mx) * (xs[k] - mx);
    syy += (ys[k] - my) * (ys[k] - my);
    sxy += (xs[k] - mx) * (ys[k] - my);
  }
  if (sxx > 0) {
    ep.slope = sxy / sxx;
    if (syy > 0) ep.correlation = sxy / std::sqrt(sxx * syy);
  }
}

// The clean-window reference of the nearest span (the shorter on a tie).
void compare_with_spans(const EpisodeInputs& in, const EpisodeRange& range, DrainEpisode& ep) {
  const auto ticks = static_cast<long long>(range.end - range.start);
  const SpanRef* nearest = nullptr;
  for (const SpanRef& sp : in.spans) {
    const auto dist = std::llabs(static_cast<long long>(sp.length) - ticks);
    if (nearest == nullptr || dist < std::llabs(static_cast<long long>(nearest->length) - ticks)) nearest = &sp;
  }
  if (nearest == nullptr) return;
  ep.span_rate_p999 = nearest->rate_pct;
  ep.span_excess_p999 = nearest->excess_pct;
  ep.exceeds_span = ep.rate_Bps > ep.span_rate_p999 && ep.excess_bytes > ep.span_excess_p999;
}

// The verdict, first match wins.
DrainVerdict judge_episode(const EpisodeInputs& in, const DrainEpisode& ep) {
  const DrainParams& p = in.p;
  if (p.ceiling_Bps > 0 && ep.rate_Bps > p.ceiling_Bps) return DrainVerdict::above_ceiling;
  if (in.poll_ns > 0 && ep.median_tick_ms * kNsPerMs <= p.poll_limit_factor * in.poll_ns)
    return DrainVerdict::poll_limited;
  if (!std::isfinite(ep.drain_fill_ratio) || ep.drain_fill_ratio > p.max_drain_fill) return DrainVerdict::unfilled;
  if (ep.rate_vs_local < p.min_rate_ratio || ep.rate_vs_ref < p.min_rate_ratio) return DrainVerdict::weak;
  if (ep.exceeds_span) return DrainVerdict::drain;
  return DrainVerdict::ordinary;
}

std::optional<DrainEpisode> examine_episode(const EpisodeInputs& in, std::size_t run_a, std::size_t e) {
  const std::optional<EpisodeRange> range = episode_range(in, run_a, e);
  if (!range) return std::nullopt;
  DrainEpisode ep;
  measure_episode(in, *range, ep);
  measure_fill(in, *range, ep);
  measure_trend(in, *range, ep);
  compare_with_spans(in, *range, ep);
  ep.verdict = static_cast<std::int32_t>(judge_episode(in, ep));
  return ep;
}

// Step 8: episodes, one per maximal run of over ticks.
void find_episodes(const EpisodeInputs& in, const std::vector<char>& over, DrainScan& s) {
  const std::size_t n = over.size();
  std::size_t i = 0;
  while (i < n) {
    if (!over[i]) {
      ++i;
      continue;
    }
    const std::size_t run_a = i;
    std::size_t e = i;
    while (e + 1 < n && over[e + 1]) ++e;
    i = e + 1;  // the search goes on after the run, whatever becomes of it
    if (auto ep = examine_episode(in, run_a, e)) s.episodes.push_back(*ep);
  }
}

}  // namespace

DrainScan analyze_passive_drain(const std::vector<CounterTick>& input, double poll_ns, const DrainParams& p) {
  DrainScan s;
  s.poll_ms = poll_ns / kNsPerMs;
  if (input.empty() || static_cast<std::int64_t>(input.size()) < p.min_ticks) {
    s.text = kDrainTooFewTicks;
    return s;
  }
  TickSeries ts = merge_flushes(input, poll_ns, p, s);
  if (static_cast<std::int64_t>(ts.size()) < p.min_ticks) {
    s.text = kDrainTooFewAfterMerge;
    return s;
  }
  time_ticks(ts, poll_ns, p, s);
  const Bins bins = bin_rates(ts, p);
  const Load load = mark_loaded(ts, bins, s);
  const std::optional<double> R = line_reference(bins, load, p, s);
  if (!R) return s;
  const Excess excess = cumulative_excess(ts, load, *R, s);
  const std::vector<char> over = over_ticks(ts, load, *R, p);
  const std::vector<SpanRef> spans = clean_spans(ts, load, over, *R, p);
  const double back_ticks_d = std::ceil(p.trail_window_s / std::max(s.tick_ms / kMsPerS, kMinTickS));
  const auto back_track = static_cast<std::size_t>(back_ticks_d) + kBackTrackExtraTicks;
  find_episodes({ts, bins, excess, spans, *R, poll_ns, p, back_track}, over, s);
  summarise(s);
  return s;
}

int buffer_depth_source_rank(std::string_view method) {
  if (method == kDepthActiveRtt) return kRankActiveRtt;
  if (method == kDepthPassiveDrain) return kRankPassiveDrain;
  if (method == kDepthPassiveNone) return kRankPassiveNone;
  return 0;
}

void add_passive_scan(BufferDepth& depth, const DrainScan& scan, double t) {
  if (!scan.ok || !scan.resolvable) return;
  ++depth.n_scans;
  depth.n_episodes += scan.drains;
  depth.worst_excursion_ms = std::max(depth.worst_excursion_ms, scan.worst_excursion_ms);
  depth.t = t;
  if (scan.depth_bytes > depth.bytes) {
    depth.bytes = scan.depth_bytes;
    depth.ms_at_line = scan.depth_ms;
    depth.ref_bps = scan.ref_Bps;
    depth.band = {scan.band_lo, scan.band_hi};
  }
  if (scan.drains == 0) {
    if (depth.method.empty()) {
      depth.method = kDepthPassiveNone;
      if (depth.ref_bps <= 0) depth.ref_bps = scan.ref_Bps;
    }
    return;
  }
  if (buffer_depth_source_rank(depth.method) <= kRankPassiveDrain) depth.method = kDepthPassiveDrain;
}

void merge(BufferDepth& depth, const BufferDepth& other) {
  if (other.method.empty()) return;
  if (depth.method.empty()) {
    depth = other;
    return;
  }
  if (other.bytes > depth.bytes) {
    depth.bytes = other.bytes;
    depth.ms_at_line = other.ms_at_line;
    depth.ref_bps = other.ref_bps;
    depth.band = other.band;
  } else if (depth.ref_bps <= 0 && other.ref_bps > 0) {
    depth.ref_bps = other.ref_bps;
  }
  depth.worst_excursion_ms = std::max(depth.worst_excursion_ms, other.worst_excursion_ms);
  depth.n_episodes = std::max(depth.n_episodes, other.n_episodes);
  depth.n_scans = std::max(depth.n_scans, other.n_scans);
  depth.t = std::max(depth.t, other.t);
  if (buffer_depth_source_rank(other.method) > buffer_depth_source_rank(depth.method)) depth.method = other.method;
}

std::string buffer_depth_text(const BufferDepth& depth) {
  if (depth.method.empty()) return {};
  const double ref_mbit = depth.ref_bps * kBitsPerByte / kBitsPerMbit;
  if (depth.method == kDepthPassiveNone)
    return format_text("buffer_depth: none observed (%s, %d scan(s), ref %.1f Mbit/s, worst excursion %.0f ms)",
                       depth.method.c_str(), depth.n_scans, ref_mbit, depth.worst_excursion_ms);
  return format_text(
      "buffer_depth: >=%.1f KB = %.0f ms at line (%s, band %.1f-%.1f KB, ref %.1f Mbit/s, %d drain(s)/%d scan(s), "
      "worst excursion %.0f ms)",
      depth.bytes / kBytesPerKiB, depth.ms_at_line, depth.method.c_str(), depth.band.lo / kBytesPerKiB,
      depth.band.hi / kBytesPerKiB, ref_mbit, depth.n_episodes, depth.n_scans, depth.worst_excursion_ms);
}

bool buffer_depth_due(bool has_ranked_depth, double age_s, bool scan_ok, bool scan_poll_limited) {
  if (!scan_ok || !scan_poll_limited) return false;
  if (!has_ranked_depth) return true;
  return age_s > kRescanAgeS;
}

}  // namespace lineest
