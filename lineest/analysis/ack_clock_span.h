// The ACK clock's sustained rate: the tx ranker's candidates are modes of
// ACK-clock rates over 1, 2 and 4 poll samples, and a window of a few polls
// holds a whole number of ACKs over a whole number of poll periods, so every
// candidate sits on a lattice  n x (bytes per ACK) / (m x poll period).  At
// 10 Mbit/s with 1 ms polls and an ACK every 2.4 ms the lattice points near
// the line are 9.4 and 10.4 Mbit/s: the picked candidate names the line's
// mode, but its rate can be off by half a lattice step.
// Windows long enough to hold many ACKs (at least 500 ms, and at least 16 ACK
// units at the rate asked about) have no such lattice; the strongest mode of
// their rates within the tolerance of a pick is the pick's sustained rate.
//   window rate = (ACK measure after u up to v) x bytes per unit / (t[v] - t[u])
//   with v the first sample at least the span after u; no window spans a gap
//   of more than 100 ms (as the candidates' windows)
// Pure; estimator thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lineest/analysis/rate_modes.h"
#include "lineest/analysis/tx_ranker_features.h"

namespace lineest {

// Modes (bytes/s, mass) of the series' rates over windows of at least span_us;
// empty with fewer than 50 windows or an invalid series.
[[nodiscard]] std::vector<RateMode> ack_clock_span_modes(const AckSeries& series, std::int64_t span_us);

// The sustained rate of a picked candidate: the strongest span mode within a
// factor 1 + tolerance of the pick (windows of at least 500 ms and 16 ACK
// units at the pick's rate); none when no mode lies that near.
[[nodiscard]] std::optional<double> ack_clock_sustained_rate(const AckSeries& series, double pick_Bps,
                                                             double tolerance);

}  // namespace lineest
