/*
 * Derives a transmit rate estimate from timestamped samples kept in a SeatFacts record, and a
 * ceiling above it. Undated samples are dropped first; then fresh line_est samples are preferred,
 * and ballpark samples serve only when none of those is fresh. The chosen list is replaced by its
 * trimmed form, so a read changes the record.
 */
#include "lineest/store/ballpark_history.h"

#include <algorithm>
#include <vector>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr double kFreshS = 1800.0;
constexpr std::size_t kKept = 30;
// A time below this is no Unix time (a sample from before dates were stored).
constexpr double kFirstUnixTimeS = 1e9;
// k-train samples scatter: more than two must agree before they count.
constexpr std::size_t kMinKTrainSamples = 3;
constexpr double kCeilingFactor = 1.25;

using Samples = std::vector<std::pair<double, double>>;  // (bytes/s, Unix s)

void drop_undated(Samples& s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](const auto& e) { return e.second < kFirstUnixTimeS; }), s.end());
}

Samples fresh(const Samples& s, double now_s) {
  Samples out;
  for (const auto& e : s) {
    if (now_s - e.second <= kFreshS) out.push_back(e);
  }
  // Removes from the front, so the samples kept are the newest only if the list is in time order,
  // as appending leaves it.
  if (out.size() > kKept) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kKept));
  return out;
}

double median_of_values(const Samples& s) {
  std::vector<double> v;
  v.reserve(s.size());
  for (const auto& e : s) v.push_back(e.first);
  return median(std::move(v));
}

}  // namespace

std::optional<double> ballpark_from_history(SeatFacts& line, double now_s) {
  drop_undated(line.line_est);
  drop_undated(line.ballpark);
  // When no estimate is fresh, line_est keeps its stale entries; only the list that gives the
  // value is trimmed.
  if (Samples est = fresh(line.line_est, now_s); !est.empty()) {
    line.line_est = std::move(est);
    return median_of_values(line.line_est);
  }
  if (Samples kt = fresh(line.ballpark, now_s); kt.size() >= kMinKTrainSamples) {
    line.ballpark = std::move(kt);
    return median_of_values(line.ballpark);
  }
  return std::nullopt;
}

void ballpark_history_follows(SeatFacts& line, double rate_Bps, double now_s) {
  line.ballpark.clear();
  line.line_est.clear();
  // A rate of zero or less leaves both lists empty, so the next ballpark and ceiling have no
  // value.
  if (rate_Bps > 0) line.line_est.emplace_back(rate_Bps, now_s);
}

std::optional<double> ballpark_ceiling(SeatFacts& line, double now_s) {
  const auto b = ballpark_from_history(line, now_s);
  if (!b) return std::nullopt;
  // A ballpark of 10000000 bytes/s gives a ceiling of 12500000.
  return *b * kCeilingFactor;
}

}  // namespace lineest
