/*
 * Keeps one static table that ties each stage id to its deadline, structural minimum, default cost
 * and function, and plans the byte budget from it. plan_active_stage leads the planning: it sets
 * the deadline, takes the expected cost of later active stages off the unspent cap, asks
 * plan_grant for a verdict and writes the grant to the context. Expected costs come from
 * stage_learned_cost, which reads the line record and the run's reference rate, so facts stored by
 * one stage change what later ones are granted. run_stage only looks up and calls the function, so
 * planning must come first for a stage to see its own grant and deadline.
 */
#include "lineest/deepcal/stage_table.h"

#include <algorithm>
#include <cstdio>

#include "lineest/deepcal/stages.h"
#include "lineest/probes/band_search.h"

namespace lineest {
namespace {

constexpr double kBytesPerMiB = 1048576.0;
constexpr double kBytesPerKiB = 1024.0;
constexpr double kRecentS = 1800.0;           // history younger than this still describes the line
constexpr std::size_t kMinRecentBallparks = 3;  // fewer ballparks are no line estimate
constexpr double kStageOverheadBytes = 3625.0;  // probes and markers around a flood
constexpr double kTxBallOverheadBytes = 884329.0;  // k-train and ladder around the burst sweep
constexpr double kRampOfferFactor = 1.25;       // the paced offer is a quarter above the reference
constexpr double kMsPerS = 1000.0;

using StageFn = StageResult (*)(DeepCalContext&);

struct StageRow {
  DeepCalStage stage;
  double deadline_s;
  double min_bytes;
  double default_cost;  // < 0: the nicfp ladder's cost
  StageFn fn;
};

// Marks a row, not a cost: stage_default_cost compares with it exactly and returns 4 x
// ladder_cost_bytes() instead.
constexpr double kNicfpDefault = -1;

// Row order is run order, and the index taken by downstream_reserve and plan_active_stage counts
// these rows. The table is built on first use and then stays put, so pointers from find_row remain
// valid.
const std::vector<StageRow>& rows() {
  static const std::vector<StageRow> table = {
      {{"preflight", "preflight", true}, 10, 0, 0, stage_preflight},
      {{"env", "env probes", false}, 0, 0, 0, stage_env},
      {{"tau", "tau+batchgap", true}, 10, 0, 0, stage_tau},
      {{"dprtt", "ttl+dp-rtt", true}, 10, 0, 0, stage_dprtt},
      {{"nicfp", "fingerprint v2", true}, 45, 262144, kNicfpDefault, stage_nicfp},
      {{"burstpass", "burst tolerance", true}, 10, 0, 0, stage_burstpass},
      {{"tx_cbs", "tx cbs knee", true}, 20, 393216, 2097152, stage_tx_cbs},
      {{"tx_ramp", "paced offer ramp", true}, 20, 327680, 0, stage_tx_ramp},
      {{"rx_cbs", "rx tolerance bound", true}, 10, 0, 0, stage_rx_cbs},
      {{"tx_ball", "tx ballparks", true}, 20, 1048576, 29684329, stage_tx_ball},
      {{"tx_timeline", "tx marker timeline", true}, 20, 524288, 4194304, stage_tx_timeline},
      {{"uburst", "micro-burst tracker", true}, 10, 163840, 163840, stage_uburst},
      {{"echoslope", "echo ladder fit", false}, 0, 0, 0, stage_echoslope},
      {{"organic", "organic window", false}, 0, 0, 0, stage_organic},
      {{"arming", "arming summary", false}, 0, 0, 0, stage_arming},
  };
  return table;
}

const StageRow* find_row(const std::string& id) {
  for (const auto& r : rows()) {
    if (id == r.stage.id) return &r;
  }
  // Null lets each accessor below answer an unknown id with 0 or a skip.
  return nullptr;
}

std::string fmt(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// A size stored without a method counts as not measured and reads as 0, which makes plan_grant
// refuse the timeline.
double fifo_q(const LineRecord& rec) {
  return rec.router_fifo.q_bytes > 0 && !rec.router_fifo.method.empty() ? rec.router_fifo.q_bytes : 0.0;
}

}  // namespace

const std::vector<DeepCalStage>& deepcal_stage_table() {
  static const std::vector<DeepCalStage> table = [] {
    std::vector<DeepCalStage> t;
    for (const auto& r : rows()) t.push_back(r.stage);
    return t;
  }();
  return table;
}

StageResult run_stage(const std::string& id, DeepCalContext& context) {
  const StageRow* row = find_row(id);
  if (row == nullptr) return stage_skipped("unknown stage");
  return row->fn(context);
}

double stage_min_bytes(const std::string& id) {
  const StageRow* row = find_row(id);
  return row ? row->min_bytes : 0.0;
}

double stage_default_cost(const std::string& id) {
  const StageRow* row = find_row(id);
  if (row == nullptr) return 0.0;
  return row->default_cost == kNicfpDefault ? 4.0 * ladder_cost_bytes() : row->default_cost;
}

double stage_deadline_s(const std::string& id) {
  const StageRow* row = find_row(id);
  return row && row->stage.active ? row->deadline_s : 0.0;
}

// Returns 0 when there is no model for the id or the facts are lacking; both callers then take
// stage_default_cost.
double stage_learned_cost(const std::string& id, DeepCalContext& context) {
  const LineRecord& rec = context.line_record();
  const double q = fifo_q(rec);
  double ref = context.tx_ref_bps > 0 ? context.tx_ref_bps : recent_line_estimate(rec, context.wall_seconds());
  if (id == "tx_cbs") {
    const double c = tx_cbs_cost_bytes(q);
    return c > 0 ? c + kStageOverheadBytes : 0.0;
  }
  if (id == "tx_ramp") {
    // Without a rate, the FIFO gives one: 262144 bytes that take 20 ms to drain mean 13107200 B/s,
    // and the offer becomes 16384000 B/s.
    if (!(ref > 0) && q > 0 && rec.router_fifo.q_delay_ms > 0) ref = q / (rec.router_fifo.q_delay_ms / kMsPerS);
    const double offer = ref * kRampOfferFactor;
    const double d = tx_ramp_duration_ms(q, offer, ref);
    return d > 0 ? d * offer / kMsPerS + kStageOverheadBytes : 0.0;
  }
  if (id == "tx_ball") {
    const double b = tx_ball_burst_bytes(q);
    return b > 0 ? b + kTxBallOverheadBytes : 0.0;
  }
  if (id == "tx_timeline") {
    const double k = rec.ratelimit.works && rec.ratelimit.max_k > 0 ? rec.ratelimit.max_k : 0.0;
    const double qd = q > 0 ? rec.router_fifo.q_delay_ms : 0.0;
    const double e = (rec.tx_cbs.method.empty() ? 0.0 : rec.tx_cbs.cbs_bytes) + q;
    return tx_timeline_cost_bytes(ref, k, context.dp_med_ms, qd, e);
  }
  return 0.0;
}

// Index -1 sums the whole table and the last index gives 0. Passive stages add nothing.
double downstream_reserve(int index, DeepCalContext& context) {
  const auto& table = rows();
  double reserve = 0;
  for (std::size_t i = static_cast<std::size_t>(std::max(index + 1, 0)); i < table.size(); ++i) {
    if (!table[i].stage.active) continue;
    const std::string id = table[i].stage.id;
    const double learned = stage_learned_cost(id, context);
    reserve += learned > 0 ? learned : stage_default_cost(id);
  }
  return reserve;
}

PlanGrant plan_grant(const std::string& id, DeepCalContext& context, double available) {
  PlanGrant p;
  // A stage without a minimum passes with a want of 0, whatever is available.
  if (!(stage_min_bytes(id) > 0)) return p;
  p.min_b = stage_min_bytes(id);
  const double learned = stage_learned_cost(id, context);
  p.want_b = learned > 0 ? learned : stage_default_cost(id);
  if (available < p.min_b) {
    p.ok = false;
    p.reason = "budget: " + format_bytes(available) + " available, this stage cannot produce a result below " +
               format_bytes(p.min_b) + " (structural minimum) \u2014 skipped before spending";
    return p;
  }
  // The flood needs both a FIFO size and a rate, so a missing one refuses the stage here even when
  // the bytes would suffice.
  if (id == "tx_timeline") {
    const LineRecord& rec = context.line_record();
    if (fifo_q(rec) > 0) {
      if (!(context.tx_ref_bps > 0) && !(recent_line_estimate(rec, context.wall_seconds()) > 0)) {
        p.ok = false;
        p.reason = "no tx reference rate to size the flood (stage tx_ball abstained)";
      }
    } else {
      p.ok = false;
      p.reason = "no router FIFO Q measured yet \u2014 the timeline window cannot be sized";
    }
  }
  return p;
}

StagePlan plan_active_stage(int index, DeepCalContext& context) {
  const std::string id = rows()[static_cast<std::size_t>(index)].stage.id;
  context.deadline = context.wall_seconds() + stage_deadline_s(id);
  const double min = stage_min_bytes(id);
  const double reserve = downstream_reserve(index, context);
  const double pool = context.cap_b - (context.spent_tx_b + context.spent_rx_b);
  double available = pool - reserve;
  // With a pool of 1000000, a reserve of 900000 and a minimum of 393216, the 100000 left over is
  // raised to 393216 at the cost of later stages. With a pool of 300000 nothing is raised and
  // plan_grant refuses.
  if (min > available && pool >= min) available = min;
  available = std::max(available, 0.0);
  const PlanGrant plan = plan_grant(id, context, available);
  context.grant = std::min(available, plan.want_b);
  if (plan.ok && context.grant > 0) {
    context.emit("plan: grant=" + format_bytes(context.grant) + " (want " + format_bytes(plan.want_b) + ", pool " +
                 format_bytes(pool) + ", downstream reserve " + format_bytes(reserve) + ")");
  }
  if (!plan.ok) return {false, plan.reason};
  // Only stages without a minimum get this far on an empty pool; for the others available is 0 and
  // plan_grant has already refused.
  if (pool <= 0) {
    return {false, fmt("budget exhausted (%d/%d MB spent)",
                       static_cast<int>((context.spent_tx_b + context.spent_rx_b) / kBytesPerMiB),
                       static_cast<int>(context.cap_b / kBytesPerMiB))};
  }
  return {};
}

double recent_line_estimate(const LineRecord& record, double now) {
  std::vector<double> v;
  for (const auto& [value, t] : record.line_est) {
    if (now - t <= kRecentS) v.push_back(value);
  }
  if (!v.empty()) return sample_median(std::move(v));
  // v is empty here, so ballparks are never mixed with line samples, and a single recent line
  // sample outranks them all.
  for (const auto& [value, t] : record.ballpark) {
    if (now - t <= kRecentS) v.push_back(value);
  }
  if (v.size() >= kMinRecentBallparks) return sample_median(std::move(v));
  return 0.0;
}

// 1572864 gives "1.5MB" and 1536 gives "1.5KB"; the unit is picked before rounding, so 1048575
// prints as "1024.0KB".
std::string format_bytes(double bytes) {
  if (bytes >= kBytesPerMiB) return fmt("%.1fMB", bytes / kBytesPerMiB);
  if (bytes >= kBytesPerKiB) return fmt("%.1fKB", bytes / kBytesPerKiB);
  return fmt("%.0fB", bytes);
}

}  // namespace lineest
