/*
 * Answers questions about the latest traffic from a ring of polled counter deltas, read as running
 * from oldest to newest. One reader sums recent bytes into a busy verdict, one copies out the
 * stretch around the first change, and one measures the idle time before that change. None of them
 * alters the ring.
 */
#include "lineest/analysis/sample_ring.h"

#include <algorithm>

#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr std::int64_t kRecentWindowUs = 30'000;               // "recent" = the last 30 ms
constexpr std::int64_t kMaxSampleOctets = 750'000'000;         // larger single deltas are counter glitches
constexpr std::size_t kContextSamples = 2;                     // samples kept before the first change

}  // namespace

// Any code outside 0 to 3 reads tx_pkts.
std::int64_t sample_field(const PollSample& s, int field) {
  switch (field) {
    case 0: return s.t_us;
    case 1: return s.rx_octets;
    case 2: return s.rx_pkts;
    case 3: return s.tx_octets;
    default: return s.tx_pkts;
  }
}

RecentByteSums recent_byte_sums(const SampleRing& ring, std::int64_t now_us, double threshold_Bps) {
  RecentByteSums out;
  // Walks back from the newest sample and stops at the first one too old, which relies on
  // ascending times.
  for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
    if (it->t_us < now_us - kRecentWindowUs) break;
    if (it->rx_octets > 0 && it->rx_octets <= kMaxSampleOctets) out.rx_bytes += it->rx_octets;
    if (it->tx_octets >= 1 && it->tx_octets <= kMaxSampleOctets) out.tx_bytes += it->tx_octets;
  }
  const double rate = static_cast<double>(std::max(out.rx_bytes, out.tx_bytes)) * kUsPerS /
                      static_cast<double>(kRecentWindowUs);
  // 30,000 bytes in the 30 ms make 1,000,000 bytes/s; a rate equal to the threshold is not busy.
  out.busy = rate > threshold_Bps;
  if (out.busy) out.tx_dominant = out.tx_bytes > out.rx_bytes;
  return out;
}

SampleSeries extract_sample_series(const SampleRing& ring, std::int64_t now_us, std::int64_t window_us,
                                   int check_field, int aux_field) {
  std::vector<const PollSample*> in_window;
  for (const auto& s : ring) {
    if (s.t_us >= now_us - window_us) in_window.push_back(&s);
  }
  std::size_t first = in_window.size();
  for (std::size_t i = 0; i < in_window.size(); ++i) {
    if (sample_field(*in_window[i], check_field) > 0) {
      first = i;
      break;
    }
  }
  SampleSeries out;
  if (first == in_window.size()) return out;
  // A first change at index 5 starts the copy at 3. Context comes only from inside the window, so
  // an early change gets fewer than two samples.
  const std::size_t start = first >= kContextSamples ? first - kContextSamples : 0;
  for (std::size_t i = start; i < in_window.size(); ++i) {
    out.t_us.push_back(in_window[i]->t_us);
    out.value.push_back(sample_field(*in_window[i], check_field));
    out.aux.push_back(sample_field(*in_window[i], aux_field));
  }
  return out;
}

std::optional<double> first_tick_gap(const SampleRing& ring, std::int64_t now_us, std::int64_t window_us,
                                     int field) {
  std::size_t i = 0;
  for (; i < ring.size(); ++i) {
    if (ring[i].t_us < now_us - window_us) continue;
    if (sample_field(ring[i], field) <= 0) continue;
    break;
  }
  // No value means no change in the window; 0.0 means a change without an idle sample just before
  // it.
  if (i == ring.size()) return std::nullopt;
  if (i == 0 || sample_field(ring[i - 1], field) > 0) return 0.0;
  // Changes at 10 ms and 50 ms with only zeros between them give 40,000 us.
  std::size_t j = i - 1;
  while (j > 0 && sample_field(ring[j], field) <= 0) --j;
  // Either the nearest earlier change, or (none found) the oldest sample of the ring.
  return static_cast<double>(ring[i].t_us - ring[j].t_us);
}

}  // namespace lineest
