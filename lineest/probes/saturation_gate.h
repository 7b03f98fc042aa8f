// The start-up saturation gate: whether TTL-limited probing works on this path.
//   dp TTL  = the first TTL of the list whose hop answers 10 of 20 probes
//   works   = that hop answers at least 90 % of a train of 8 one-byte datagrams;
//             max_k = the largest of 8, 20, 40, 80, 150 it still answers at 90 %
//   tau     = the mean spacing of the answers to a 120-datagram train
// Facts a start on the same route measured at most `floor` seconds ago are
// reused instead of measured. Not decided here: where the facts are stored (the
// estimator's adapter reads and writes the line store around this core).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/probes/ttl_train.h"

namespace lineest {

struct TrainRateLimit {
  bool works = false;
  int max_k = 0;
  std::vector<std::pair<int, int>> samples;  // (train length, answers)
};

// The coalescing facts of a tau train (tau_us -1 when the train gave none).
struct TauFacts {
  double tau_us = -1;
  std::optional<double> bunch_us;
  std::optional<double> batchgap_us;
  int n = 0;
};

struct GateInputs {
  std::string probe_host;
  std::vector<int> ttls;
  bool force = false;
  bool search_ttl = true;
  int stored_ttl = 0;                        // the line's dp TTL, 0 when none
  TrainRateLimit stored_ratelimit;
  // Facts of this route the caller found fresh (ttl >= 1, works): reused as they are.
  std::optional<std::pair<int, TrainRateLimit>> reusable_facts;
  bool coalescing_present = false;
  double coalescing_tau_us = -1;
};

struct GateOutcome {
  bool enabled = false;
  int dp_ttl = 0;
  bool reused = false;
  bool ttl_searched = false;
  TrainRateLimit ratelimit;                  // what the line's record holds afterwards
  std::optional<TauFacts> tau_measured;      // a new coalescing record for the NIC
  bool has_tau = false;
  double tau_us = 0;
  bool cancelled = false;
};

[[nodiscard]] GateOutcome run_saturation_gate(ActiveProber& prober, const GateInputs& in);

}  // namespace lineest
