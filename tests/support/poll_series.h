// Hand-made counter poll series for the tests of the rate analyses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lineest/analysis/paced_poll.h"

namespace lineest::testing_support {

// n polls every dt_us from t0, each carrying the same octets and packets, none late.
inline PollSeries steady_polls(std::size_t n, std::int64_t dt_us, std::int64_t octets, std::int64_t pkts,
                               std::int64_t t0 = 0) {
  PollSeries s;
  for (std::size_t i = 0; i < n; ++i) {
    s.t_us.push_back(t0 + static_cast<std::int64_t>(i) * dt_us);
    s.octets.push_back(octets);
    s.pkts.push_back(pkts);
    s.late.push_back(0);
  }
  return s;
}

// b's polls after a's.
inline void append_polls(PollSeries& a, const PollSeries& b) {
  a.t_us.insert(a.t_us.end(), b.t_us.begin(), b.t_us.end());
  a.octets.insert(a.octets.end(), b.octets.begin(), b.octets.end());
  a.pkts.insert(a.pkts.end(), b.pkts.begin(), b.pkts.end());
  a.late.insert(a.late.end(), b.late.begin(), b.late.end());
}

}  // namespace lineest::testing_support
