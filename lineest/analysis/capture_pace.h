// How well a capture kept its pace while one transfer ran. Only the middle of
// the transfer counts (from 5 % to 95 % of the series' bytes), so the quiet
// before and after it, where the poll thread may idle, says nothing:
//   late_share = sum of the late polls' spans / span of that middle
// A busy machine holds the capture thread up (late polls tens of ms long); the
// bytes still add up, so rates over hundreds of ms stand, but the timing of
// single polls (the drains the ranker reads) does not.
#pragma once

#include <cstdint>

#include "lineest/analysis/paced_poll.h"

namespace lineest {

struct CapturePace {
  std::int32_t polls = 0;       // polls of the middle
  std::int32_t late_polls = 0;  // of them, late
  double late_share = 0;        // 0..1
  bool untrusted = false;       // late_share >= 5 %
};
[[nodiscard]] CapturePace capture_pace(const PollSeries& series);

}  // namespace lineest
