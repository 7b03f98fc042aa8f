// The drain of a fast uplink read from markers inside a burst. A burst of full
// frames leaves the host far faster than the line; TTL-limited markers sent
// between its batches wait in the router's queue behind the frames before
// them, so once the queue stands, the time between two markers' answers is the
// line's time for the frames between them:
//   rate = frame bytes between two markers / time between their answers.
// One burst gives a dozen such points, and no base RTT or burst start enters.
// A shaper's token bucket lets the first frames pass unqueued, a slow stage
// after the shaper holds the markers behind them for a while, a router queue
// that overflows drops the tail: none of those points lie on the drain's line.
// The line is read over the burst's tail: the longest run of points, from the
// last one back, that lie on one straight line, where the point before it lies
// later than that line (see MarkedFit::lag_end_seen). Each point counts with its
// shortest time over several bursts (a busy host or a stalled stage only ever
// delays a marker), and only where a second burst came within a tolerance of it.
// Not estimated: lines whose queue holds less than about 10 ms beyond the
// bucket (no run long enough), lines slower than about 200 Mbit/s (the burst
// search's sizes read them; these bursts would overrun their queues).
#pragma once

#include <string>
#include <vector>

#include "lineest/probes/band_search.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {

// A marker position over several bursts: its bytes (the flood frames and
// markers before it) and its shortest and next shortest answer.
struct MarkerFloor {
  int frames = 0;
  double bytes = 0;
  int count = 0;
  double floor_ms = 0;
  double second_ms = 0;
};

// Floors of every position answered in `bursts`, fewest frames first.
[[nodiscard]] std::vector<MarkerFloor> marker_floors(const std::vector<MarkedBurst>& bursts);

struct MarkedFit {
  bool ok = false;
  double rate_Bps = 0;  // the slope of the run (also when not ok, where there is one)
  int first_frames = 0;  // the run: its first and last position and its points
  int last_frames = 0;
  int points = 0;
  double span_ms = 0;
  double worst_ms = 0;      // the largest distance of a run point from the line
  double tolerance_ms = 0;  // what it may be
  // The point before the run lies earlier than the run's line: the tail
  // drains faster than the burst before it (a queue that overflowed drops
  // frames the positions count).
  bool bent_at_tail = false;
  // That point is what shows the markers were on time along the run: the
  // frames a shaper's bucket passes at once reach the hops after it together,
  // and a hop there that is barely faster than the line holds the markers
  // behind them late by less and less, on a straight line too (its own pace).
  // Where that lag ends, the points before lie later than the run's line.
  // Without such a point the run is no reading.
  bool lag_end_seen = false;
  // No reading for that reason alone: no lag end seen, or the hops after the
  // shaper could not have caught up by the run's start.
  bool lagging = false;
  // The run's first point, ms after the path's own time (the marker before the
  // burst), and the pace the frames passed unqueued reached the hop at (0: not
  // read).
  double run_start_ms = 0;
  double pass_Bps = 0;
  std::string why;  // when not ok
};

// The drain rate over the tail of the floors (see the file comment). Only
// positions met twice count. Needs at least kMinRunPoints points spanning
// kMinRunSpan_ms, each within the tolerance (drain_floor_tolerance_ms of the
// span) of the least-squares line through them.
inline constexpr int kMinRunPoints = 4;
inline constexpr double kMinRunSpan_ms = 10.0;
// `path_rtt_ms` (0: none) is the path's round trip read before the bursts.
// The run counts only where the hops after the shaper caught up with what its
// bucket passed by the run's start (see catch_up_ms in the source).
[[nodiscard]] MarkedFit fit_marker_floors(const std::vector<MarkerFloor>& floors, double path_rtt_ms = 0);

// The marker positions of a burst of `frames`: one before the first frame,
// then every `step` frames, the end included.
[[nodiscard]] std::vector<int> marker_positions(int frames, int step);

}  // namespace lineest
