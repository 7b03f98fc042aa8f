// Queries over the estimator's ring of counter samples (oldest first): the bytes
// of the last 30 ms and whether they make the line busy, the series of one counter
// around its first change, and the silence before that first change. They read
// the ring only; the estimator thread owns and fills it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace lineest {

struct PollSample {
  std::int64_t t_us = 0;
  std::int64_t rx_octets = 0;  // deltas since the previous sample (may be 0)
  std::int64_t rx_pkts = 0;
  std::int64_t tx_octets = 0;
  std::int64_t tx_pkts = 0;
};

// Fields addressed by number: 0 t_us, 1 rx_octets, 2 rx_pkts, 3 tx_octets, other tx_pkts.
std::int64_t sample_field(const PollSample& s, int field);

using SampleRing = std::deque<PollSample>;

struct RecentByteSums {
  bool busy = false;
  bool tx_dominant = false;
  std::int64_t rx_bytes = 0;
  std::int64_t tx_bytes = 0;
};

struct SampleSeries {
  std::vector<std::int64_t> t_us;
  std::vector<std::int64_t> value;
  std::vector<std::int64_t> aux;
};

RecentByteSums recent_byte_sums(const SampleRing& ring, std::int64_t now_us, double threshold_Bps);
SampleSeries extract_sample_series(const SampleRing& ring, std::int64_t now_us, std::int64_t window_us,
                                   int check_field, int aux_field);
std::optional<double> first_tick_gap(const SampleRing& ring, std::int64_t now_us, std::int64_t window_us,
                                     int field);

}  // namespace lineest
