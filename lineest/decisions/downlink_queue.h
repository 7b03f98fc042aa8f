// Whether the line held a download: the first public hop's RTT, probed while
// the download ran, stood above its idle baseline.
//   queue delay = RTT under load - idle RTT
// The probes go up an idle uplink and come back behind the download's bytes
// in the line's downlink queue: a download the line held keeps that queue
// standing, one its sender paced below the line leaves it empty. This says
// nothing of the rate itself; it tells the epoch's other readings (its onset
// from idle, the rate it held) which of the two set their pace.
#pragma once

#include <string>
#include <vector>

#include "lineest/analysis/robust_stats.h"

namespace lineest {

struct DownlinkQueue {
  bool judged = false;   // the probes gave a verdict
  bool stood = false;    // every probe after the first met the queue standing
  std::string verdict;   // the backlog word ("plateau", "slope", "not_backlogged", ...)
  double excess_ms = 0;  // the lowest RTT above the idle baseline after the first probe
};

// samples: the RTT sampler's probes (ms since the first, RTT ms, bytes);
// base_ms, noise_ms: the seat's idle data-path RTT and its spread; floor_ms:
// the least inflation that counts as a queue (the saturation gate's).
[[nodiscard]] DownlinkQueue read_downlink_queue(const std::vector<BacklogSample>& samples, double base_ms,
                                                double noise_ms, double floor_ms);

// The epoch note's words: "rx queue: the downlink queue stood (plateau, +24.1 ms
// over idle)" or "rx queue: none (not_backlogged, +0.2 ms): the sender set the pace".
[[nodiscard]] std::string downlink_queue_text(const DownlinkQueue& q);

}  // namespace lineest
