// The fine sample ring of the main loop's fast onset sampling: counter readings
// taken at a paced rate become samples of the deltas since the previous reading.
//   interval = 1e6 / poll_hz us (1000 us without a rate)
//   capacity = ceil(poll_hz x 90 ms x 1.5), within 1024 .. 32768 (only grows)
//   largest accepted gap = max(20 ms, 6 x interval): a longer gap adds no sample
//                          and only rebases the next delta
//   a delta above 2.5e10 B/s over its gap is a counter glitch: dropped
// The ring keeps the newest samples; the onset readings (recent_byte_sums,
// first_tick_gap, extract_sample_series) read it. Pure: the caller reads the
// counters and the clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/sample_ring.h"

namespace lineest {

struct FineReading {
  std::int64_t t_us = 0;
  std::uint32_t rx_octets = 0;
  std::uint32_t rx_pkts = 0;
  std::uint32_t tx_octets = 0;
  std::uint32_t tx_pkts = 0;
};

enum class FineAdd {
  first,     // no previous reading: this one is the base
  appended,  // one sample added
  glitch,    // the delta was beyond any adapter: dropped
  gap,       // too long since the previous reading: rebased, no sample
};

class FineRing {
 public:
  static constexpr std::size_t kMinCapacity = 1024;
  static constexpr std::size_t kMaxCapacity = 32768;

  [[nodiscard]] static std::int64_t interval_us(double poll_hz);
  [[nodiscard]] static std::size_t capacity_for(double poll_hz);
  [[nodiscard]] static std::int64_t max_gap_us(std::int64_t interval_us);

  // Raises the capacity to what poll_hz needs (never lowers it).
  void reserve_for(double poll_hz);
  FineAdd add(const FineReading& r, std::int64_t max_gap_us);
  // The history reset: no samples, not live.
  void clear();
  // A new line: the next reading starts a new base.
  void forget_previous() { have_prev_ = false; }

  const SampleRing& samples() const { return ring_; }
  std::size_t capacity() const { return capacity_; }
  bool live = false;

 private:
  SampleRing ring_;
  std::size_t capacity_ = kMinCapacity;
  FineReading prev_;
  bool have_prev_ = false;
};

// The ring's pre-roll in front of a capture: the rx (rx octets, rx packets) and
// tx (tx octets, tx packets) series of the window before t_us, put ahead of the
// capture's own polls. Returns the number of rx entries put in front.
std::int64_t prepend_fine_preroll(PacedPoll& poll, const SampleRing& ring, std::int64_t t_us,
                                  std::int64_t window_us);

}  // namespace lineest
