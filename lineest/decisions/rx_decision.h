// The download half of a passive epoch's evaluation: which rx line value, if
// any, one download epoch supports. Sources, consulted in this order:
//   1 historic floor (high-water mark in force)
//   2 ranker pick (usable: ok with p >= rx_conf), unless the capture ran late
//     (late polls >= 5 % of the transfer) and the epoch's idle-gated onset,
//     with the recent onsets that agree with it within 5 %, reads more than
//     5 % above it: then the epoch goes on without a pick and says why
//   3 onset reading: rate of the first 600 ms after a 50 ms gap, through the
//     class rules; idle-gated readings feed the onset cluster, others are
//     diagnostic
//   4/6 step-down segmentation and its cluster
//   5 dp-RTT rise: "contended" ends the epoch as a LOWER BOUND; "rose" marks it
//     saturated (source saturated, confidence lifted to 0.85)
//   then exactly one of: confident commit of the pick (reconciled against the
//   onset anchor, the sustained rate and the caps; fused picks; self-heal) or,
//   without a pick, the onset-commit of the idle-gated cluster (3 agreeing
//   readings within 15 % in the last 1800 s), and while no measured value
//   stands a transfer that held its onset rate for 2 s gives a lower bound;
//   then the step-down commit
//   (never a raise), the warm-flight estimate and the persistent-below rule.
// A download that ran above what it then held for seconds while its line held
// it (a boost bucket running dry) gives no onset for the cluster, carried at
// the held rate only, and no cluster above the held rate commits from it.
// Every raise is first put to the raise-hold gate; every commit goes through
// the commit gate (the services). Clusters: entries younger than 1800 s, the
// last 30. The result is true when a committed line changed.
// Pure over its state and the services the estimator hands in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/analysis/batch_grid.h"
#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/decisions/commit.h"
#include "lineest/decisions/line_follow.h"
#include "lineest/decisions/rx_onset.h"

namespace lineest {

struct RxDecisionState {
  CandidateHistory onsets_gated;
  CandidateHistory onsets_diag;
  CandidateHistory stepdown_history;
  CandidateHistory heal_history;
  LineFollowState follow;
  // The history-clear request: the first three and the follow-down run.
  void clear_histories() {
    onsets_gated.clear();
    onsets_diag.clear();
    stepdown_history.clear();
    follow.clear();
  }
};

struct RxDecisionInput {
  const PollSeries* rx = nullptr;
  std::vector<std::uint8_t> rx_mask;
  double now = 0;
  double trigger_Bps = 0;
  bool sat_gate = false;
  bool corroborate_commit = true;
  bool idle_floor_known = false;
  double idle_floor_ms = 0;
  double gate_idle_ms = 0;
  double gate_idle_mad_ms = 0;
  bool gate_armed = false;
  double path_rtt_ms = 0;  // the path's minimum RTT to its first hops (0: not measured)
  bool hwm_enabled = false;
  std::vector<std::pair<double, double>> rtt_pairs;  // (rtt_ms, rx_Bps)
  // Settings.
  double rx_conf = 0.6;
  double sat_rtt_sigmas = 4.0;
  double sat_rtt_min_infl_ms = 1.0;
  bool no_stepdown = false;
  // The ranker's pick (not ok: no usable pick).
  RankerPick pick;
  // Step-down inputs: the NIC delivery law and the line's burst pass.
  bool nic_law_valid = false;
  std::string law_klass;
  double law_quantum_b = 0;
  double law_period_us = 0;
  double burst_pass_Bps = 0;
  double seat_rx_committed_Bps = 0;
  // Link facts.
  bool wired_ethernet = false;
  bool wireless = false;
  double link_rx_Bps = 0;
  double wan_rx_Bps = 0;
  // Other devices or LAN flows used the line during the epoch (the LAN veto
  // with LAN flows present, or the shared-line monitor's verdict).
  bool foreign_traffic = false;
  // The router's WAN meter judged the epoch and counted no bytes beside its own.
  bool router_counted_own_only = false;
  double hwm_fresh_Bps = 0;  // the fresh rx high-water mark when in force, else 0
  bool queue_rose = false;   // the epoch's dp-RTT saturation certificate
  // The RTT sampler met the line's downlink queue standing through the
  // download: the line held it, not its sender.
  bool downlink_queue_stood = false;
  // The sampler judged that queue (false: too few points, nothing known).
  bool downlink_queue_judged = false;
  // Warm flight of this epoch.
  std::optional<ModerationRate> warm_flight;
  RxOnsetContext onset;
};

struct RxDecisionServices {
  std::function<void()> historic_floor;
  std::function<CommittedLine()> committed;       // the rx line
  std::function<bool()> committed_measured;       // rx tier >= 3 (main mutex)
  std::function<void(double)> publish_candidate;
  // The transfer's evidence for the reading gate (reading_gate.h): what it
  // received while receiving, what the line carried of it while holding it
  // (bytes/s, 0 unknown), and whether nothing shows the line held it.
  std::function<void(double sent_Bps, double carried_Bps, bool paced)> transfer_read;
  std::function<std::string(int kind, double value)> raise_hold_reason;
  std::function<CommitVerdict(double value, double confidence, CommitSource source, bool corroborated)> commit;
  // The same for a value several transfers agree on that this transfer's own
  // reading is not part of (the onset cluster after a rate change): it moves
  // the line, but is no reading of this transfer. Empty: commit.
  std::function<CommitVerdict(double value, double confidence, CommitSource source)> commit_cluster;
  std::function<std::string(CommitVerdict)> verdict_text;
  std::function<void(double)> set_held;
  std::function<void()> set_pending_drain_sign;
  // commit_fused_pick for rx: true when it committed more than "hold".
  std::function<bool(double value, double weight, bool verified)> fused_pick;
  std::function<bool(double value)> self_heal;
  // Drops the committed line to the follow-down target; true when it did.
  std::function<bool(double target, const LineFollowVerdict& verdict)> follow_down;
  // Forgets the fused picks of the old line after a step-down.
  std::function<void()> forget_picks;
  // Shows the measured line as a lower bound at this reading while a follow-down
  // run is open (0 withdraws it).
  std::function<void(double reading)> contest;
  std::function<bool(double onset)> persistent_below;
  // Commits a lower bound (not "measured"; any measured reading replaces it).
  std::function<CommitVerdict(double value)> commit_lower_bound;
  // A lower bound the download states: the value the gate lets out (0: refused).
  std::function<double(double value)> state_bound;
  std::function<void(const std::string&)> note;
  std::function<void(const std::string&)> log;
};

struct BucketDrain;
// The onset reading of the epoch after the class rules (stage and context in funnel).
// With the transfer's bucket drain (valid: the line held it), an onset above
// the held rate read the bucket: it stays diagnostic and the held rate is the
// transfer's reading.
std::optional<double> read_rx_onset(RxDecisionState& state, const RxDecisionInput& in,
                                    const RxDecisionServices& svc, OnsetFunnel& funnel, bool* idle_gated,
                                    const BucketDrain* bucket = nullptr);

// What one transfer proves on its own: the lower of its idle-gated onset and the
// rate it then held for 2 s (sustained_share_rate), when the two agree within
// 15 %; 0 when the transfer was shorter or fell off (or rose) after its onset.
double single_transfer_bound(const PollSeries& rx, double onset_Bps, double trigger_Bps);

// How a transfer came to a rate, in quarter seconds from its first busy one
// (one that carried the trigger rate): climb_s until a quarter second first
// carried 90 % of the rate, hold_s the quarter seconds from then on that did.
// A sender still opening its window (a long round trip) climbs for seconds and
// holds its top briefly; one the line held reaches its rate at once and never
// passes it.
struct RateClimb {
  double climb_s = 0;
  double hold_s = 0;
  double busy_s = 0;  // the quarter seconds from the first busy one that carried the trigger rate
  bool reached = false;
  // Where most busy quarters after the first ran more than 15 % above the
  // rate, the most a whole second carried when that is too; else 0.
  double passed_Bps = 0;
};
RateClimb rate_climb(const PollSeries& rx, double rate_Bps, double trigger_Bps);

// A boost bucket the line lets out before it holds its rate: a download that
// started above what it then held flat, busy, for seconds. Read in quarter
// seconds from the first busy one; valid only where both were seen.
struct BucketDrain {
  bool valid = false;
  double start_Bps = 0;  // the fastest quarter before the held run
  double start_s = 0;    // how long the transfer ran above the held rate first
  double held_Bps = 0;   // the mean of the held run
  double held_s = 0;     // the held run's length
};
BucketDrain read_bucket_drain(const PollSeries& rx, double trigger_Bps);

bool decide_rx(RxDecisionState& state, const RxDecisionInput& in, const RxDecisionServices& svc);

}  // namespace lineest
