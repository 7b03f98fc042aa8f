// The paced counter capture on a real interface: paced_counter_poll_with
// (analysis/paced_poll.h) bound to the kernel's link counters, the monotonic
// clock and a pacing timer.
#pragma once

#include <cstdint>
#include <functional>

#include "lineest/analysis/paced_poll.h"

namespace lineest {

// The capture on the measured interface of the calling thread's namespace.
// cancelled defaults to the process-wide cancel flag when given empty; stop
// (may be empty) ends the capture early.
PacedPoll paced_counter_poll(std::uint32_t if_index, double duration_s, double period_us,
                             const std::function<bool()>& cancelled = {}, const PollStop& stop = {});

}  // namespace lineest
