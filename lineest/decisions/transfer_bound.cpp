#include "lineest/decisions/transfer_bound.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

// Bins long enough to hold a few full frames on a 1 Mbit/s uplink (12 kB/100
// ms), short enough that a 3 s upload has thirty of them.
constexpr std::uint64_t kBinUs = 100'000;
constexpr double kUsPerS = 1e6;
// A bin within a quarter of the busy median sent at the transfer's rate; one
// further under it was its ramp, its tail or a pause's edge, which would read
// what it sent while sending low.
constexpr double kBusyShare = 0.75;

}  // namespace

std::optional<double> busy_rate(const PollSeries& series, double active_Bps) {
  if (series.size() < 2) return std::nullopt;
  // The bins that hold bytes, in time order (an empty bin is never busy): as
  // many as the polls at most, however far apart their times lie. A poll
  // before the one it follows (a stepped clock, a damaged record) has no place
  // in time and is left out; its bytes with it.
  struct Bin {
    std::uint64_t index = 0;
    double bytes = 0;
  };
  const std::int64_t t0 = series.t_us.front();
  const auto since_t0 = [t0](std::int64_t t) {  // t >= t0: the difference fits unsigned
    return static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(t0);
  };
  std::vector<Bin> bins;
  std::int64_t reach = t0;
  for (std::size_t i = 1; i < series.size() && i < series.octets.size(); ++i) {
    const std::int64_t t = series.t_us[i];
    if (t < reach) continue;
    reach = t;
    const std::uint64_t index = since_t0(t) / kBinUs;
    if (bins.empty() || bins.back().index != index) bins.push_back({index, 0.0});
    bins.back().bytes += static_cast<double>(series.octets[i]);
  }
  // The last bin is as long as the series reached into it.
  const std::uint64_t last_index = since_t0(reach) / kBinUs;
  const double last_s = static_cast<double>(since_t0(reach) % kBinUs) / kUsPerS;
  const auto seconds_of = [&](const Bin& b) {
    return b.index == last_index ? last_s : static_cast<double>(kBinUs) / kUsPerS;
  };
  // A trigger below nothing (or none) counts no empty stretch as busy.
  const double active = active_Bps > 0 ? active_Bps : 0.0;
  std::vector<double> busy;
  for (const Bin& b : bins) {
    const double s = seconds_of(b);
    if (s > 0 && b.bytes / s > active) busy.push_back(b.bytes / s);
  }
  if (busy.empty()) return std::nullopt;
  const double bar = std::max(active, kBusyShare * median(busy));
  double bytes = 0, seconds = 0;
  for (const Bin& b : bins) {
    const double s = seconds_of(b);
    if (!(s > 0) || b.bytes / s < bar) continue;
    bytes += b.bytes;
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
