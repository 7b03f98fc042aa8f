// The fifteen stages of the deep calibration in run order, the dispatch from a
// stage id to its function, and the byte-budget planner.
//
// Model: before an active stage runs it may spend
//   available = pool - downstream reserve   (pool = cap - spent)
//   grant     = min(available, expected cost)
// where the downstream reserve is the expected cost of every later active
// stage (learned from the line's facts, else a fixed default). A stage whose
// structural minimum (the least traffic that can give a result at all) does not
// fit is skipped before it spends anything; the minimum goes before the
// reserve of later stages while the pool itself still holds it.
//
// It does not stop a running stage: stages compare their own spending with
// their grant and end themselves at their deadline.
#pragma once

#include <string>
#include <vector>

#include "lineest/deepcal/deepcal.h"

namespace lineest {

inline constexpr int kDeepCalStages = 15;

struct DeepCalStage {
  const char* id;
  const char* label;
  bool active;
};

// The constant table, in run order.
const std::vector<DeepCalStage>& deepcal_stage_table();

// The stage function of id; "unknown stage" skip for an id not in the table.
StageResult run_stage(const std::string& id, DeepCalContext& context);

struct PlanGrant {
  bool ok = true;
  double min_b = 0;
  double want_b = 0;
  std::string reason;
};

PlanGrant plan_grant(const std::string& id, DeepCalContext& context, double available);
double downstream_reserve(int index, DeepCalContext& context);
double stage_min_bytes(const std::string& id);
double stage_default_cost(const std::string& id);
double stage_learned_cost(const std::string& id, DeepCalContext& context);
// Seconds an active stage may run (0 for a passive or unknown one).
double stage_deadline_s(const std::string& id);

// Median of line_est samples of the last 1800 s, else of at least three recent
// ballparks, else 0 (bytes/s).
double recent_line_estimate(const LineRecord& record, double now);

// "%.1fMB" / "%.1fKB" / "%.0fB" by 1024-byte units.
std::string format_bytes(double bytes);

// Result of driver-side planning for the active stage at index; sets
// context.grant and context.deadline, emits the plan line. ok false: skip with reason.
struct StagePlan {
  bool ok = true;
  std::string reason;
};
StagePlan plan_active_stage(int index, DeepCalContext& context);

}  // namespace lineest
