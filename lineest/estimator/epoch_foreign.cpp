#include "lineest/estimator/epoch_foreign.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "lineest/base/units.h"

namespace lineest {
namespace {
// Over the same span the router's count differs from ours only by frame
// overhead (a PPPoE or VLAN header: under 1 % of a full frame) and the moment
// it took its count, which the span's bounds already cover (see below). Beyond
// that it is other devices, and the client's reading of the line is low by
// their share: a housemate's download's acknowledgements (3-4 % of an upload
// beside it) leave an upload 3-4 % low, which is no measurement. Over a span
// of 2 s or more the router's count of the client's own bytes alone came
// within 2 % (lab lines, clean epochs: 98-102 %), so more than 3 % is others;
// over a shorter span the moment of the count weighs more (up to 4 % alone),
// and more than 7 % is.
// On slow uplinks a few kB/s more than ours came in clean epochs too (0.5
// Mbit/s: 102-104 %): bytes that small are no device sharing the line.
constexpr double kForeignShare = 1.03;
constexpr double kShortSpanForeignShare = 1.07;
constexpr double kLongSpan_s = 2.0;
constexpr double kChatter_Bps = 3000;
// The router counts an upload as it leaves its queue: bytes the client sent
// before the span and the router after it start the span counted, and the
// bytes still queued at its end are not. A span that ends after the client's
// transfer did (its queue drained) counts up to a queue of the client's bytes
// more (100 ms of a 2 s span: 5 %). So the span ends at a read taken while the
// client's transfer still ran: its rate over the half second before the read at
// least half its mean over the span.
constexpr std::int64_t kTailMs = 500;
constexpr double kTailBusyShare = 0.5;

// The client's bytes from the capture's start to t_us (Unix), linear between
// polls; nullopt before the start or after the last poll.
std::optional<double> own_bytes_at(const OwnPolls& own, std::int64_t t_us) {
  const PollSeries& s = *own.series;
  const std::int64_t from = own.start_us + own.offset_us;
  if (t_us < from || s.size() == 0 || t_us > s.t_us.back() + own.offset_us) return std::nullopt;
  std::int64_t prev_t = from;
  double total = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::int64_t t = s.t_us[i] + own.offset_us;
    if (t <= from) continue;  // the pre-roll, before the capture
    const auto bytes = static_cast<double>(s.octets[i]);
    if (t_us <= t) return total + bytes * static_cast<double>(t_us - prev_t) / static_cast<double>(t - prev_t);
    total += bytes;
    prev_t = t;
  }
  return total;
}

}  // namespace

OwnPolls own_polls_on_unix_clock(const PollSeries& series, std::int64_t start_ms, std::int64_t start_us) {
  return OwnPolls{&series, start_us, start_ms * kUsPerMsInt - start_us};
}

std::int64_t capture_start_of(const PacedPoll& poll, std::int64_t kept_us, std::int64_t preroll) {
  if (kept_us > 0) return kept_us;
  const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(0, preroll));
  std::optional<std::int64_t> first;
  for (const PollSeries* s : {&poll.rx, &poll.tx}) {
    if (s->size() <= skip) continue;
    first = first ? std::min(*first, s->t_us[skip]) : s->t_us[skip];
  }
  return first ? *first - static_cast<std::int64_t>(poll.period_us) : 0;
}

bool wan_meter_saw_foreign(const std::vector<WanRead>& reads, const OwnPolls& own, int direction) {
  return wan_meter_check(reads, own, direction).foreign;
}

WanForeignCheck wan_meter_check(const std::vector<WanRead>& reads, const OwnPolls& own, int direction) {
  WanForeignCheck out;
  if (!own.series || own.series->size() == 0) return out;
  // The router takes its count between a read's request and its answer: our
  // bytes from the first read's request to the last one's answer cover it.
  std::vector<WanRead> inside;
  for (const WanRead& r : reads) {
    const std::int64_t done = std::max(r.done_ms, r.t_ms);
    if (own_bytes_at(own, r.t_ms * kUsPerMsInt) && own_bytes_at(own, done * kUsPerMsInt)) inside.push_back(r);
  }
  if (inside.size() < 2) return out;
  const WanRead& first = inside.front();
  const double own_at_first = *own_bytes_at(own, first.t_ms * kUsPerMsInt);
  std::optional<WanRead> last;
  double own_bytes = 0;
  for (auto it = inside.rbegin(); it != inside.rend() - 1; ++it) {
    const std::int64_t end_ms = std::max(it->done_ms, it->t_ms);
    if (it->t_ms <= first.t_ms) break;
    const double span_bytes = *own_bytes_at(own, end_ms * kUsPerMsInt) - own_at_first;
    const auto tail_from = own_bytes_at(own, (it->t_ms - kTailMs) * kUsPerMsInt);
    if (!tail_from || !(span_bytes > 0)) continue;
    const double tail_Bps = (*own_bytes_at(own, it->t_ms * kUsPerMsInt) - *tail_from) * kMsPerS / kTailMs;
    const double span_Bps = span_bytes * kMsPerS / static_cast<double>(end_ms - first.t_ms);
    if (tail_Bps < kTailBusyShare * span_Bps) continue;
    last = *it;
    own_bytes = span_bytes;
    break;
  }
  if (!last) return out;
  const std::uint64_t counted = direction == 1 ? last->total_tx - first.total_tx : last->total_rx - first.total_rx;
  out.judged = true;
  out.ratio = static_cast<double>(counted) / own_bytes;
  out.span_s = static_cast<double>(std::max(last->done_ms, last->t_ms) - first.t_ms) / kMsPerS;
  out.counted_Bps = out.span_s > 0 ? static_cast<double>(counted) / out.span_s : 0.0;
  const double share = out.span_s >= kLongSpan_s ? kForeignShare : kShortSpanForeignShare;
  const double extra = static_cast<double>(counted) - own_bytes;
  out.foreign = extra > std::max((share - 1.0) * own_bytes, kChatter_Bps * out.span_s);
  return out;
}

std::string wan_check_text(const WanForeignCheck& check, int direction) {
  if (!check.judged) return {};
  char buf[192];
  std::snprintf(buf, sizeof buf, "gateway WAN meter: the router counted %.0f %% of this epoch's own %s bytes over %.1f s%s",
                check.ratio * 100.0, direction == 1 ? "tx" : "rx", check.span_s,
                check.foreign ? " \xE2\x80\x94 other devices used the line" : "");
  return buf;
}

WanForeignCheck epoch_wan_meter_check(WanMeterView* meter, const PollSeries& series, std::int64_t start_ms,
                                      std::int64_t start_us, int direction) {
  if (!meter || start_ms <= 0 || series.size() == 0) return {};
  const OwnPolls own = own_polls_on_unix_clock(series, start_ms, start_us);
  const std::int64_t to_ms = (series.t_us.back() + own.offset_us) / kUsPerMsInt;
  return wan_meter_check(meter->reads_within(start_ms, to_ms), own, direction);
}

}  // namespace lineest
