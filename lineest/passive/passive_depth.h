// The passive buffer depth of a seat: when a saturating download ends, the
// bottleneck queue drains at the line rate, and the drain shows the depth.
// Per epoch: scan the rx counter ticks for drains (a poll-limited capture may
// be re-scanned from a 1.5 s unpaced read), fold the scan into the seat's
// working copy (depth only ever grows), and say once per seat whether passive
// scans can resolve drains here.
// Pure: the unpaced read is the caller's function, texts go to the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lineest/analysis/buffer_depth.h"
#include "lineest/analysis/paced_poll.h"

namespace lineest {

struct PassiveDepthState {
  std::string seat_key;
  std::string line;           // last depth line sent
  bool verdict_said = false;
  bool dirty = false;
  bool drain_seen = false;    // the last scan counted a drain (read by warm flight)
  bool scan_ok = false;
};

struct PassiveDepthInput {
  std::string seat_key;
  const BufferDepth* stored = nullptr;  // the seat record's depth
  const PollSeries* rx = nullptr;
  std::size_t first_own = 0;            // earlier entries are pre-roll
  double poll_period_us = 0;
  double link_rx_Bps = 0;               // 0 unknown
  double now = 0;
  // The 1.5 s unpaced read; empty when probing is off, cancelled or no interface.
  std::function<std::optional<PacedPoll>()> unpaced_read;
};

// depth is the working copy; true when it changed enough to be merged into the
// seat record and saved.
bool measure_passive_depth(PassiveDepthState& state, BufferDepth& depth, const PassiveDepthInput& in,
                           const std::function<void(const std::string&)>& sink);

}  // namespace lineest
