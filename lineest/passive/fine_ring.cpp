/*
 * Turns cumulative interface readings into a bounded ring of per-interval differences, which can
 * be placed in front of a paced poll as its lead-in. reserve_for sizes the ring from the poll
 * rate, add() compares each reading with the one before it, and prepend_fine_preroll extracts a
 * window of the ring for both directions.
 */
#include "lineest/passive/fine_ring.h"

#include <algorithm>
#include <cmath>

#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr std::int64_t kDefaultInterval_us = 1000;
constexpr double kRingSpan_us = 90000;     // the onset readings look back 90 ms
constexpr double kRingSpanMargin = 1.5;
constexpr std::int64_t kMinMaxGap_us = 20000;
constexpr std::int64_t kMaxGapIntervals = 6;
constexpr double kGlitch_Bps = 2.5e10;     // beyond any adapter
constexpr std::int64_t kMinGapForRate_us = 2;

// The series entries of one direction over the window (the packet field as aux).
PollSeries series_of(const SampleRing& ring, std::int64_t t_us, std::int64_t window_us, int octets, int pkts) {
  const SampleSeries s = extract_sample_series(ring, t_us, window_us, octets, pkts);
  PollSeries out;
  out.t_us = s.t_us;
  out.octets = s.value;
  out.pkts = s.aux;
  out.late.assign(s.t_us.size(), 0);
  return out;
}

void prepend(PollSeries& into, const PollSeries& head) {
  into.t_us.insert(into.t_us.begin(), head.t_us.begin(), head.t_us.end());
  into.octets.insert(into.octets.begin(), head.octets.begin(), head.octets.end());
  into.pkts.insert(into.pkts.begin(), head.pkts.begin(), head.pkts.end());
  // A series may carry no late marks at all (then every entry is on time).
  if (into.late.empty() && !into.t_us.empty()) into.late.assign(into.t_us.size() - head.late.size(), 0);
  // The vectors of a series run in parallel by index, so the marks are extended along with the
  // times, octets and packets.
  into.late.insert(into.late.begin(), head.late.begin(), head.late.end());
}

}  // namespace

std::int64_t FineRing::interval_us(double poll_hz) {
  // Written as a negation so that NaN takes the default as well as zero and negative rates.
  if (!(poll_hz > 0)) return kDefaultInterval_us;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(kUsPerS / poll_hz));
}

std::size_t FineRing::capacity_for(double poll_hz) {
  if (!(poll_hz > 0)) return kMinCapacity;
  // At 1000 Hz, 90 ms with the 1.5 margin needs 135 entries, before the limits below apply.
  const double need = std::ceil(poll_hz * kRingSpan_us * kRingSpanMargin / kUsPerS);
  return static_cast<std::size_t>(
      std::clamp(need, static_cast<double>(kMinCapacity), static_cast<double>(kMaxCapacity)));
}

std::int64_t FineRing::max_gap_us(std::int64_t interval_us) {
  // An interval of 1000 us gives the 20000 us minimum, one of 5000 us gives 30000 us.
  return std::max(kMinMaxGap_us, kMaxGapIntervals * interval_us);
}

// The capacity only grows, so a lower rate later does not shorten the ring.
void FineRing::reserve_for(double poll_hz) { capacity_ = std::max(capacity_, capacity_for(poll_hz)); }

FineAdd FineRing::add(const FineReading& r, std::int64_t max_gap_us) {
  FineAdd out = FineAdd::first;
  if (have_prev_) {
    const std::int64_t gap = r.t_us - prev_.t_us;
    // A difference over a long pause would smear its traffic into one entry, and a negative gap
    // means the time ran backwards; neither is stored.
    if (gap > max_gap_us || gap < 0) {
      out = FineAdd::gap;
    } else {
      PollSample s;
      s.t_us = r.t_us;
      // Cut to 32 bits, the difference survives a counter wrap: from 4294967290 to 10 is 16.
      s.rx_octets = static_cast<std::uint32_t>(r.rx_octets - prev_.rx_octets);
      s.rx_pkts = static_cast<std::uint32_t>(r.rx_pkts - prev_.rx_pkts);
      s.tx_octets = static_cast<std::uint32_t>(r.tx_octets - prev_.tx_octets);
      s.tx_pkts = static_cast<std::uint32_t>(r.tx_pkts - prev_.tx_pkts);
      const double gap_s = static_cast<double>(std::max(gap, kMinGapForRate_us)) / kUsPerS;
      const auto larger = static_cast<double>(std::max(s.rx_octets, s.tx_octets));
      // Over a gap of 1000 us more than 25000000 bytes in either direction is refused. The minimum
      // gap above keeps the division defined for two readings at the same time.
      if (larger / gap_s > kGlitch_Bps) {
        out = FineAdd::glitch;
      } else {
        ring_.push_back(s);
        while (ring_.size() > capacity_) ring_.pop_front();
        out = FineAdd::appended;
      }
    }
  }
  // Every reading becomes the next baseline, also after a gap or glitch, so one bad step does not
  // spoil the following one.
  prev_ = r;
  have_prev_ = true;
  return out;
}

// The previous reading and the capacity stay, so the next reading can still yield a difference if
// its gap is short enough.
void FineRing::clear() {
  ring_.clear();
  live = false;
}

std::int64_t prepend_fine_preroll(PacedPoll& poll, const SampleRing& ring, std::int64_t t_us,
                                  std::int64_t window_us) {
  // Fields 1 and 2 are read as octets and packets of rx, 3 and 4 as those of tx.
  const PollSeries rx = series_of(ring, t_us, window_us, 1, 2);
  const PollSeries tx = series_of(ring, t_us, window_us, 3, 4);
  prepend(poll.rx, rx);
  prepend(poll.tx, tx);
  return static_cast<std::int64_t>(rx.size());
}

}  // namespace lineest
