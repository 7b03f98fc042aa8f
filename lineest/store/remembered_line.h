// The remembered line: at start-up each direction's committed value of the seat
// comes back at once, unless it is older than the freshness window (then it is
// only reported as stale). The commit itself is the line decisions' (the
// reading gate, tier precedence, caps); this step offers the stored value and
// reports the verdict. A stored line is no reading of a transfer: the row's
// "latest" waits for one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lineest/store/store_records.h"

namespace lineest {

struct RememberedLineOps {
  // The direction's committed value (bytes/s) when one is set.
  std::function<std::optional<double>(int direction)> committed_value;
  // Commits the stored value; returns the verdict name ("committed", "no commit", ...).
  std::function<std::string(int direction, const CommittedRate& stored, int tier)> commit;
  std::function<void()> publish_line_values;
  std::function<void(const std::string&)> log;
};

// rx then tx from the seat's committed values; seat may be null (nothing stored).
void restore_remembered_line(const SeatRecord* seat, double fresh_s, double now_s,
                             const RememberedLineOps& ops);

}  // namespace lineest
