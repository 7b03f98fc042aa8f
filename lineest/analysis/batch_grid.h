// Batch grid and interrupt-moderation rate.
// Under interrupt moderation an adapter's octet counter moves in batches on a
// time grid. From the counter changes of an epoch:
//   grid period T = median gap between consecutive batches (gaps <= 2 T),
//   quantum Q     = median bytes of a batch that closes such a gap;
// batches separated by more than 4 T form flights, and a flight with at least
// 8 T of idle before it and no inner hole (>= 2 T) is an organic sample.
// Over the stored flights the line rate is read by the adapter's mode:
//   GRID    (timer-cut batches): rate = 8 / slope of span_us on bytes (Mbit/s)
//   HOLDOFF (traffic-started):   rate = S* x 8 / P, S* the flight size at which
//                                 half the flights need a second batch,
//                                 P the batch period inside flights
// or it abstains with a reason. Times are microseconds of the caller's monotonic
// clock, rates Mbit/s (bytes x 8 / us). It does not estimate the line from a
// single flight, nor the rate of a counter that is not batch-moderated. Pure
// functions; the per-seat grid and flight store belong to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lineest {

// One poll at which the byte counter advanced.
struct CounterChange {
  std::int64_t t_us = 0;
  std::int64_t bytes = 0;    // positive delta
  std::int64_t packets = 0;  // 0 when unknown
};

// Changes merged into one batch.
struct CounterBatch {
  std::int64_t t_us = 0;  // time of the last change merged in
  std::int64_t bytes = 0;
  std::int64_t packets = 0;
  std::int32_t changes = 0;
};

struct BatchGrid {
  bool ok = false;  // a batch-moderated grid was measured
  double period_us = 0;
  double gap_p10_us = 0;
  double gap_p90_us = 0;
  double quantum_bytes = 0;
  double batch_bytes_p90 = 0;
  double batch_bytes_max = 0;
  double gap_cv = 0;
  double lattice_fraction = 0;
  std::int32_t batches = 0;
  std::int32_t unit_gaps = 0;
  std::int32_t merged_changes = 0;
  double merged_fraction = 0;
  std::string verdict;  // kGridMeasured or an abstain text
};

inline constexpr const char* kGridMeasured = "batch-moderated grid measured";
inline constexpr const char* kGridTooFewChanges = "too few counter changes to establish a grid";
inline constexpr const char* kGridNoPeriod = "no batch period explains the observed inter-change gaps";
inline constexpr const char* kGridTooFewUnitGaps = "too few unit inter-batch gaps to establish a grid";
inline constexpr const char* kGridSubPoll = "most changes are sub-half-period: a sub-poll counter, not a batch grid";
inline constexpr const char* kGridNoLattice =
    "inter-batch gaps do not sit on a lattice (memoryless-like): no grid";
inline constexpr const char* kGridPollLimited = "batch period is within a poll of the poll period: poll-limited, no grid";
inline constexpr const char* kGridNoBytes = "no loaded batch bytes observed";

enum class FlightReject : std::int32_t {
  none = 0,
  fused = 1,      // idle before it shorter than 8 T
  holed = 2,      // an inner gap of at least 2 T
  empty = 3,      // no bytes
  truncated = 4,  // first or last flight of the batch sequence
};
const char* to_string(FlightReject reject);

struct OrganicFlight {
  std::int64_t bytes = 0;
  std::int32_t batches = 0;
  double span_us = 0;
  std::int64_t first_batch_bytes = 0;
  double idle_before_us = 0;  // 0 for the first flight of a call
  double max_inner_gap_us = 0;
  double median_inner_gap_us = 0;
  bool qualified = false;
  std::int32_t reject = 0;  // FlightReject
};

// Qualified flights whose bytes fall into [lo_bytes, hi_bytes) of width Q/2.
struct FlightSizeBin {
  double lo_bytes = 0;
  double hi_bytes = 0;
  std::int64_t flights = 0;
  double mean_bytes = 0;
  double mean_batches = 0;
  double var_batches = 0;
  double multi_fraction = 0;
  double median_first_batch_bytes = 0;
  double median_inner_gap_us = 0;
};

enum class ModerationAbstain : std::int32_t {
  none = 0,
  no_grid = 1,
  too_few_flights = 2,
  low_qualification_yield = 3,
  below_resolution_floor = 4,
  unresolved_span = 5,
  size_distribution_too_narrow = 6,
  cap_overflow_not_rate = 7,
  mode_unknown = 8,
};
const char* to_string(ModerationAbstain reason);
// The name of a stored reason code; "?" for a code outside the list.
const char* moderation_abstain_name(std::int32_t reason);

enum class ModerationMode : std::int32_t { undetermined = 0, grid = 1, holdoff = 2 };
const char* to_string(ModerationMode mode);

enum class ModerationMethod : std::int32_t { none = 0, touched_span = 1, split_size = 2 };

struct ModerationRate {
  bool ok = false;
  double rate_mbps = 0;
  double rate_lo_mbps = 0;
  double rate_hi_mbps = 0;
  std::int32_t method = 0;  // ModerationMethod
  std::int32_t reason = 0;  // ModerationAbstain
  std::int32_t flights = 0;
  double time_base_us = 0;
  double mean_flight_mbps = 0;
  double touched_mbps = 0;
  double split_bytes = 0;
};

struct ModerationEstimate : ModerationRate {
  BatchGrid grid;
  std::int32_t mode = 0;  // ModerationMode
  double quantum_bytes = 0;
  std::int32_t flights_total = 0;
  std::int32_t qualified = 0;
  std::int32_t qualified_above_quantum = 0;
  std::int32_t rejected_truncated = 0;
  std::int32_t rejected_fused = 0;
  std::int32_t rejected_holed = 0;
  double mode_score = 0;
  std::string explanation;
};

[[nodiscard]] std::vector<CounterBatch> coalesce_counter_changes(const std::vector<CounterChange>& changes,
                                                                 double period_us);
// poll_us <= 0 when the series' poll period is unknown.
[[nodiscard]] BatchGrid measure_batch_grid(const std::vector<CounterChange>& changes, double poll_us);
[[nodiscard]] std::vector<OrganicFlight> extract_organic_flights(const std::vector<CounterBatch>& batches,
                                                                 const BatchGrid& grid);
[[nodiscard]] ModerationEstimate estimate_moderation_rate(const std::vector<OrganicFlight>& flights,
                                                          const BatchGrid& grid);
// Measure the grid again on an unpaced poll slice?
[[nodiscard]] bool warm_flight_wants_slice(bool grid_ok, int qualified_flights);
// The smallest amount the grid can resolve: Q when the grid is ok, else 0.
[[nodiscard]] double moderation_floor(const BatchGrid& grid);

// The steps of the estimate, exposed for tests and diagnostics.
[[nodiscard]] std::vector<FlightSizeBin> bin_flight_sizes(const std::vector<OrganicFlight>& flights,
                                                          const BatchGrid& grid);
[[nodiscard]] std::pair<ModerationMode, double> classify_moderation_mode(const std::vector<OrganicFlight>& flights,
                                                                         const std::vector<FlightSizeBin>& bins,
                                                                         const BatchGrid& grid);
[[nodiscard]] ModerationRate split_size_rate(const std::vector<FlightSizeBin>& bins, const BatchGrid& grid);
[[nodiscard]] ModerationRate touched_span_rate(const std::vector<OrganicFlight>& flights, const BatchGrid& grid);
// Sample variance (n - 1); 0 for fewer than two values.
[[nodiscard]] double sample_variance(const std::vector<double>& values);
// Two-sided 95 % Student t quantile (three decimals) for df degrees of freedom;
// 1.96 beyond 30.
[[nodiscard]] double student_t95(int df);

}  // namespace lineest
