#include "lineest/analysis/ack_clock_span.h"

#include "lineest/analysis/paced_poll.h"

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

constexpr std::int64_t kSegmentGapUs = 100000;  // the candidates' segment break
constexpr std::size_t kMinWindows = 50;
constexpr double kMinRate = 1000;
constexpr double kMaxRate = 2e9;
// Half a second holds a few hundred ACKs at 10 Mbit/s: a window's rate is then
// the bytes it acked, with the odd duplicate ACK of a loss averaged in (over
// 50 ms windows the ACKs of loss recovery thin every other window's share).
constexpr std::int64_t kMinSpanUs = 500000;
constexpr double kMinUnitsPerWindow = 16;
// The window rates that make a mode's reading: within 5 % of its centroid.
const double kModeHalfWidthDecades = std::log10(1.05);
// Upload data rides in frames of at least this size; no frame is smaller than an ARP.
constexpr std::int64_t kMinDataFrame_bytes = 800;
constexpr std::int64_t kMinFrame_bytes = 42;

}  // namespace

namespace {

// log10 of the rates of the windows of at least span_us.
std::vector<double> span_log_rates(const AckSeries& series, std::int64_t span_us) {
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
  return logs;
}

}  // namespace

std::vector<RateMode> ack_clock_span_modes(const AckSeries& series, std::int64_t span_us) {
  const std::vector<double> logs = span_log_rates(series, span_us);
  if (logs.size() < kMinWindows) return {};
  return find_rate_modes(logs);
}

namespace {

// The strongest mode of the window rates within a factor 1 + tolerance of
// near_Bps (the strongest of all when near_Bps is 0). Modes come strongest
// first: the first one near is the strongest near. Its rate is a centroid of
// histogram bins (a step of 4.7 %): the reading is the median of the window
// rates around it.
std::optional<double> mode_reading(std::vector<double> logs, double near_Bps, double tolerance) {
  if (logs.size() < kMinWindows) return std::nullopt;
  const double limit = std::log(1.0 + tolerance);
  for (const RateMode& m : find_rate_modes(logs)) {
    if (m.rate <= 0 || (near_Bps > 0 && std::fabs(std::log(m.rate / near_Bps)) > limit)) continue;
    const double centre = std::log10(m.rate);
    std::vector<double> near;
    for (const double l : logs)
      if (std::fabs(l - centre) <= kModeHalfWidthDecades) near.push_back(l);
    if (near.empty()) return m.rate;
    std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2), near.end());
    return std::pow(10.0, near[near.size() / 2]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> ack_clock_sustained_rate(const AckSeries& series, double pick_Bps, double tolerance) {
  if (pick_Bps <= 0 || series.bytes_per_unit <= 0) return std::nullopt;
  const double units_span_us = kMinUnitsPerWindow * series.bytes_per_unit / pick_Bps * 1e6;
  const auto span = std::max(kMinSpanUs, static_cast<std::int64_t>(std::ceil(units_span_us)));
  return mode_reading(span_log_rates(series, span), pick_Bps, tolerance);
}

std::optional<double> sent_sustained_rate(const PollSeries& tx) {
  const std::size_t n = std::min(tx.t_us.size(), tx.octets.size());
  AckSeries bytes;
  bytes.times.assign(tx.t_us.begin(), tx.t_us.begin() + static_cast<std::ptrdiff_t>(n));
  bytes.values.assign(tx.octets.begin(), tx.octets.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n && i < tx.pkts.size(); ++i)
    if (!poll_sends_upload_data(tx.pkts[i], tx.octets[i])) bytes.values[i] = 0;
  if (!std::is_sorted(bytes.times.begin(), bytes.times.end())) return std::nullopt;
  bytes.bytes_per_unit = 1;
  bytes.units_per_ack = 1;
  bytes.valid = true;
  return mode_reading(span_log_rates(bytes, kMinSpanUs), 0, 0);
}

bool poll_sends_upload_data(std::int64_t packets, std::int64_t octets) {
  if (packets <= 0) return octets >= kMinDataFrame_bytes;  // no packet count: judged by its bytes
  return octets - (packets - 1) * kMinFrame_bytes >= kMinDataFrame_bytes;
}

double non_data_send_rate(const PollSeries& tx) {
  const std::size_t n = std::min({tx.t_us.size(), tx.octets.size(), tx.pkts.size()});
  if (n < 2 || tx.t_us[n - 1] <= tx.t_us[0]) return 0.0;
  double bytes = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (!poll_sends_upload_data(tx.pkts[i], tx.octets[i])) bytes += static_cast<double>(tx.octets[i]);
  return bytes * 1e6 / static_cast<double>(tx.t_us[n - 1] - tx.t_us[0]);
}

double ack_segments_per_ack(const AckSeries& series, double mtu) {
  if (!series.valid || !(mtu > 0) || !(series.bytes_per_unit > 0) || !(series.units_per_ack > 0)) return 0.0;
  return series.bytes_per_unit * series.units_per_ack / mtu;
}

}  // namespace lineest
