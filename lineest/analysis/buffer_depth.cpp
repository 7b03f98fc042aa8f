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

DrainScan analyze_passive_drain(const std::vector<CounterTick>& input, double poll_ns, const DrainParams& p) {
  DrainScan s;
  const double x = poll_ns;
  s.poll_ms = x / kNsPerMs;
  if (input.empty() || static_cast<std::int64_t>(input.size()) < p.min_ticks) {
    s.text = kDrainTooFewTicks;
    return s;
  }

  // Step 1: intervals, the batched test and the flush merge.
  std::vector<double> T;
  std::vector<double> B;
  T.reserve(input.size());
  B.reserve(input.size());
  for (const auto& tick : input) {
    T.push_back(static_cast<double>(tick.t_ns));
    B.push_back(static_cast<double>(tick.bytes));
  }
  auto intervals = [&] {
    std::vector<double> d;
    for (std::size_t i = 1; i < T.size(); ++i) d.push_back(T[i] - T[i - 1]);
    return d;
  };
  s.batched = x > 0 && median(intervals()) >= p.batched_factor * x;
  if (s.batched) {
    std::vector<double> kt{T[0]};
    std::vector<double> kb{B[0]};
    for (std::size_t i = 1; i < T.size(); ++i) {
      if (T[i] - kt.back() <= p.merge_factor * x) {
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
  if (static_cast<std::int64_t>(n) < p.min_ticks) {
    s.text = kDrainTooFewAfterMerge;
    return s;
  }
  const std::vector<double> d = intervals();  // d[i - 1] ends at tick i
  const double tick_ns = median(d);
  s.tick_ms = tick_ns / kNsPerMs;
  s.poll_limited = x > 0 && tick_ns <= p.poll_limit_factor * x;
  s.resolvable = !s.poll_limited;

  // Step 2: bins of bin_s and their moving median.
  const double t0 = T[0] / kNsPerS;
  const double tN = T[n - 1] / kNsPerS;
  const auto nb = static_cast<std::size_t>(std::max(1.0, std::floor((tN - t0) / p.bin_s)));
  std::vector<std::size_t> bin_of(n);
  std::vector<double> bin_bytes(nb, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double raw = std::trunc((T[i] / kNsPerS - t0) / p.bin_s);
    const double clamped = std::clamp(raw, 0.0, static_cast<double>(nb - 1));
    bin_of[i] = static_cast<std::size_t>(clamped);
    bin_bytes[bin_of[i]] += B[i];
  }
  std::vector<double> rate(nb, 0.0);
  for (std::size_t j = 0; j < nb; ++j) {
    const double width = j + 1 < nb ? p.bin_s : (tN - t0) - p.bin_s * static_cast<double>(nb - 1);
    rate[j] = width > 0 ? bin_bytes[j] / width : 0.0;
  }
  const auto h = static_cast<std::size_t>(std::max(1.0, std::round(p.smooth_half_s / p.bin_s)));
  std::vector<double> smooth(nb, 0.0);
  for (std::size_t j = 0; j < nb; ++j) {
    const std::size_t lo = j >= h ? j - h : 0;
    const std::size_t hi = std::min(nb - 1, j + h);
    smooth[j] = median(std::vector<double>(rate.begin() + static_cast<std::ptrdiff_t>(lo),
                                           rate.begin() + static_cast<std::ptrdiff_t>(hi) + 1));
  }

  // Step 3: the load threshold and the loaded ticks.
  std::vector<double> positive;
  for (double r : rate)
    if (r > 0) positive.push_back(r);
  double threshold = kUnloadedThreshold;
  if (positive.size() >= kMinPositiveBins) {
    const double P = median(positive);
    const TwoClassSplit split = two_class_split(rate);
    const bool split_usable = split.ok && split.separation >= kMinSplitSeparation && split.ratio >= kMinSplitRatio &&
                              split.low_mean <= kMaxLowMeanOfMedian * P;
    threshold = split_usable ? split.threshold : kFallbackLoadOfMedian * P;
  }
  std::vector<char> loaded(n, 0);
  std::vector<char> bin_loaded(nb, 0);
  for (std::size_t i = 0; i < n; ++i) {
    loaded[i] = rate[bin_of[i]] > threshold ? 1 : 0;
    if (loaded[i]) bin_loaded[bin_of[i]] = 1;
  }
  double loaded_ns = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!loaded[i]) continue;
    loaded_ns += d[i - 1];
    s.loaded_bytes += B[i];
  }
  s.loaded_s = loaded_ns / kNsPerS;
  if (s.loaded_s > 0) s.loaded_Bps = s.loaded_bytes / s.loaded_s;

  // Step 4: the line reference and the refusals.
  std::vector<double> loaded_rates;
  for (std::size_t j = 0; j < nb; ++j)
    if (bin_loaded[j]) loaded_rates.push_back(rate[j]);
  if (loaded_rates.empty()) {
    s.text = kDrainNoLoadedBins;
    return s;
  }
  const double R = percentile(loaded_rates, p.ref_percentile);
  s.ref_Bps = R;
  if (s.loaded_s < p.min_loaded_s) {
    s.text = kDrainNotSustained;
    return s;
  }
  if (R <= 0) {
    s.text = kDrainNoReference;
    return s;
  }
  if (p.coherence_ratio * percentile(loaded_rates, kCoherenceHighPct) > percentile(loaded_rates, kCoherenceLowPct)) {
    s.text = kDrainNotCoherent;
    return s;
  }
  s.ok = true;
  if (s.poll_limited) s.text = kDrainPollLimitedNote;

  // Step 5: the cumulative excess over the reference and its noise.
  std::vector<double> ex(n, 0.0);
  std::vector<double> C(n, 0.0);
  for (std::size_t k = 1; k < n; ++k) {
    if (loaded[k]) ex[k] = B[k] - d[k - 1] / kNsPerS * R;
    C[k] = C[k - 1] + ex[k];
  }
  double sigma = robust_sigma(std::vector<double>(ex.begin() + 1, ex.end()));
  if (!(sigma > 0)) sigma = kNoiseFloorBytes;
  s.sigma_bytes = sigma;

  // Step 6: trailing rates and over ticks; S[i] = bytes of ticks 0..i-1.
  std::vector<double> S(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) S[i + 1] = S[i] + B[i];
  std::vector<char> over(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t q = first_at_or_after(T, T[j] - p.trail_window_s * kNsPerS);
    const double r = (T[j] - T[q]) / kNsPerS;
    const double trail = r > 0 ? (S[j + 1] - S[q + 1]) / r : 0.0;
    over[j] = loaded[j] && trail > p.over_factor * R ? 1 : 0;
  }

  // Step 7: clean windows per span; prefix counts make each window O(1).
  std::vector<int> short_upto(n + 1, 0);  // short intervals ending at ticks 1..i-1
  std::vector<int> over_upto(n + 1, 0);   // over ticks among 0..i-1
  for (std::size_t i = 0; i < n; ++i) {
    const bool is_short = i >= 1 && d[i - 1] < kShortIntervalOfTick * tick_ns;
    short_upto[i + 1] = short_upto[i] + (is_short ? 1 : 0);
    over_upto[i + 1] = over_upto[i] + over[i];
  }
  std::vector<SpanRef> spans;
  for (int Y : kSpanIntervals) {
    std::vector<double> rates;
    std::vector<double> excesses;
    for (std::size_t st = 1; st + static_cast<std::size_t>(Y) + 1 < n; ++st) {
      const std::size_t e = st + static_cast<std::size_t>(Y);
      if (!loaded[st] || !loaded[e]) continue;
      if (d[st - 1] > tick_ns) continue;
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

  // Step 8: episodes, one per maximal run of over ticks.
  const double back_ticks_d = std::ceil(p.trail_window_s / std::max(s.tick_ms / kMsPerS, kMinTickS));
  const auto back_track = static_cast<std::size_t>(back_ticks_d) + kBackTrackExtraTicks;
  auto examine_episode = [&](std::size_t run_a, std::size_t e) -> std::optional<DrainEpisode> {
    DrainEpisode ep;
    // The episode starts where the cumulative excess last stood lowest.
    std::size_t start = run_a >= back_track ? run_a - back_track : 0;
    for (std::size_t k = start + 1; k <= run_a; ++k)
      if (C[k] < C[start]) start = k;
    const std::size_t ticks = e - start;
    if (static_cast<std::int64_t>(ticks) < p.min_episode_ticks) return std::nullopt;
    const double root_ticks = std::sqrt(static_cast<double>(ticks));
    const double excess = C[e] - C[start];
    if (!(excess > 0) || excess < p.sigma_k * sigma * root_ticks) return std::nullopt;
    ep.start = static_cast<std::int32_t>(start);
    ep.end = static_cast<std::int32_t>(e);
    ep.ticks = static_cast<std::int32_t>(ticks);
    ep.excess_bytes = excess;

    // Measures.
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
    for (std::size_t k = start; k <= e; ++k) local.push_back(smooth[bin_of[k]]);
    ep.local_Bps = median(std::move(local));
    ep.rate_vs_local = ep.local_Bps > 0 ? ep.rate_Bps / ep.local_Bps : 0.0;
    ep.rate_vs_ref = ep.rate_Bps / R;
    ep.ms_at_line = excess / R * kMsPerS;
    ep.median_tick_ms = median(std::vector<double>(d.begin() + static_cast<std::ptrdiff_t>(start),
                                                   d.begin() + static_cast<std::ptrdiff_t>(e))) /
                        kNsPerMs;

    // The fill: how far the cumulative excess fell in the look-back before it.
    const std::size_t q = first_at_or_after(T, T[start] - p.fill_lookback_s * kNsPerS);
    const std::size_t f = std::min(start, q);
    const double highest = *std::max_element(C.begin() + static_cast<std::ptrdiff_t>(f),
                                             C.begin() + static_cast<std::ptrdiff_t>(start) + 1);
    ep.fill_bytes = highest - C[start];
    ep.drain_fill_ratio = ep.fill_bytes > 0 ? excess / ep.fill_bytes : kInf;
    ep.z = excess / (sigma * root_ticks);

    // Trend of the instantaneous rate inside the episode.
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t k = start + 1; k <= e; ++k) {
      const double dk = d[k - 1] / kNsPerS;
      if (!(dk > 0)) continue;
      xs.push_back((T[k] - T[start]) / kNsPerS);
      ys.push_back(B[k] / dk);
    }
    if (static_cast<int>(xs.size()) >= kMinRegressionPoints) {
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
    const SpanRef* nearest = nullptr;
    for (const SpanRef& sp : spans) {
      const auto dist = std::llabs(static_cast<long long>(sp.length) - static_cast<long long>(ticks));
      if (nearest == nullptr ||
          dist < std::llabs(static_cast<long long>(nearest->length) - static_cast<long long>(ticks)))
        nearest = &sp;
    }
    if (nearest != nullptr) {
      ep.span_rate_p999 = nearest->rate_pct;
      ep.span_excess_p999 = nearest->excess_pct;
      ep.exceeds_span = ep.rate_Bps > ep.span_rate_p999 && excess > ep.span_excess_p999;
    }

    DrainVerdict v = DrainVerdict::ordinary;
    if (p.ceiling_Bps > 0 && ep.rate_Bps > p.ceiling_Bps)
      v = DrainVerdict::above_ceiling;
    else if (x > 0 && ep.median_tick_ms * kNsPerMs <= p.poll_limit_factor * x)
      v = DrainVerdict::poll_limited;
    else if (!std::isfinite(ep.drain_fill_ratio) || ep.drain_fill_ratio > p.max_drain_fill)
      v = DrainVerdict::unfilled;
    else if (ep.rate_vs_local < p.min_rate_ratio || ep.rate_vs_ref < p.min_rate_ratio)
      v = DrainVerdict::weak;
    else if (ep.exceeds_span)
      v = DrainVerdict::drain;
    ep.verdict = static_cast<std::int32_t>(v);
    return ep;
  };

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
    if (auto ep = examine_episode(run_a, e)) s.episodes.push_back(*ep);
  }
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
