// Series segmentation: the sustained rate after a token bucket ran dry.
//   step = first i with R[i], R[i+1], R[i+2] < 0.75 x burst_pass
//   level = upper median of R[step..] (chunked for a byte-quantized NIC)
// See the header for the model; this file holds the steps and their constants.
#include "lineest/decisions/series_segmentation.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

namespace lineest {
namespace {

// The resampling grid for NICs that deliver finer than a millisecond.
constexpr std::int64_t kGridUs = 1000;
// A per-sample rate spans at most 1.5 grid steps or batch periods: one missed
// bin or batch would halve the rate it reports.
constexpr double kMaxGapFactor = 1.5;
// Timer-batched NICs with at least this period are read batch by batch.
constexpr double kMinBatchPeriodUs = 1000.0;
// First pass: an idle gap of 4 ms ends a segment (four grid steps without data).
constexpr std::int64_t kSegmentGapUs = 4000;
// A segment must carry this many bytes: less cannot outlast a typical bucket.
constexpr double kMinSegmentBytes = 300000.0;
// A rate below 0.75 x the burst-pass rate counts as dropped.
constexpr double kDropFactor = 0.75;
// A sample carries a full quantum at 85 % of it (partial reads come in lower).
constexpr double kFullQuantumFactor = 0.85;
// Three dropped rates in a row mark the step; fewer is noise.
constexpr std::size_t kStepRun = 3;
// At least this many rates from the step on, so the level is a level.
constexpr std::size_t kMinTailRates = 8;
// Chunks of the byte-quantized tail: an eighth of its bytes, at most 16 quanta.
constexpr double kChunkTailShare = 0.125;
constexpr double kChunkMaxQuanta = 16.0;
// Second pass: needs this many samples, cuts at 3 x the median gap, and accepts a
// level up to twice the segment's average rate (more is implausible there).
constexpr std::size_t kSecondPassMinSamples = 8;
constexpr std::int64_t kSecondPassGapFactor = 3;
constexpr double kPlausibleAverageFactor = 2.0;

bool full_quantum(double bytes, const SegmentContext& context) {
  return at_least_times(bytes, context.quantum_b, kFullQuantumFactor);
}

bool dropped(double rate, const SegmentContext& context) {
  return below_times(rate, context.burst_pass_Bps, kDropFactor);
}

}  // namespace

const char* to_string(DeliveryLaw law) {
  switch (law) {
    case DeliveryLaw::byte_quantized:
      return "byte_quantized";
    case DeliveryLaw::timer_batched:
      return "timer_batched";
    case DeliveryLaw::per_packet:
      return "per_packet";
  }
  return "per_packet";
}

std::optional<DeliveryLaw> delivery_law_from_string(const std::string& text) {
  for (DeliveryLaw law : {DeliveryLaw::byte_quantized, DeliveryLaw::timer_batched, DeliveryLaw::per_packet}) {
    if (text == to_string(law)) return law;
  }
  return std::nullopt;
}

TimedBytes resample_to_grid(const std::vector<std::int64_t>& times_us, const std::vector<double>& values,
                            std::int64_t width_us) {
  TimedBytes out;
  const std::size_t n = std::min(times_us.size(), values.size());
  if (n == 0 || width_us <= 0) return out;
  const std::int64_t t0 = times_us[0];
  const auto emit = [&](std::int64_t bin, double sum) {
    if (sum > 0) {
      out.t_us.push_back(t0 + width_us * (bin + 1));
      out.bytes.push_back(sum);
    }
  };
  std::int64_t bin = (times_us[0] - t0) / width_us;
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t b = (times_us[k] - t0) / width_us;
    if (b != bin) {
      emit(bin, sum);
      bin = b;
      sum = 0;
    }
    sum += values[k];
  }
  emit(bin, sum);
  return out;
}

std::vector<double> chunk_rates(const std::vector<double>& bytes, const std::vector<double>& gaps_us,
                                double chunk_bytes) {
  struct Chunk {
    double bytes;
    double gap_us;
  };
  std::vector<Chunk> chunks;
  double byte_sum = 0;
  double gap_sum = 0;
  const std::size_t n = std::min(bytes.size(), gaps_us.size());
  for (std::size_t k = 0; k < n; ++k) {
    byte_sum += bytes[k];
    gap_sum += gaps_us[k];
    if (byte_sum >= chunk_bytes) {
      chunks.push_back({byte_sum, gap_sum});
      byte_sum = 0;
      gap_sum = 0;
    }
  }
  if (byte_sum > 0) {
    if (chunks.empty()) {
      chunks.push_back({byte_sum, gap_sum});
    } else {
      chunks.back().bytes += byte_sum;
      chunks.back().gap_us += gap_sum;
    }
  }
  std::vector<double> rates;
  rates.reserve(chunks.size());
  for (const Chunk& c : chunks) rates.push_back(c.bytes / (c.gap_us / kUsPerS));
  return rates;
}

void segment_stepdown_rate(const TimedBytes& series, const SegmentContext& context, std::size_t start,
                           std::size_t end, bool second_pass, std::vector<double>& candidates) {
  const auto& t = series.t_us;
  const auto& v = series.bytes;
  end = std::min({end, t.size(), v.size()});
  if (start >= end) return;
  double sum = 0;
  for (std::size_t k = start; k < end; ++k) sum += v[k];
  if (sum < kMinSegmentBytes) return;

  // Per-sample rates R; for a byte-quantized NIC also their bytes B and gaps G.
  std::vector<double> rates;
  std::vector<double> rate_bytes;
  std::vector<double> rate_gaps_us;
  const bool quantized = context.law == DeliveryLaw::byte_quantized;
  if (quantized) {
    bool prev_full = full_quantum(v[start], context);
    for (std::size_t k = start + 1; k < end; ++k) {
      const double gap_us = static_cast<double>(t[k] - t[k - 1]);
      const bool full = full_quantum(v[k], context);
      if (full && prev_full && gap_us > 0) {
        rates.push_back(v[k] / (gap_us / kUsPerS));
        rate_bytes.push_back(v[k]);
        rate_gaps_us.push_back(gap_us);
      }
      prev_full = full;
    }
  } else {
    for (std::size_t k = start + 1; k < end; ++k) {
      const double gap_us = static_cast<double>(t[k] - t[k - 1]);
      if (gap_us > 0 && gap_us <= context.max_gap_us) rates.push_back(v[k] / (gap_us / kUsPerS));
    }
  }
  if (rates.size() < kStepRun) return;

  std::size_t step = rates.size();
  for (std::size_t i = 0; i + kStepRun <= rates.size(); ++i) {
    bool run = true;
    for (std::size_t j = i; j < i + kStepRun; ++j) run = run && dropped(rates[j], context);
    if (run) {
      step = i;
      break;
    }
  }
  if (step == rates.size()) return;
  if (rates.size() - step < kMinTailRates) return;

  double level = 0;
  if (quantized) {
    const std::vector<double> tail_bytes(rate_bytes.begin() + static_cast<std::ptrdiff_t>(step), rate_bytes.end());
    const std::vector<double> tail_gaps(rate_gaps_us.begin() + static_cast<std::ptrdiff_t>(step),
                                        rate_gaps_us.end());
    double tail_sum = 0;
    for (double b : tail_bytes) tail_sum += b;
    const double chunk = std::min(kChunkTailShare * tail_sum, kChunkMaxQuanta * context.quantum_b);
    std::vector<double> chunked = chunk_rates(tail_bytes, tail_gaps, chunk);
    level = upper_median(chunked);
  } else {
    std::vector<double> tail(rates.begin() + static_cast<std::ptrdiff_t>(step), rates.end());
    level = upper_median(tail);
  }

  if (!dropped(level, context)) return;
  if (second_pass) {
    const double span_s = static_cast<double>(t[end - 1] - t[start]) / kUsPerS;
    if (!(span_s > 0)) return;
    if (!at_most_times(level, sum / span_s, kPlausibleAverageFactor)) return;
  }
  candidates.push_back(level);
}

std::optional<double> segment_median_rate(const TimedBytes& series, const SegmentContext& context,
                                          std::int64_t min_gap_us, bool second_pass) {
  const std::size_t n = std::min(series.t_us.size(), series.bytes.size());
  std::vector<double> candidates;
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (series.t_us[i] - series.t_us[i - 1] > min_gap_us) {
      segment_stepdown_rate(series, context, start, i, second_pass, candidates);
      start = i;
    }
  }
  segment_stepdown_rate(series, context, start, n, second_pass, candidates);
  if (candidates.empty()) return std::nullopt;
  return upper_median(candidates);
}

std::optional<double> rx_stepdown_segmentation(const std::vector<std::int64_t>& times_us,
                                               const std::vector<double>& values, const std::string& klass,
                                               double quantum_b, double batch_period_us, double burst_pass_Bps) {
  if (!(burst_pass_Bps > 0)) return std::nullopt;
  // Times and values must pair up; a torn series is no series.
  if (times_us.size() != values.size()) return std::nullopt;
  const std::optional<DeliveryLaw> law = delivery_law_from_string(klass);
  if (!law) return std::nullopt;
  if (*law == DeliveryLaw::byte_quantized && !(quantum_b > 0)) return std::nullopt;
  if (*law == DeliveryLaw::timer_batched && !(batch_period_us > 0)) return std::nullopt;

  SegmentContext context;
  context.law = *law;
  context.quantum_b = quantum_b;
  context.burst_pass_Bps = burst_pass_Bps;
  TimedBytes series;
  if (*law == DeliveryLaw::byte_quantized ||
      (*law == DeliveryLaw::timer_batched && batch_period_us >= kMinBatchPeriodUs)) {
    series.t_us = times_us;
    series.bytes = values;
    context.max_gap_us = kMaxGapFactor * batch_period_us;  // unused when byte-quantized
  } else {
    series = resample_to_grid(times_us, values, kGridUs);
    context.max_gap_us = kMaxGapFactor * static_cast<double>(kGridUs);
  }
  const std::size_t n = series.t_us.size();
  if (n == 0) return std::nullopt;

  if (std::optional<double> r = segment_median_rate(series, context, kSegmentGapUs, false)) return r;

  if (n < kSecondPassMinSamples) return std::nullopt;
  std::vector<double> gaps;
  gaps.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) gaps.push_back(static_cast<double>(series.t_us[i] - series.t_us[i - 1]));
  const auto median_gap_us = static_cast<std::int64_t>(upper_median(gaps));
  const std::int64_t cut_us = kSecondPassGapFactor * median_gap_us;
  if (cut_us > kSegmentGapUs) return segment_median_rate(series, context, cut_us, true);
  return std::nullopt;
}

}  // namespace lineest
