/*
 * Decides from stored times, spent bytes and rate records whether a knee run may start and at
 * which pace. The budget, spacing and pace answers are computed independently, so the caller
 * combines them.
 */
#include "lineest/sched/radio_knee_gate.h"

#include <algorithm>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kLastRunBytes = 62340;  // a remainder this small cannot carry one pass
constexpr int kMinMeasuredTier = 3;
constexpr double kSecondsPerDay = 86400;

}  // namespace

std::string knee_budget_text(double spent_b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "; next attempt in %.0f min; %.1f of %.0f MB spent without a reading", 15.0,
                spent_b / 1e6, kKneeBudgetBytes / 1e6);
  return buf;
}

double knee_budget_remaining(double spent_b) { return kKneeBudgetBytes - spent_b; }
// True from 249937660 bytes spent, where exactly 62340 remain.
bool knee_budget_exhausted(double spent_b) { return knee_budget_remaining(spent_b) <= kLastRunBytes; }

KneeSpacing knee_spacing(const RfKneeRefused& refused, const RfKneeSpent& spent, double now_s) {
  KneeSpacing s;
  // A spent record counts only with bytes booked. With the last attempt at 1000 s and now 1300 s,
  // since_s is 300 and wait_s 600; an attempt dated in the future defers nothing.
  const double last = std::max(refused.t, spent.b > 0 ? spent.t : 0.0);
  if (!(last > 0) || now_s - last < 0 || now_s - last >= kKneeSpacingS) return s;
  s.defer = true;
  s.since_s = now_s - last;
  s.wait_s = kKneeSpacingS - s.since_s;
  s.reason = (refused.t >= last && !refused.why.empty()) ? refused.why : "an attempt that stored nothing";
  return s;
}

KneePace knee_pace(const CommittedRate& tx, double hwm_fresh_days, double ballpark, double now_s) {
  KneePace p;
  if (tx.tier >= kMinMeasuredTier && tx.bps > 0) {
    // A negative limit counts as zero days. A line past the limit only leaves its age, and the
    // ballpark sets the pace.
    if (now_s - tx.t <= std::max(hwm_fresh_days, 0.0) * kSecondsPerDay) {
      p.c_Bps = tx.bps;
      p.source = "measured";
      return p;
    }
    p.stale_age_s = now_s - tx.t;
  }
  if (ballpark > 0) {
    p.c_Bps = ballpark;
    p.source = "ballpark";
  }
  return p;
}

}  // namespace lineest
