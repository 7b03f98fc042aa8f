#include "lineest/estimator/epoch_foreign.h"

#include <algorithm>
#include <optional>

namespace lineest {
namespace {
// Over the same span the router's count differs from ours only by frame
// overhead and the moment it took its count: a quarter more than the client's
// own bytes is other devices.
constexpr double kForeignShare = 1.25;
constexpr std::int64_t kUsPerMs = 1000;

// The client's bytes from the capture's start to t_us (Unix), linear between
// polls; nullopt outside the polls.
std::optional<double> own_bytes_at(const OwnPolls& own, std::int64_t t_us) {
  const PollSeries& s = *own.series;
  std::int64_t prev_t = own.start_us + own.offset_us;
  double total = 0;
  if (t_us < prev_t) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::int64_t t = s.t_us[i] + own.offset_us;
    const auto bytes = static_cast<double>(s.octets[i]);
    if (t_us <= t) {
      const double f = t > prev_t ? static_cast<double>(t_us - prev_t) / static_cast<double>(t - prev_t) : 1.0;
      return total + f * bytes;
    }
    total += bytes;
    prev_t = t;
  }
  return std::nullopt;
}

}  // namespace

OwnPolls own_polls_on_unix_clock(const PollSeries& series, const PacedPoll& poll, std::int64_t start_ms) {
  OwnPolls own;
  own.series = &series;
  std::int64_t first = 0;
  bool any = false;
  for (const PollSeries* s : {&poll.rx, &poll.tx}) {
    if (s->size() == 0) continue;
    first = any ? std::min(first, s->t_us.front()) : s->t_us.front();
    any = true;
  }
  own.start_us = first - static_cast<std::int64_t>(poll.period_us);
  own.offset_us = start_ms * kUsPerMs - own.start_us;
  return own;
}

bool wan_meter_saw_foreign(const std::vector<WanRead>& reads, const OwnPolls& own, int direction) {
  if (!own.series || own.series->size() == 0) return false;
  // The router takes its count between a read's request and its answer: our
  // bytes from the first read's request to the last one's answer cover it.
  std::optional<WanRead> first;
  std::optional<WanRead> last;
  for (const WanRead& r : reads) {
    const std::int64_t done = std::max(r.done_ms, r.t_ms);
    if (!own_bytes_at(own, r.t_ms * kUsPerMs) || !own_bytes_at(own, done * kUsPerMs)) continue;
    if (!first) first = r;
    last = r;
  }
  if (!first || !last || last->t_ms <= first->t_ms) return false;
  const double own_bytes = *own_bytes_at(own, std::max(last->done_ms, last->t_ms) * kUsPerMs) -
                           *own_bytes_at(own, first->t_ms * kUsPerMs);
  if (!(own_bytes > 0)) return false;
  const std::uint64_t counted = direction == 1 ? last->total_tx - first->total_tx : last->total_rx - first->total_rx;
  return static_cast<double>(counted) > kForeignShare * own_bytes;
}

bool epoch_wan_meter_saw_foreign(WanMeterView* meter, const PacedPoll& poll, std::int64_t start_ms, int direction) {
  const PollSeries& series = direction == 1 ? poll.tx : poll.rx;
  if (!meter || start_ms <= 0 || series.size() == 0) return false;
  const OwnPolls own = own_polls_on_unix_clock(series, poll, start_ms);
  const std::int64_t from_ms = (own.start_us + own.offset_us) / kUsPerMs;
  const std::int64_t to_ms = (series.t_us.back() + own.offset_us) / kUsPerMs;
  return wan_meter_saw_foreign(meter->reads_within(from_ms, to_ms), own, direction);
}

}  // namespace lineest
