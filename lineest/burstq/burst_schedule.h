// One timed burst: full-size body packets back to back (limited by a send window
// and an optional pace), one-byte markers slipped in at a fixed spacing, then
// three tail markers. A marker the router at the hop TTL drops makes no
// Time-Exceeded answer; one it forwards to its expiry does, late by the queue it
// waited behind. This file only sends and collects the raw timeline (marker
// completion times with the octets that had left by then, the answers' arrival
// times, the egress rate of the body); burst_tail_verdict.h judges it.
//
//   egress_rate = octets(t_body) - octets(t0) over (t_body - first counter movement)
//   expected drain end H = packets x 1514 / pace x (pace_factor - 1) + t_body + rtt_before
#pragma once

#include <cstdint>
#include <vector>

#include "lineest/burstq/bq_net.h"

namespace lineest {

inline constexpr double kBqBodyWireBytes = 1514.0;  // 1472 bytes of UDP payload in an Ethernet frame

struct BurstPlan {
  std::int32_t packets = 0;
  double marker_spacing_ms = 0;
  double tail_gap_ms = 0;
  std::int32_t max_in_flight = 0;
  double pace_rate = 0;  // bytes/s; 0 or less = unpaced
  double pace_factor = 0;
  double rtt_before_ms = 0;
};

struct BurstDetail {
  std::int32_t packets = 0;
  std::int32_t body_sent = 0;
  std::int32_t tail_markers = 0;
  std::vector<double> tail_marker_send_ms;
  double tail_gap_ms = 0;
  double last_body_send_ms = -1;
  double expected_drain_ms = 0;
  double duration_ms = 0;
};

struct MarkerPoint {
  double done_ms = 0;
  double octets = 0;
};

struct BurstRun {
  std::vector<MarkerPoint> markers;
  std::vector<double> te_ms;
  double egress_rate = 0;
  std::uint8_t measured = 0;
  double rtt_before_ms = 0;
  double last_body_done_ms = 0;
};

[[nodiscard]] BurstRun run_burst_schedule(BqkNet& net, const BurstPlan& plan, BurstDetail* detail);

}  // namespace lineest
