// The commit gate of the line values: every change of what the estimator believes
// the rx or tx line speed to be passes through LineCommitter::commit_line.
//   reading -> cap to the attachment (link speed, x 0.8 on Wi-Fi; the per-gateway
//   WAN rate unless a faster wired link) -> shared window (line_share.h: others'
//   or LAN bytes beside ours hold the reading or make it a lower bound)
//   -> tier precedence -> shared-line de-rate
//   -> apply_line_commit (up / refresh / down / hold) -> bookkeeping: tier, seat
//   record, wired WAN rate, high-water mark, persist
// It owns the two committed lines and their companions (tiers, step-down and
// measurement histories, held candidates, re-measure requests); they are guarded
// by the estimator's main mutex, which the committer takes for short sections only,
// never across a link query of its own, a save, a trace line or the listener.
#pragma once

#include "lineest/decisions/commit.h"
#include "lineest/decisions/line_share.h"
#include "lineest/decisions/reading_gate.h"
#include "lineest/store/line_store.h"

#include <array>
#include <functional>
#include <mutex>
#include <string>

namespace lineest {

struct Sample;

// The kind a learned-state hook's save hands the listener in place of a commit
// source: the value saved is a NIC or line fact, no line reading.
inline constexpr int kLearnedStateTag = 3;

// The tag of a commit of a value several transfers agree on (a cluster of
// epochs' picks or onsets): it moves the line as any commit does, but it is no
// reading of the transfer being decided, whose latest stays its own reading
// (after a rate change the cluster still holds the old rate).
inline constexpr char kClusterTag[] = "cluster";

// What an optional observer of the commit gate and the persist point receives
// (value in kbit/s).
struct LineEvent {
  std::string tag;
  int direction = 0;
  double value_kbps = 0;
  int tier = 0;
  CommitSource source = CommitSource::passive;  // a save's tag: kLearnedStateTag from the hooks
  // "hold:superseded-gen", "hold:weaker-tier-override", "hold:precedence", the
  // verdict, or a save's "persist:write" / "persist:drop-stale"
  std::string reason;
  bool flag = false;  // the commit changed graded state; for a save, that it was not stale
};
using LineEventListener = std::function<void(const LineEvent&)>;

// Measured-interface link facts as interface_link reports them.
struct CommitLinkFacts {
  double rx_Bps = 0;
  double tx_Bps = 0;
  bool wireless = false;
  int if_type = 0;
};

// The evidence a stored value (a committed rate, a high-water mark) comes back
// with at start-up: what it was stored with, and a download's sent is its mean
// while busy.
[[nodiscard]] ReadingEvidence stored_evidence(int direction, const CommittedRate& stored);
[[nodiscard]] ReadingEvidence stored_evidence(int direction, const HighWater& stored);

// median of the (time, value) list after appending (now, value), keeping entries
// at most window_s old and then the last n.
double merge_measure_history(CandidateHistory& history, double now, double value, std::size_t n, double window_s);

class LineCommitter {
 public:
  // What the gate reads from and hands to the rest of the estimator. An empty
  // member means "not available": no link facts (no link cap), no shared-line
  // monitor, no store (nothing kept or saved), no router-FIFO step.
  struct Services {
    std::function<bool()> generation_current;  // the clear generation is the start-up's
    std::function<std::optional<CommitLinkFacts>()> link_facts;
    std::function<bool()> shared_derate;  // the setting; called with the main mutex held
    std::function<bool()> line_shared;    // the shared-line monitor's flag
    // Other traffic over the window the reading comes from (the epoch being
    // decided, else the monitor's standing verdicts); empty: none known.
    std::function<LineShare()> line_share;
    std::function<LineStore*()> store;
    // The persist point: saves the store when the generation is current.
    std::function<void(const std::string& tag, int direction, double value, int tier, CommitSource source,
                       bool notify)>
        persist;
    std::function<void(const std::string& line)> log;
    // The line the epoch being decided writes (the gate's sentences join it);
    // empty: they are trace lines of their own.
    std::function<void(const std::string& text)> note;
    std::function<double()> steady_now_s;  // the estimator's steady clock, s (empty: 0)
    std::function<std::int64_t()> unix_ms;  // its wall clock, for the change stamps (empty: the commit's now)

    // The measured tx line, after every commit once there is one, re-converts the
    // line's stored router FIFO reading (the persist that follows saves it); true
    // when it changed.
    std::function<bool(LineRecord& line, double tx_Bps)> reconvert_router_fifo;
    std::function<void()> measured_tx_committed;  // releases a stage waiting for a measured tx line; main mutex held
    // A measured commit moved the direction's line by more than line_move_share:
    // what was read on the line before (its ballpark history, fused picks,
    // onset clusters) no longer speaks for it. Called without the gate's lock.
    std::function<void(int direction, double from_Bps, double to_Bps, double now)> line_moved;
  };

  LineCommitter(std::mutex& main_mutex, Services services);

  // ---- the reading gate (reading_gate.h) ----
  // The transfer being decided for the direction: until close_reading every
  // value of the direction passes the gate with its evidence; outside one a
  // value passes with a probe's (a burst carries its own checks).
  void open_reading(int direction, const ReadingEvidence& evidence);
  // What the decision learns of its transfer as it reads it.
  void update_reading(int direction, const std::function<void(ReadingEvidence&)>& update);
  // The transfer's latest goes out (its line value, else its bound, else what
  // it read) and its evidence is forgotten.
  void close_reading(int direction);
  // The evidence is forgotten and no latest goes out (a stored line's).
  void forget_reading(int direction);
  // The gate with the direction's evidence (own: a value's own, in place of
  // the open reading's); a moved or refused value is said.
  ReadingVerdict admit(int direction, Outlet outlet, double value, int tier = 0,
                       const ReadingEvidence* own = nullptr);
  // A lower bound the transfer states without committing it: the gated value
  // (0: refused), kept as the transfer's bound for its latest.
  double state_bound(int direction, double value);
  // The row's newest reading. Inside a reading it is a proposal the
  // transfer's outcome replaces; outside one it goes out at once. An estimate
  // (a start-up ballpark) goes out only where the line is not measured.
  void propose_latest(int direction, double value, bool bound = false, bool estimate = false);
  // The high-water mark a reading of the direction raises: the gated value
  // with the evidence it passed with (the open reading's, else a probe's), at
  // time t; nullopt when the gate refused it.
  std::optional<HighWater> admit_mark(int direction, double value, double t);
  // A stored mark at start-up, through the gate with the evidence it was stored
  // with: the mark that may be shown, seed the line and floor it (bps 0 when
  // refused; the sentence says why).
  HighWater restore_mark(int direction, const HighWater& stored);
  // Moves the committed line down to target through the gate (a follow run, a
  // demotion): edit runs under the main mutex with the gated value and says
  // whether it moved the line; the seat's stored value follows. False when the
  // gate refused or the edit did not move it.
  bool lower_locked(int direction, double target,
                    const std::function<bool(double gated, CommittedLine& line, int& tier,
                                             CandidateHistory& stepdown)>& edit);

  CommitVerdict commit_line(int direction, double value, double confidence, CommitSource source, double now,
                            double hwm_max_age, bool hwm_enabled, LineRecord& line, int tier, int corroborated,
                            bool clean, const std::string& tag, bool track_small_drop);
  CommitVerdict commit_measured_tx(const std::string& tag, double value, double now, double hwm_max_age,
                                   bool hwm_enabled, LineRecord& line, double* combined_out = nullptr);
  std::string commit_verdict_text(int direction, CommitVerdict verdict);
  CommittedLine committed_line(int direction);
  int tier(int direction);
  // A reading held back (0 clears it); cluster: a value several transfers
  // agree on, which is no reading of the open transfer (kClusterTag).
  void set_held_candidate(int direction, double value, bool cluster = false);
  double held_candidate(int direction);
  bool check_low_cluster(int direction, double value, const std::string& detail,
                         const std::function<void(const std::string&)>& note);
  double mark_measured_commit(int direction);
  // The direction's line, when set below the measured tier, is a lower bound
  // that the next measured reading replaces, above or below it.
  void mark_lower_bound(int direction);
  // A filled transfer read the measured line well below its value: until the
  // follow-down decides either way, the live sample shows what that transfer
  // proved, as a lower bound, instead of the old value as measured. One well
  // above it (a follow-up run) leaves the old value shown, as a lower bound.
  // A reading of 0 withdraws it; so does a committed value that comes near the
  // reading.
  void set_contested(int direction, double reading);
  double last_measured_commit_s(int direction);
  // Runs edit on the direction's committed line, tier and step-down history with
  // the main mutex held (the decisions' demotions). edit must not call back
  // into the committer.
  void edit_locked(int direction,
                   const std::function<void(CommittedLine& line, int& tier, CandidateHistory& stepdown)>& edit);
  // Reads and clears the direction's re-measure request.
  bool take_remeasure_request(int direction);
  // The line moved (a follow-down, a follow-up, a step-down): the measurement
  // history of the direction's measured bursts no longer speaks for it.
  void forget_measure_history(int direction);

  // The per-line reset before the start-up sequence re-runs: lines, tiers, requests.
  void reset_line_state();
  // A user clear: as above, and the candidate histories are emptied too.
  void reset_for_clear();

  // max_rx / max_tx (kbit/s), their Unix-ms times and the ballpark flags of the
  // live sample from the committed lines. The caller holds the main mutex.
  void copy_line_values_locked(Sample& sample) const;

  void set_line_event_listener(LineEventListener listener);
  void notify_line_event(const std::string& tag, int direction, double value, int tier, CommitSource source,
                         const std::string& reason, bool flag);

 private:
  void on_line_committed(int direction, CommitVerdict verdict, int tier, LineRecord& line, bool clean, double value);
  std::optional<CommitLinkFacts> link_facts() const;
  void say(int d, const std::string& text);
  // The direction's committed value as the seat stores it, with the evidence it went out with.
  CommittedRate stored_rate_locked(int d) const;

  // The transfer being decided, and what it gave so far (its latest).
  struct OpenReading {
    bool open = false;
    ReadingEvidence evidence;
    double line_Bps = 0;      // a value it offered the line (committed or held)
    double bound_Bps = 0;     // the bound it stated
    double proposed_Bps = 0;  // what else it read
    bool proposed_bound = false;
  };
  struct Latest {
    double value_Bps = 0;
    bool bound = false;
    std::int64_t unix_ms = 0;
  };

  std::mutex& mu_;
  Services svc_;
  // Guarded by mu_.
  std::array<CommittedLine, 2> lines_{};
  std::array<int, 2> tier_{0, 0};
  std::array<CandidateHistory, 2> stepdown_history_{};
  std::array<double, 2> held_{0, 0};
  std::array<double, 2> last_measured_commit_s_{0, 0};
  std::array<bool, 2> remeasure_request_{false, false};
  // The committed value is our share of a shared window: any measured reading above it supersedes it.
  std::array<bool, 2> shared_lower_bound_{false, false};
  CandidateHistory tx_measure_history_;
  // Measured-tier readings from windows no meter witnessed (time s, bytes/s).
  std::array<CandidateHistory, 2> unwitnessed_{};
  // The contesting reading; shown only while it sits below the band under the committed value.
  std::array<double, 2> contested_{0, 0};
  std::array<OpenReading, 2> reading_{};
  std::array<bool, 2> probe_{false, false};  // a burst's measurement commits inside a reading
  std::array<Latest, 2> latest_{};
  // The evidence the committed value went out with (stored with it).
  std::array<ReadingEvidence, 2> value_evidence_{};
  LineEventListener listener_;
};

}  // namespace lineest
