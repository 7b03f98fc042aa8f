// Three rules that keep the committed tx line honest over time.
//   historic floor: mark = max(mark, min(best 1 s send rate, m4/m8 sent bound)),
//                   only when the epoch's TCP segments x frame cover the claim
//                   (delivery-backed), no raise veto applies and the 1 s window
//                   carried enough to dilute the uplink bucket to within 15 %
//   self-heal:      >= 3 idle-gated onsets agree >= 25 % below the committed line,
//                   at or above the floor: the line drops to their median
//   persistent-below: idle-gated onsets stay below the line for >= 6 readings
//                   over >= 1800 s: the line drops to the run's largest, never
//                   below the floor
// Both demotions need the high-water mark in force and a floor on record; the
// floor is what the host demonstrably delivered, so a demotion never claims the
// line is slower than that. None of them measures the line.
#pragma once

#include <functional>
#include <string>

#include "lineest/analysis/paced_poll.h"
#include "lineest/decisions/commit.h"
#include "lineest/decisions/line_follow.h"
#include "lineest/decisions/raise_gate.h"
#include "lineest/store/store_records.h"

namespace lineest {

// The tx decision's own state (estimator thread; the demotions change it
// inside the committed line's lock).
struct TxDecisionState {
  CandidateHistory onsets_gated;  // (Unix s, bytes/s) of idle-gated tx onsets
  CandidateHistory onsets_diag;   // the other tx onsets
  CandidateHistory self_heal_candidates;
  std::string self_heal_reason;  // the last refusal traced
  std::uint64_t topup_suppressed = 0;
  LineFollowState follow;  // filled readings below the line, the level before a drop
};

// The committed tx line and its companions, handed out under the main mutex.
struct LockedTxLine {
  CommittedLine& line;
  int& tier;
  CandidateHistory& stepdown_history;
  SeatRecord* seat;  // the current seat record; may be null
};

struct TxLineHooks {
  std::function<void(const std::string&)> note;  // the epoch note
  std::function<void(const std::string&)> log;   // a trace line at once
  // Runs the function with the committed tx line under the main mutex (reads
  // and the runs' own bookkeeping; the line's value moves only through lower).
  std::function<void(const std::function<void(LockedTxLine&)>&)> locked;
  // Moves the committed tx line down to target through the reading gate: the
  // function runs under the main mutex with the value the gate let out and
  // says whether it moved the line (the seat's stored value follows). False
  // when the gate refused or nothing moved.
  std::function<bool(double target, const std::function<bool(double gated, LockedTxLine&)>&)> lower;
  std::function<void()> mark_measured_commit;
  std::function<void()> persist;  // "persist_fp"
  std::function<bool()> generation_current;
  // Historic floor: the raise veto's reason for a candidate (empty: clear), and
  // the raise of the line's mark (the new mark when it rose).
  std::function<RaiseVeto(double candidate_Bps)> raise_veto;
  std::function<std::optional<double>(double value_Bps, double now_s)> raise_mark;
};

struct TxFloorInput {
  const PollSeries* tx = nullptr;
  bool hwm_enabled = false;
  double mtu = 0;           // 0: unknown (1500 assumed)
  double tcp_segments = -1; // segments sent during the epoch; < 0: no witness
  TxCbs cbs;
  HighWater mark;  // the line's stored tx mark
  double now_s = 0;
};
void tx_historic_floor(const TxFloorInput& in, const TxLineHooks& hooks);

// Traces "tx self-heal: no demotion - " + reason unless it repeats the last one.
void tx_self_heal_refusal(TxDecisionState& state, const std::string& reason, const TxLineHooks& hooks);

struct TxDemotionInput {
  double now_s = 0;
  bool hwm_enabled = false;
  HighWater mark;  // the line's stored tx mark
  double trigger_Bps = 0;
  WanRate* wan_tx = nullptr;  // the line's per-gateway tx WAN rate
  std::string nic_key;
};
// True when it demoted the line.
bool tx_self_heal(const TxDemotionInput& in, TxDecisionState& state, const TxLineHooks& hooks);
bool tx_persistent_below(const TxDemotionInput& in, double onset_Bps, TxDecisionState& state,
                         const TxLineHooks& hooks);

}  // namespace lineest
