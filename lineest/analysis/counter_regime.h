// Counter-regime classifier: how the measured interface's octet and packet
// counters move under fine polling, per direction.
//
// Model, over up to 60 s of accumulated fine-poll samples (oldest first):
//   1 octet_continuous_pkt_batched: octets keep advancing while the packet
//     counter stands still for more than 1 MB (silent octets);
//   2 grid_batched: octet changes arrive on a time grid >= 3 polls wide whose
//     lattice is significant (z >= 4 against a coin flip);
//   3 quantum_serialized: each octet change is a whole multiple of a rigid
//     size quantum (residual spread <= 0.15 Q, >= 75 % of ticks, >= 60 % of octets);
//   0 unknown, with one of 13 reason codes saying which test failed.
// A latch per direction keeps a well-established regime (measure >= 2) over
// later weaker or contrary results. It does not estimate rates; it only tells
// the readers of fine polls how to read them.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/sample_ring.h"

namespace lineest {

struct RegimeLatch {
  bool latched = false;
  std::int32_t regime = 0;
  std::int32_t reason = 0;
  double measure = 0.0;
};

struct CounterRegimeResult {
  std::int32_t regime = 0;
  std::int32_t reason = 0;
  std::int32_t polls = 0;
  std::int32_t byte_ticks = 0;
  std::int32_t pkt_ticks = 0;
  std::int32_t active_polls = 0;
  std::int32_t tick_gaps = 0;
  std::int32_t short_gaps = 0;
  double poll_us = 0.0;
  double poll_cv = 0.0;
  double grid_us = 0.0;
  double grid_polls = 0.0;
  double lat = 0.0;
  double z = 0.0;
  double q_bytes = 0.0;
  double q_cv = 0.0;
  double sizelat = 0.0;
  double size_mass = 0.0;
  double rcv = 0.0;
  double batchpkts = 0.0;
  double lockstep = 0.0;
  double octets_per_pkt_poll = 0.0;
  double silent_octets = 0.0;
  double long_gap_frac = 0.0;
  double conf = 0.0;
  bool latched = false;
  std::int32_t pooled_regime = 0;
  std::int32_t pooled_reason = 0;
};

// Regime numbers and reason codes.
constexpr std::int32_t kRegimeUnknown = 0;
constexpr std::int32_t kRegimeOctetContinuousPktBatched = 1;
constexpr std::int32_t kRegimeGridBatched = 2;
constexpr std::int32_t kRegimeQuantumSerialized = 3;
constexpr std::int32_t kRegimeReasonOk = 0;
constexpr std::int32_t kRegimeReasonPerPacketDelivery = 7;

class CounterRegimeClassifier {
 public:
  // Appends the ring's samples newer than the last one ingested; returns how many.
  std::size_t ingest(const SampleRing& ring);
  // 0 = rx, any other value = tx. Reads the history; changes nothing.
  [[nodiscard]] CounterRegimeResult classify(int direction) const;
  CounterRegimeResult classify_latched(int direction);
  void reset();
  bool reset_on_token(std::uint64_t token);
  [[nodiscard]] std::int64_t span_us() const;

  std::deque<PollSample> history;
  bool has_last = false;
  std::int64_t last_t_us = 0;
  double anchor_us = 0.0;
  std::uint64_t token = 0;
  std::uint64_t ingested = 0;
  std::int32_t resets = 0;
  std::int32_t period_resets = 0;
  std::uint64_t max_entries = 0;  // 0 means kDefaultMaxEntries
  RegimeLatch latch_rx;
  RegimeLatch latch_tx;

 private:
  void clear_history_and_latches();
};

// The fine-poll samples of one paced capture, for the classifier: its rx and tx
// series merged by poll time, with the polls that saw no change put back at the
// capture's median poll gap (a series keeps only the polls where octets moved).
[[nodiscard]] SampleRing regime_samples_from_capture(const PacedPoll& capture);

[[nodiscard]] std::string counter_regime_name(std::int32_t regime);
[[nodiscard]] std::string counter_regime_reason_name(std::int32_t reason);
[[nodiscard]] std::string counter_regime_text(const CounterRegimeResult& result);

// Shared steps (pure; "within 5 % of a" means |v - a| <= 0.05 a).
[[nodiscard]] std::optional<double> smallest_recurring_size(std::vector<double> values);
[[nodiscard]] std::optional<double> largest_cluster_median(std::vector<double> values);
[[nodiscard]] double refine_submultiple(const std::vector<double>& values, double x, int m);
struct LatticeFit {
  double fraction = 0.0;
  int considered = 0;
  double mass = 0.0;
  double jitter = 0.0;
};
[[nodiscard]] LatticeFit lattice_fit(const std::vector<double>& values, double step);

}  // namespace lineest
