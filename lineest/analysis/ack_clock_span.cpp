#include "lineest/analysis/ack_clock_span.h"

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

constexpr std::int64_t kSegmentGapUs = 100000;  // the candidates' segment break
constexpr std::size_t kMinWindows = 50;
constexpr double kMinRate = 1000;
constexpr double kMaxRate = 2e9;
constexpr std::int64_t kMinSpanUs = 50000;
constexpr double kMinUnitsPerWindow = 16;

}  // namespace

std::vector<RateMode> ack_clock_span_modes(const AckSeries& series, std::int64_t span_us) {
  const std::size_t n = std::min(series.times.size(), series.values.size());
  if (!series.valid || n < 2 || span_us <= 0 || series.bytes_per_unit <= 0) return {};
  std::vector<double> cum(n + 1, 0.0);
  std::vector<std::size_t> segment(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    cum[i + 1] = cum[i] + static_cast<double>(series.values[i]);
    if (i > 0) segment[i] = segment[i - 1] + (series.times[i] - series.times[i - 1] > kSegmentGapUs ? 1 : 0);
  }
  std::vector<double> logs;
  std::size_t v = 1;
  for (std::size_t u = 0; u + 1 < n; ++u) {
    v = std::max(v, u + 1);
    while (v < n && series.times[v] - series.times[u] < span_us) ++v;
    if (v >= n) break;
    if (segment[u] != segment[v]) continue;
    const double dt = static_cast<double>(series.times[v] - series.times[u]);
    const double rate = (cum[v + 1] - cum[u + 1]) * series.bytes_per_unit * 1e6 / dt;
    if (rate >= kMinRate && rate <= kMaxRate) logs.push_back(std::log10(rate));
  }
  if (logs.size() < kMinWindows) return {};
  return find_rate_modes(logs);
}

std::optional<double> ack_clock_sustained_rate(const AckSeries& series, double pick_Bps, double tolerance) {
  if (pick_Bps <= 0 || series.bytes_per_unit <= 0) return std::nullopt;
  const double units_span_us = kMinUnitsPerWindow * series.bytes_per_unit / pick_Bps * 1e6;
  const auto span = std::max(kMinSpanUs, static_cast<std::int64_t>(std::ceil(units_span_us)));
  const double limit = std::log(1.0 + tolerance);
  // Modes come strongest first: the first one near the pick is the strongest near it.
  for (const RateMode& m : ack_clock_span_modes(series, span)) {
    if (m.rate > 0 && std::fabs(std::log(m.rate / pick_Bps)) <= limit) return m.rate;
  }
  return std::nullopt;
}

}  // namespace lineest
