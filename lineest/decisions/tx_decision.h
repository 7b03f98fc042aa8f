// The tx (upload) decision for one upload-dominant passive epoch.
//   reading    = what the upload reads of the line (tx_reading.h): its pick,
//                whether the line held it, what it sent and carried; the
//                latter go to the reading gate as the transfer's evidence
//   reference  = the committed rx line (confidence floor --tx-conf), else the
//                tx ballpark (floor 0), else abstain (rx before tx): without
//                one only a sender the uplink queue held gives a lower bound
//                (what it carried while the queue stood)
//   sent       = the m4/m8 sent bound: nothing above it is committed
//   RTT rise   = rose: SATURATED commit; contended: lower bound; no rise: the
//                pick must agree with the ballpark (within 1.2); undecided: a
//                confident commit unless a lower-bound reason applies
//   afterwards = an active top-up (slow lines flood, others band-search), the
//                onset-commit from >= 5 idle-gated onsets within 15 %, the fused
//                pick, the follow runs and the demotions
// Every value it offers (a commit, a stated bound, a follow reading, a
// demotion, the latest) goes out through the reading gate as read, with the
// upload's evidence; the gate bounds it by that evidence or refuses it
// (reading_gate.h) and the decision caps nothing itself: beside others a bound
// is the line's lower bound, never a measurement. (The m4/m8 sent bound and
// the ballpark ceiling of clamp_tx_pick are the decision's own reading of its
// pick, not the gate's rule: the gate's sent is what the upload sent while
// busy, less what it resent.)
// The rx direction carries the upload's ACKs, so the upload is read through
// them; the tx counter itself may be batched by the adapter. It decides from
// what the epoch and the line's history say; it does not probe on its own
// except through the top-up, which the duty gate and the slot guard.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/analysis/tx_ranker_features.h"
#include "lineest/decisions/commit.h"
#include "lineest/decisions/onset_funnel.h"
#include "lineest/decisions/tx_demotions.h"
#include "lineest/decisions/tx_onset.h"
#include "lineest/store/store_records.h"

namespace lineest {

struct TxDecisionInput {
  const PollSeries* rx = nullptr;
  const PollSeries* tx = nullptr;
  std::int64_t tx_bytes = 0;  // W
  double now_s = 0;           // X, the epoch's time
  // Epoch facts.
  bool replayed = false;
  double t_mono_s = 0;  // steady clock at close
  bool own_flood = false;
  std::string tx_backlog;  // the queue-slope verdict word
  double backlog_excess_ms = 0;  // its lowest RTT above the idle baseline
  double backlog_tail_ms = 0;    // how far its RTT rose over the second half of the upload
  // The rate the uplink queue drained at while it stood (bytes/s, wire bytes)
  // and the span of the RTT samples it was fitted over (ms); 0 when none.
  double queue_drain_Bps = 0;
  double queue_drain_span_ms = 0;
  // What the line carried in the slowest stretch the sender held the queue
  // standing through (bytes/s, wire bytes; slowest_standing_drain); 0 when
  // none.
  double queue_drain_slowest_Bps = 0;
  // The queue emptied later in the upload while the sender sent on below the
  // line: its stand early on shows the line held the sender only where the
  // bytes sent over long windows come within 10 % of the queue's drain.
  bool queue_emptied = false;
  bool per_flow = false;   // captured on the per-flow tier
  // Decided once its upload ended (a held epoch): the top-up's flood has no
  // organic upload to add to.
  bool organic_ended = false;
  double min_rtt_ms = 0;
  double trigger_Bps = 0;
  // TCP segments resent during the capture, and their share of the segments
  // sent; below 0 unknown.
  double resent_segments = -1;
  double resent_share = -1;
  std::vector<std::uint8_t> rx_mask;
  std::vector<std::pair<double, double>> rtt_tx_pairs;  // (rtt_ms, tx_Bps)
  // Path and options.
  int ifindex = 0;
  double gate_idle_ms = 0;
  double gate_idle_mad_ms = 0;
  bool gate_armed = false;
  bool sat_gate = false;
  bool corroborate_commit = true;
  bool idle_floor_known = false;
  double idle_floor_ms = 0;
  bool hwm_enabled = false;
  double hwm_max_age_s = 0;
  double hwm_fresh_Bps = 0;  // the line's tx mark when fresh (seat_line_value_fresh), else 0
  double* last_active = nullptr;  // monotonic s of the last top-up, read and written
  double tx_conf = 0.5;
  double sat_rtt_sigmas = 4.0;
  double sat_rtt_min_infl_ms = 1.0;
  // References.
  CommittedLine c_rx;
  double ballpark_Bps = 0;
  double ballpark_ceiling_Bps = 0;  // 1.25 x the ballpark, 0 when none
  std::string speed_class;          // the line's tx speed class ("slow", "fast", empty)
  bool lan_veto = false;
  int lan_flows = 0;
  // Other devices or LAN flows used the line during the epoch (the LAN veto
  // with LAN flows present, or the shared-line monitor's verdict).
  bool foreign_traffic = false;
  // The router's WAN meter judged the epoch and counted no bytes beside its own.
  bool router_counted_own_only = false;
  // What the router counted crossing the uplink over the span it judged,
  // ours and others' (bytes/s, never above what crossed); 0: not judged.
  double router_counted_Bps = 0;
  // The onset's inputs from the line and the estimator.
  TxCbs cbs;
  double link_tx_Bps = 0;
  double pre_idle_us = 0;
  // The demotions' inputs.
  TxDemotionInput demotion;
};

struct FloodTopUpResult {
  bool found = false;
  bool has_value = false;
  double value = 0;  // bytes/s
};

struct TxTopUpHooks {
  // The active-duty gate at the monotonic now and the last active time. Empty: refused.
  std::function<bool(double now_mono_s, double last_active_s)> duty_gate;
  std::function<double()> mono_now_s;
  std::function<bool(const std::string& name)> begin_slot;  // false: the slot is taken
  std::function<void()> end_slot;
  std::function<void(bool tx_on)> set_active_burst;  // false: cleared with the end stamp
  std::function<void(bool running)> set_running;
  std::function<std::string()> flood_host;
  std::function<bool()> terms_accepted;  // empty: not accepted
  // The flood ramp towards host at up to F bytes/s (empty: not available, nothing found).
  std::function<FloodTopUpResult(double F_Bps, const std::string& host)> flood;
  // The band search towards host; (value, ok). Empty: not available.
  std::function<std::pair<double, bool>(const std::string& host)> band_search;
  std::function<double()> link_speed_ceiling;  // 0: unknown
};

struct TxDecisionHooks {
  std::function<void(const std::string&)> note;
  std::function<void(const std::string&)> log;
  std::function<RankerPick(const PollSeries& rx, const PollSeries& tx, double min_rtt_ms, double reference,
                           TxRankerStats* stats)>
      ranker_pick;
  // The pick's sustained rate: the ACK clock read over long windows near the
  // picked rate (the candidates' short windows sit on a poll lattice); none
  // keeps the pick. Empty: the pick stands.
  std::function<std::optional<double>(const PollSeries& rx, const PollSeries& tx, double pick_Bps)> sustained_rate;
  // Upload segments an ACK of the epoch covers (0: unknown). From
  // kStretchAckSegments on, the receiver's ACKs are stretch ACKs whose count
  // does not follow the bytes delivered: the pick is no reading of the line.
  // Empty: unknown.
  std::function<double(const PollSeries& rx, const PollSeries& tx)> ack_segments;
  // With stretch ACKs: the upload's sustained send rate (its own bytes over
  // long windows); with some segments resent (at most a tenth) it is read,
  // less what was resent, in place of the pick's rate. Empty: none.
  std::function<std::optional<double>(const PollSeries& tx)> sent_sustained_rate;
  // The passive side's counter-basis check; true flags the tx counters. Empty: not flagged.
  std::function<bool(const PollSeries& tx)> counter_basis_flags;
  // Runs the function with tx_ack_clock_mode under the main mutex.
  std::function<void(const std::function<void(std::string&)>&)> ack_clock_mode;
  std::function<void(double Bps)> publish_candidate;
  // The transfer's evidence for the reading gate: what it sent while sending,
  // what the line carried of it while holding it (bytes/s, 0 unknown), and
  // whether its sender set the pace.
  std::function<void(double sent_Bps, double carried_Bps, bool paced)> transfer_read;
  // A lower bound the upload states: the value the gate lets out (0: refused).
  std::function<double(double Bps)> state_bound;
  std::function<CommitVerdict(double value, double confidence, CommitSource source, int corroborated, double now_s)>
      commit;
  // The same for a value several uploads agree on that this upload's own
  // reading is not part of (the onset cluster after a rate change): it moves
  // the line, but is no reading of this upload. Empty: commit.
  std::function<CommitVerdict(double value, double confidence, CommitSource source, double now_s)> commit_cluster;
  std::function<CommitVerdict(const std::string& tag, double value, double now_s)> commit_measured;
  // Commits what the line carried at least, below the measured tier (a later
  // measured reading replaces it above or below). Empty: nothing is committed.
  std::function<CommitVerdict(double value, double now_s)> commit_lower_bound;
  std::function<std::string(CommitVerdict)> verdict_text;
  std::function<std::string(int kind, double value)> raise_hold_reason;
  std::function<void(double value)> set_held_candidate;
  // A held value several uploads agree on that is no reading of this upload
  // (it never becomes its latest). Empty: set_held_candidate.
  std::function<void(double value)> set_held_cluster;
  // The fused pick (value, weight, verified, weight floor, acked rate); true when it committed. Empty: none.
  std::function<bool(double value, double weight, bool verified, double weight_floor, double acked, double now_s)>
      fused_pick;
  std::function<double()> epoch_time_s;  // time_or_now(facts), read when asked
  TxOnsetHooks onset;
  TxTopUpHooks topup;
  TxLineHooks line;
  // A reading offered to the follow-down run: the value the reading gate lets
  // out for a follow with this upload's evidence (0: refused, it joins no
  // run). Empty: the reading as read.
  std::function<double(double Bps)> follow_reading;
  // Drops the committed tx line to the follow-down target; true when it did.
  std::function<bool(double target, const LineFollowVerdict& verdict)> follow_down;
  // Forgets the fused tx picks of the old line after a step-down.
  std::function<void()> forget_picks;
  // Shows the measured line as a lower bound at this reading while a follow-down
  // run is open (0 withdraws it).
  std::function<void(double reading)> contest;
};

// The tx branch: true when a commit answered with more than "hold" or a
// demotion changed the line. The historic floor runs before it (its own step).
bool decide_tx(const TxDecisionInput& in, TxDecisionState& state, const TxDecisionHooks& hooks);

// The onset-commit: "up", "down", "refresh", "hold", or empty when nothing was tried.
// own_onset_Bps is this upload's idle-gated onset (nullopt: it gave none). The
// cluster is this upload's reading only where that onset is part of it: then
// its median is published as the upload's latest and committed as its
// reading; otherwise (after a rate change the cluster holds the old rate) it
// is committed as a cluster's value and the upload's latest stays its own.
std::string tx_onset_commit(double epoch_time_s, double sent_Bps, bool corroborate, double now_s,
                            const TxDecisionState& state, const TxDecisionHooks& hooks,
                            std::optional<double> own_onset_Bps);

// A flood may go only to a dotted-quad IPv4 literal in the documentation ranges
// (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24): no real host is ever flooded.
bool is_checked_flood_sink(const std::string& host);

// The queue-slope verdict says the uplink queue stood through the upload: its
// word is "plateau", "slope" or "inconclusive" (a drain fit that failed), so
// every RTT after the first stood above the idle baseline, and either by
// excess_ms throughout or, still filling, it rose by tail_ms over the second
// half; the one or the other must exceed floor_ms and kQueueStoodMinMs. The
// line, not the application, held the sender then.
constexpr double kQueueStoodMinMs = 2.0;
[[nodiscard]] bool uplink_queue_stood(const std::string& backlog, double excess_ms, double floor_ms,
                                      double tail_ms = 0);

// The series' mean rate (bytes/s) from its first poll to its last; 0 for
// fewer than two polls.
[[nodiscard]] double series_mean_rate(const PollSeries& series);

}  // namespace lineest
