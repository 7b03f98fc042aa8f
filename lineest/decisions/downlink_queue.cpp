#include "lineest/decisions/downlink_queue.h"

#include <cstdio>

#include "lineest/decisions/tx_decision.h"

namespace lineest {

DownlinkQueue read_downlink_queue(const std::vector<BacklogSample>& samples, double base_ms, double noise_ms,
                                  double floor_ms) {
  DownlinkQueue q;
  if (samples.empty() || !(base_ms > 0)) return q;
  const BacklogVerdict v = classify_backlog(samples, base_ms, noise_ms);
  q.judged = true;
  q.verdict = v.verdict;
  q.excess_ms = v.excess_lo_ms;
  // The same test as an upload's: the words past "not_backlogged" had every
  // RTT after the first above the idle baseline, by more than the floor.
  q.stood = uplink_queue_stood(v.verdict, v.excess_lo_ms, floor_ms, v.tail_ms);
  return q;
}

std::string downlink_queue_text(const DownlinkQueue& q) {
  if (!q.judged) return {};
  char buf[160];
  if (q.stood) {
    std::snprintf(buf, sizeof buf, "rx queue: the downlink queue stood (%s, +%.1f ms over idle)", q.verdict.c_str(),
                  q.excess_ms);
  } else {
    std::snprintf(buf, sizeof buf, "rx queue: none stood (%s, %+.1f ms over idle)", q.verdict.c_str(), q.excess_ms);
  }
  return buf;
}

}  // namespace lineest
