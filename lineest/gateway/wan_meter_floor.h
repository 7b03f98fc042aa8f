// The line's floor from the gateway WAN meter: what the line itself carried
// while our counters could not say it.
//
// The router's WAN counters count every byte that crossed the line (ours, the
// housemates') and none of the LAN's. Over reads a..b of one epoch:
//   floor = (total_b - total_a) / (done_b - t_a)
// where t is when a read was asked for and done when its answer came: the
// router took its count somewhere in between, so the longest interval the
// bytes can span is done_b - t_a, and the floor never reads fast.
// It is a lower bound, never the line's capacity: the meter cannot say whether
// the line was full, and its one-second reads are too coarse to time a queue.
// A floor needs two or more consecutive intervals spanning at least 2 s whose
// rates agree within 10 % (a transfer running at one rate, not a web page's
// bursts or a transfer's ramp) and stay above the direction's capture trigger.
// What it does not do: judge saturation, separate our bytes from others'.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace lineest {

// One read of the router's WAN totals (Unix ms: asked for, answered).
struct WanRead {
  std::int64_t t_ms = 0;
  std::int64_t done_ms = 0;
  std::uint64_t total_rx = 0;
  std::uint64_t total_tx = 0;
};

enum class MeterFloorRefusal { few_reads, no_plateau, below_trigger };

[[nodiscard]] const char* to_string(MeterFloorRefusal r);

struct MeterFloor {
  double rate_Bps = 0;      // the floor
  std::int64_t span_ms = 0;  // done_b - t_a of the reads it came from
  int intervals = 0;
};

struct MeterFloorResult {
  std::optional<MeterFloor> floor;
  MeterFloorRefusal refusal = MeterFloorRefusal::few_reads;  // when no floor
};

// reads: the meter's reads inside the epoch, oldest first; direction 0 rx, 1 tx;
// trigger_Bps: the direction's capture trigger.
[[nodiscard]] MeterFloorResult wan_meter_floor(const std::vector<WanRead>& reads, int direction, double trigger_Bps);
// The highest rate (bytes/s) the meter read over any stretch of consecutive
// reads at least 2 s long, whatever the rates inside it; 0 without one.
[[nodiscard]] double wan_held_rate(const std::vector<WanRead>& reads, int direction);

}  // namespace lineest
