#include "lineest/decisions/transfer_bound.h"

#include <algorithm>
#include <vector>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

// Bins long enough to hold a few full frames on a 1 Mbit/s uplink (12 kB/100
// ms), short enough that a 3 s upload has thirty of them.
constexpr std::int64_t kBinUs = 100'000;
constexpr double kUsPerS = 1e6;
// A bin at half the busy median still sent (a ramp's last bins, a pause's
// edge); one under it was the ramp or the tail, not the transfer at its rate.
constexpr double kBusyShare = 0.5;

}  // namespace

std::optional<double> busy_rate(const PollSeries& series, double active_Bps) {
  if (series.size() < 2) return std::nullopt;
  const std::int64_t t0 = series.t_us.front();
  const auto span = static_cast<std::size_t>((series.t_us.back() - t0) / kBinUs + 1);
  std::vector<double> bins(span, 0.0);
  for (std::size_t i = 1; i < series.size() && i < series.octets.size(); ++i)
    bins[static_cast<std::size_t>((series.t_us[i] - t0) / kBinUs)] += static_cast<double>(series.octets[i]);
  // The last bin is as long as the series reached into it.
  const double last_s = static_cast<double>((series.t_us.back() - t0) % kBinUs) / kUsPerS;
  const auto seconds_of = [&](std::size_t i) {
    return i + 1 == bins.size() ? last_s : static_cast<double>(kBinUs) / kUsPerS;
  };
  std::vector<double> busy;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const double s = seconds_of(i);
    if (s > 0 && bins[i] / s > active_Bps) busy.push_back(bins[i] / s);
  }
  if (busy.empty()) return std::nullopt;
  const double bar = std::max(active_Bps, kBusyShare * median(busy));
  double bytes = 0, seconds = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const double s = seconds_of(i);
    if (!(s > 0) || bins[i] / s < bar) continue;
    bytes += bins[i];
    seconds += s;
  }
  if (!(seconds > 0)) return std::nullopt;
  return bytes / seconds;
}

double TransferBound::bound(double reading_Bps) const {
  std::string why;
  return bound(reading_Bps, why);
}

double TransferBound::bound(double reading_Bps, std::string& why) const {
  why.clear();
  if (!(reading_Bps > 0)) return reading_Bps;
  double v = reading_Bps;
  if (carried_Bps > v) {
    v = carried_Bps;
    why = "what the line carried of the transfer while it held it";
  }
  if (sent_Bps > 0 && v > sent_Bps) {
    v = sent_Bps;
    why = "what the transfer sent while it was sending";
  }
  return v;
}

}  // namespace lineest
