// Whether a radio knee run may happen now on a wireless seat, and with which
// pace. A seat may spend 250 MB on attempts that stored nothing; after any
// attempt the next one waits 15 minutes; the knee needs a pace C: a fresh
// measured tx line, else the start-up tx ballpark.
#pragma once

#include <string>

#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr double kKneeBudgetBytes = 250000000;
inline constexpr double kKneeSpacingS = 900;

// "; next attempt in 15 min; x.x of 250 MB spent without a reading"
[[nodiscard]] std::string knee_budget_text(double spent_b);
// The 250 MB left after spent_b; at most 62340 left means no further run.
[[nodiscard]] double knee_budget_remaining(double spent_b);
[[nodiscard]] bool knee_budget_exhausted(double spent_b);

struct KneeSpacing {
  bool defer = false;
  double since_s = 0;  // since the last attempt
  double wait_s = 0;   // until the next may run
  std::string reason;  // the refusal word, or "an attempt that stored nothing"
};
[[nodiscard]] KneeSpacing knee_spacing(const RfKneeRefused& refused, const RfKneeSpent& spent, double now_s);

struct KneePace {
  double c_Bps = 0;
  std::string source;      // "measured" or "ballpark"
  double stale_age_s = -1;  // the measured line exists but is past the freshness limit
};
[[nodiscard]] KneePace knee_pace(const CommittedRate& tx_committed, double hwm_fresh_days, double startup_ballpark_Bps,
                                 double now_s);

}  // namespace lineest
