// The estimator's side of the WAN floor: builds the floor of each direction
// from the connection ledger and the byte lane, and commits, holds or reports
// it silent. The main mutex is held only inside committed_line; the commit and
// the raise gate take it themselves.
#include <string>

#include "lineest/analysis/rate_compare.h"
#include "lineest/base/units.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/decisions/raise_gate.h"
#include "lineest/estimator/real_estimator.h"

namespace lineest {
namespace {

// wan_floor_hold runs only when the flow_source hook returns this value. A missing hook counts as
// 0, which does not match, so the floor stays off.
constexpr int kFlowSourcePerFlow = 1;
// A ballpark-grade commit: tier 2, half confidence, corroborated once.
constexpr int kFloorTier = 2;
constexpr double kFloorConfidence = 0.5;
constexpr int kFloorCorroborated = 1;
constexpr const char* kFloorTag = "wan.floor";

}  // namespace

// Turns one direction's gateway bytes into a rate. Each early return hands back f before ok is
// set, and wan_floor_hold skips such a direction.
WanFloor RealEstimator::wan_floor(int direction) {
  WanFloorSource& src = *guard_state().wan_source;
  WanFloor f;
  if (!src.ledger_present()) return f;
  const std::optional<std::uint64_t> bytes = src.wan_gateway_bytes(direction);
  if (!bytes) return f;
  const int window_ms = src.window_span_ms();
  const int carried_ms = src.carried_span_ms();
  if (window_ms <= 0 || carried_ms < 0 || window_ms + carried_ms <= 0) return f;
  if (*bytes == 0) return f;
  f.ok = true;
  f.bytes = *bytes;
  // A missing count reads as 0. The figure only appears in the notes and never enters the rate.
  f.unplaced = static_cast<std::int64_t>(src.wan_other_bytes(direction).value_or(0));
  f.window_span_ms = window_ms;
  f.carried_span_ms = carried_ms;
  f.span_ms = window_ms + carried_ms;
  // Carried time belongs in the divisor, which keeps the rate a lower bound: 25,000,000 bytes over
  // 1800 + 200 ms give 12.5 MB/s, where the window alone would give about 13.9.
  f.rate_Bps = static_cast<double>(f.bytes) * kMsPerS / f.span_ms;
  f.payload_percent = src.lane_payload_percent(direction);
  if (f.payload_percent >= 0) {
    const LaneTotals t = src.etw_lane_totals(direction);
    // Payload must make up at least half of the lane's octets: 600 of 1000 passes (600 >= 400),
    // 400 does not (400 < 600), and an exact half passes.
    f.exercised = t.ok && t.payload >= t.octets - t.payload;
  }
  return f;
}

// Returns true when at least one direction's commit ended in a verdict other than hold. Silent,
// held and skipped directions leave the result unchanged.
bool RealEstimator::wan_floor_hold(double now, double hwm_max_age, bool hwm_enabled, LineRecord& line) {
  DecisionGuardState& g = guard_state();
  WanFloorSource& src = *g.wan_source;
  const int source = g.hooks.raise.flow_source ? g.hooks.raise.flow_source() : 0;
  if (source != kFlowSourcePerFlow || !src.ledger_present()) return false;
  const int windows = src.byte_windows();
  if (windows == g.wan_floor_assessed_windows) return false;
  // Recorded before either direction is looked at, so a direction refused now is not tried again
  // until the byte-window count changes.
  g.wan_floor_assessed_windows = windows;
  bool result = false;
  for (int direction = 0; direction < 2; ++direction) {
    const WanFloor f = wan_floor(direction);
    if (!f.ok) continue;
    const CommittedLine c = committed_line(direction);
    // A committed line at or above the floor already says as much, so the direction is passed over
    // without a note.
    if (c.set && c.value >= f.rate_Bps) continue;
    const std::string dir = direction == 0 ? "rx" : "tx";
    const std::string head = dir + " wan floor >= " + format_mbit(f.rate_Bps);
    const std::string unplaced = "; " + std::to_string(static_cast<std::uint64_t>(f.unplaced)) + " B unplaced";
    if (!f.exercised) {
      const std::string bcap = f.payload_percent == -1 ? std::string("-") : std::to_string(f.payload_percent);
      note(head + " [silent; direction not exercised, bcap=" + bcap + unplaced + "]");
      commit_.notify_line_event(kFloorTag, direction, f.rate_Bps, kFloorTier, CommitSource::passive,
                                "hold:not-exercised", false);
      continue;
    }
    const std::string reason = raise_hold_reason(kRaiseKindWanFloor, direction, f.rate_Bps);
    if (!reason.empty()) {
      note(head + " [held; " + reason + unplaced + "]");
      commit_.notify_line_event(kFloorTag, direction, f.rate_Bps, kFloorTier, CommitSource::passive,
                                "hold:wanfloor", false);
      // Only a floor stopped by the raise gate is kept as a held candidate; a silent direction
      // left the loop above without one.
      commit_.set_held_candidate(direction, f.rate_Bps);
      continue;
    }
    const CommitVerdict verdict =
        commit_line(direction, f.rate_Bps, kFloorConfidence, CommitSource::passive, now, hwm_max_age, hwm_enabled,
                    line, kFloorTier, kFloorCorroborated, true, kFloorTag, false);
    result = result || verdict != CommitVerdict::hold;
    note(head + " (gateway-attributed over " + std::to_string(f.span_ms) + " ms" + unplaced + ") " +
         commit_verdict_text(direction, verdict));
  }
  return result;
}

}  // namespace lineest
