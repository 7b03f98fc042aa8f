// The passive epoch hub's state and the seams to the steps that other
// subsystems own.
//
// One closed organic burst (a CapturedEpoch with its EpochTiming) goes through
// RealEstimator::evaluate_epoch in a fixed order: route epoch, LAN and capture
// views, LAN-local test on the gateway WAN meter (which ends the epoch early),
// link-model steps (counter regime, medium utilisation), evidence harvest, then
// exactly one of the rx decision (rx bytes > 3 x tx bytes), the tx decision
// (tx bytes > 3 x rx bytes) or neither (mixed). It ends with the epoch's one
// trace line ("(not confident - abstaining)" when nothing was committed), the
// "LINE SPEED" line after a commit, and a published Sample.
//
// Steps owned by other subsystems are reached through EpochStepHooks, which the
// estimator installs and tests and the record replay script; an empty hook
// answers that step's own "not available" outcome (no WAN meter: not
// LAN-local; no decision: abstain, commit nothing).
// Everything here runs on the estimator thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/analysis/counter_regime.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/decisions/contention_witness.h"
#include "lineest/decisions/line_share.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/netenv/route_answers.h"

namespace lineest {

// Which decision an epoch goes to, from its byte sums.
enum class EpochDirection { rx, tx, mixed };
const char* to_string(EpochDirection direction);
// rx: rx > 3 tx (strict); tx: tx > 3 rx; otherwise mixed (both zero included).
[[nodiscard]] EpochDirection epoch_direction(std::int64_t rx_bytes, std::int64_t tx_bytes);
// Sum of a series' octet deltas.
[[nodiscard]] std::int64_t series_bytes(const PollSeries& series);

// The epoch's clock: stored values for a replayed epoch, the wall clock otherwise.
[[nodiscard]] double time_or_now(const EpochTiming& timing, Clock& clock);
[[nodiscard]] std::int64_t end_ms_or_now(const EpochTiming& timing, Clock& clock);

// What the decision branches receive.
struct EpochDecisionInput {
  const CapturedEpoch* epoch = nullptr;
  const MainLoopArgs* args = nullptr;
  const EpochTiming* timing = nullptr;
  bool hwm = false;
  double* last_active = nullptr;
  double now_s = 0;
  std::int64_t rx_bytes = 0;
  std::int64_t tx_bytes = 0;
  bool lan_veto = false;
  bool counter_post_merge = false;  // the direction's packet counter merges segments this epoch
  double min_rtt_ms = 0;
  double trigger_Bps = 0;
  std::vector<std::uint8_t> rx_mask;
  std::vector<std::pair<double, double>> rtt_rx_pairs;  // (rtt_ms, rx_Bps)
  std::vector<std::pair<double, double>> rtt_tx_pairs;  // (rtt_ms, tx_Bps)
};

// The newest capture interval of the per-flow tier, for the medium utilisation.
struct CaptureInterval {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  std::optional<std::uint64_t> rx_bytes;
  std::optional<std::uint64_t> tx_bytes;
  double rx_noise_floor_kbit = 0;
  double tx_noise_floor_kbit = 0;
};

struct EpochStepHooks {
  // Gateway WAN meter test (passive side): true = the burst stayed on the LAN
  // (the test writes its own trace line). Empty: no usable meter, false.
  std::function<bool(std::int64_t start_ms, std::int64_t end_ms, std::int64_t nic_bytes, const std::string& label)>
      lan_local_by_wan_meter;
  // The epoch's LAN step (policy line, census, noise floor, shares). Empty: skipped,
  // as for a replayed record, which carries no LAN facts of its own.
  std::function<void(const CapturedEpoch& epoch, std::int64_t rx_bytes, std::int64_t tx_bytes)> lan_step;
  // LAN veto in force (passive side). Empty: false.
  std::function<bool()> lan_veto_active;
  // The "lan-flows:" and "route class:" lines of an epoch that went on past
  // the WAN-meter test, given the veto in force. Empty: no lines.
  std::function<void(bool lan_veto)> lan_traces;
  // WAN floor hold: true when it committed. Empty: nothing committed.
  std::function<bool(double now_s, const EpochDecisionInput& in)> wan_floor_hold;
  // Evidence harvest of the commit gate. Empty: nothing harvested.
  std::function<void(std::int64_t end_qpc, double now_s, bool discard)> harvest_evidence;
  // The rx and tx decisions: true when a commit answered with more than "hold".
  // Empty: abstain (nothing committed, no text of their own).
  std::function<bool(const EpochDecisionInput& in)> decide_rx;
  std::function<bool(const EpochDecisionInput& in)> decide_tx;
  // The newest per-flow capture interval. Empty: the counter tier (none).
  std::function<std::optional<CaptureInterval>()> newest_capture_interval;
};

// A closed epoch parked until the per-flow byte lane caught up with it.
struct PendingEpoch {
  CapturedEpoch epoch;
  std::int64_t stash_us = 0;  // monotonic microseconds of the stash
  EpochTiming timing;         // replayed = true, own flood as at the stash
  // Snapshot of the live values the evaluation reads and the loop rewrites.
  double pre_idle_gap_us = 0;
  int pre_idle_dir = 0;
  double pre_idle_unix_s = 0;
  double sent_segments = -1;
  double resent_segments = -1;
  std::int64_t preroll_count = 0;
  int capture_lan_flows = 0;  // the LAN flows counted as its capture began
  std::optional<LanShareCensus> census;  // the census as its capture closed (its transfer still ran)
  // Evaluation inputs.
  MainLoopArgs args;
  bool hwm = false;
  std::string line_text;
  // What it waits for, and the start of the transfer it captured.
  EpochHold hold;
  // The transfer run it waits out (its start as the run tracker had it at the stash).
  std::optional<std::int64_t> run_start_us;
};

// The byte lane caught up (1), the wait timed out (2), or keep waiting (0).
// Times in monotonic microseconds; the lane time is 0 when unknown.
constexpr std::int64_t kPendingTimeoutUs = 4'000'000;
// An epoch whose transfer runs on is decided at the latest this long after
// its capture closed, on what was seen by then: a transfer longer than that
// is judged on its first 30 s (a cut later in it is not seen), and one slot
// is never kept from the next capture's epoch for long.
constexpr std::int64_t kTransferHoldCapUs = 30'000'000;
[[nodiscard]] int pending_wake_reason(std::int64_t lane_us, std::int64_t epoch_end_us, std::int64_t now_us,
                                      std::int64_t stash_us);

// Counters of the pending slot, reported as " defer=" a/b/c/d/e.
struct DeferCounters {
  std::int64_t stashed = 0;
  std::int64_t released_caught_up = 0;
  std::int64_t released_timed_out = 0;
  std::int64_t superseded = 0;
  std::int64_t dropped = 0;
  // Held for their transfer's end (counter tier and per-flow alike; not in the text).
  std::int64_t transfer_held = 0;
  std::int64_t released_transfer_ended = 0;
  std::int64_t released_hold_cap = 0;
};
[[nodiscard]] std::string defer_text(const DeferCounters& c);

// Members of RealEstimator that the epoch hub and the pending slot own.
struct EpochEvaluationState {
  EpochStepHooks hooks;
  RouteAnswerCache route_answers{RouteResolver{}, kDefaultRouteLookupBudget};
  bool route_answers_live = false;
  CounterRegimeClassifier regime_classifier;
  CounterRegimeResult regime_rx;
  CounterRegimeResult regime_tx;
  std::string regime_rx_name, regime_rx_reason, regime_tx_name, regime_tx_reason;
  std::string tx_ack_clock_mode;
  std::uint64_t regime_token = 0;
  bool regime_token_set = false;
  int regime_trace_last[2] = {0, 0};
  bool regime_trace_latched[2] = {false, false};
  bool measurability_traced = false;
  MediumUtilisation medium_util;
  int medium_duplex = 0;
  bool medium_util_seen = false;
  double rx_peak_ref_Bps = 0;
  std::uint64_t samples_published = 0;
  // The timing record of the epoch being evaluated (null between evaluations).
  const EpochTiming* current_timing = nullptr;
  // Other traffic beside ours over the epoch being decided (the commit gate reads it).
  std::optional<LineShare> share;
  // The pending slot.
  bool pending_held = false;
  PendingEpoch pending;
  DeferCounters defer;
};

}  // namespace lineest
