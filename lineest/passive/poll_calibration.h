// Poll calibration: how often a NIC's octet counter really changes (its
// cadence) and what one counter read costs, turned into the active poll rate:
//   period = max(10 x read cost (30 us when unknown), min(cadence_min / 3, 5000 us)), >= 20 us
//   rate   = 1e6 / period;  no fresh cadence: the fallback (--base-poll-hz)
// A stored cadence is fresh for 30 days; within that time it only moves down,
// and only to less than half. Pure: the caller reads the store and persists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr double kLearnedFresh_s = 2592000;  // 30 days

struct CadenceStat {
  double min_us = 0;
  double modal_us = 0;
  bool valid = false;
};

[[nodiscard]] CadenceStat fresh_poll_cadence(const PollCal& cal, double now_unix_s);
[[nodiscard]] double active_poll_hz(const CadenceStat& cadence, double call_cost_us, double fallback_hz);
[[nodiscard]] CadenceStat modal_cluster_stat(const std::vector<std::int64_t>& times_us, double poll_us);
[[nodiscard]] double min_positive(double a, double b);
[[nodiscard]] bool older_than_30_days(double value, double age_s);
[[nodiscard]] bool within_1_5x(double value, double ref);
[[nodiscard]] double median_of_costs(std::vector<double> samples);

// One calibration step over a capture; the updated PollCal and its line when adopted.
struct PollCalStep {
  bool adopted = false;
  PollCal cal;
  std::string line;  // the refusal line of a probe read, or the adoption line; empty: nothing to say
};
[[nodiscard]] PollCalStep calibrate_poll_step(const PacedPoll& poll, int direction, bool from_probe_read,
                                              const PollCal& stored, double now_unix_s, double fallback_hz);

}  // namespace lineest
