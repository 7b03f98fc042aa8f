// The burst-tail series: the idle hop round trip, then bursts of growing size
// (each one a burst schedule) until the verdict has enough clean bursts or the
// byte or time budget runs out. A burst that lost no marker doubles the next
// one (up to 3072 body packets), so the queue is overflowed with the fewest bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lineest/burstq/bq_net.h"
#include "lineest/burstq/burst_schedule.h"
#include "lineest/burstq/burst_tail_verdict.h"

namespace lineest {

struct BurstTailRequest {
  std::string host;            // reflector: markers and hop probes, UDP port 33434
  std::int32_t hop_ttl = 0;
  std::int32_t if_index = 0;
  std::string flood_host;      // body packets, UDP port 40000
  std::string local_bind;      // empty = no bind
  double line_rate = 0;        // bytes/s, pacing and reference C; 0 = none
  double rx_tau_ms = 0;
  double byte_cap = 10485760;
  double time_cap_s = 6.0;
  double marker_spacing_ms = 0.5;
  std::int32_t packets = 96;
  std::int32_t max_in_flight = 128;
  double pace_factor = 3.0;
};

struct BurstTailResult : TailVerdict {
  std::vector<double> idle_rtt_ms;
  double rx_tau_ms = 0;
  double line_rate = 0;
  std::vector<BurstRun> runs;
  std::vector<BurstDetail> details;
  std::string outcome;  // empty, "cancelled", "no_interface", "local_bottleneck", "socket"
  double bytes_sent = 0;
  double elapsed_s = 0;
  std::int32_t max_in_flight = 0;
  double pace_rate = 0;
  std::int32_t probe_failures = 0;
};

[[nodiscard]] bool tail_enough(int n_clean, int n_tight);
void burst_tail_series(BqSeriesIo& io, const BurstTailRequest& request, BurstTailResult& result);

}  // namespace lineest
