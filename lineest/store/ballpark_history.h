// The line's rolling tx ballpark from its stored samples.
//   ballpark = median of the band-search estimates (line_est) at most 1800 s old,
//              else, with more than 2 fresh k-train samples (ballpark), theirs
//   ceiling  = 1.25 x ballpark (what the path may carry beyond the estimate)
// Reading it also trims the lists: undated samples go, and a list that gave the
// value keeps its fresh samples only (the newest 30). It measures nothing.
#pragma once

#include <optional>

#include "lineest/store/store_records.h"

namespace lineest {

[[nodiscard]] std::optional<double> ballpark_from_history(SeatFacts& line, double now_s);
[[nodiscard]] std::optional<double> ballpark_ceiling(SeatFacts& line, double now_s);
// The line moved to rate_Bps: its samples were read on the line as it was, and
// the history starts again from the new value (its ceiling follows it).
void ballpark_history_follows(SeatFacts& line, double rate_Bps, double now_s);

}  // namespace lineest
