// RealEstimator: the one implementation of ILineEstimator. One object holds the
// estimator's state: its options, the user settings, the published records,
// the trace log, the estimator thread and its locks, and the members of the
// other subsystems it drives. Its methods are spread over the subsystems; each
// group below names the files that define it.
//
// Locks: mutex_ (the main mutex) guards running_, setup_, sample_,
// adapter_info_, the request flags and the cached capability state; it is held
// only for short copies and stores, never across a wait on anything but cv_, a
// measurement, a file operation or a callback. The trace log has its own mutex,
// the ping log its own; they are never nested. Callbacks run with no lock held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/analysis/live_rate.h"
#include "lineest/analysis/robust_stats.h"
#include "lineest/analysis/throughput_evidence.h"
#include "lineest/core/backoff_watch.h"
#include "lineest/core/capture_handover.h"
#include "lineest/core/capture_trigger.h"
#include "lineest/core/estimator.h"
#include "lineest/core/held_rate_watch.h"
#include "lineest/core/organic_step.h"
#include "lineest/gateway/wan_byte_span.h"
#include "lineest/core/ping_log.h"
#include "lineest/core/resources.h"
#include "lineest/core/trace_log.h"
#include "lineest/core/transfer_runs.h"
#include "lineest/decisions/line_commit.h"
#include "lineest/capture/capture_access.h"
#include "lineest/capture/flow_capture.h"
#include "lineest/decisions/line_follow.h"
#include "lineest/estimator/estimator_services.h"
#include "lineest/estimator/nic_law_members.h"
#include "lineest/estimator/passive_members.h"
#include "lineest/estimator/deepcal_members.h"
#include "lineest/estimator/router_fifo_members.h"
#include "lineest/netenv/attachment_watch.h"
#include "lineest/netenv/flood_route.h"
#include "lineest/netenv/path_watch.h"
#include "lineest/netenv/sent_tally.h"
#include "lineest/netenv/wifi_monitor.h"
#include "lineest/os/http_client.h"
#include "lineest/os/route_events.h"
#include "lineest/sched/auto_burst_sched.h"
#include "lineest/sched/network_cost.h"
#include "lineest/sched/startup_budget.h"
#include "lineest/sched/startup_pass.h"
#include "lineest/probes/band_search.h"
#include "lineest/probes/flood.h"
#include "lineest/probes/tx_read_why.h"
#include "lineest/sched/router_fifo.h"
#include "lineest/sched/rx_burst_gate.h"
#include "lineest/sched/rx_ladder.h"
#include "lineest/store/line_identity.h"
#include "lineest/store/line_store.h"
#include "lineest/store/press_log.h"
#include "lineest/usage/dump_service.h"
#include "lineest/usage/usage_recorder.h"

namespace lineest {

class ConnectionLedger;

// Version text of the start-up line and the uploader's build number.
inline constexpr const char* kEstimatorVersionText = "v0.9 build 2112";
inline constexpr int kEstimatorBuild = 2112;

// The current organic rates and line values, written by the estimator thread
// each sampling step and read by the shared-line monitor; fields are atomic on
// their own (no consistency across fields).
struct LiveRates {
  std::atomic<double> rx_Bps{0};
  std::atomic<double> tx_Bps{0};
  std::atomic<double> trigger_Bps{0};
  std::atomic<double> line_rx_Bps{0};
  std::atomic<double> line_tx_Bps{0};
  std::atomic<double> wan_rx_Bps{0};
  std::atomic<double> wan_tx_Bps{0};
  std::atomic<bool> wan_valid{false};
  std::atomic<bool> wireless{false};
  // An active burst of our own runs (or ended at own_burst_end_s, steady s): the
  // WAN meter's traffic of that time is ours, not other devices'.
  std::atomic<bool> own_burst{false};
  std::atomic<double> own_burst_end_s{0};
  // Below this rate (bytes/s) our own traffic is quiet: the shared-line monitor's busy bar.
  std::atomic<double> quiet_floor_Bps{0};
  // The interface's byte totals and the span they share with the WAN meter's reads.
  OwnByteHistory own_bytes;
  std::mutex wan_span_mutex;
  WanByteSpan wan_span;
};

// The timing record handed with each captured burst to the epoch evaluation.
struct EpochTiming {
  bool flag = false;
  double close_unix_s = 0;
  double close_steady_s = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  double min_rtt_ms = 0;
  double trigger_Bps = 0;
  int top_up = 0;
  std::int64_t end_qpc = 0;
  // The capture's start on the poll clock (monotonic µs; 0: not known, as in older records).
  std::int64_t start_qpc = 0;
  std::string verdict;
  // The queue slope's lowest RTT above the idle baseline (ms), 0 without a verdict.
  double backlog_excess_ms = 0;
  // How far its RTT rose over the second half of the upload (ms), 0 without a fit.
  double backlog_tail_ms = 0;
  // The rate the uplink queue drained at while it stood (bytes/s, counted
  // bytes) and the span of its fit (ms); 0 when none.
  double backlog_drain_Bps = 0;
  double backlog_drain_span_ms = 0;
  // What the line carried in the slowest stretch the sender held the queue
  // standing through (bytes/s, counted bytes); 0 when none.
  double backlog_drain_slowest_Bps = 0;
  // The sampler saw the queue empty later while the sender sent on.
  bool backlog_emptied = false;
  // The queue slope's seed (bytes/s, wire bytes; 0: none): it goes out, through
  // the reading gate, once the upload's decision has read the transfer.
  double slope_seed_Bps = 0;
  // A download's: the RTT sampler met the line's downlink queue standing (the
  // line, not the sender, held the download).
  bool downlink_queue_stood = false;
  // The sampler had enough points under the download to judge that queue:
  // where it did and the queue never stood, nothing shows the line held it.
  bool downlink_queue_judged = false;
  // Why the transfer the epoch captured was not whole and undisturbed (a cut
  // of its attachment, TCP timing out, the rest of a cut transfer: a
  // PathWatch reason), settled when the epoch is decided; empty: it was whole.
  // Such an epoch gives no reading (RealEstimator::discard_disturbed_epoch);
  // the reading gate's evidence carries it as `disturbed`.
  std::string cut_by;
};

// What a held epoch waits for before it is decided.
struct EpochHold {
  bool lane = true;       // the per-flow byte lane catching up with its end (at most kPendingTimeoutUs)
  bool transfer = false;  // its transfer's end (or the hold cap): it still ran at the capture's close
  int dir = 0;            // the captured direction: 0 rx, 1 tx
  // Where its transfer began (monotonic µs; 0: the capture's start).
  std::int64_t transfer_start_us = 0;
  // The captured direction's mean rate over the capture (bytes/s; 0: unknown).
  double rate_Bps = 0;
};

// What the main loop knew of an epoch's start: the quiet gap before its onset,
// the onset's direction (1 rx, 2 tx) and wall-clock stamp, and how many
// samples of the capture are pre-roll.
struct EpochLoopFacts {
  double pre_idle_gap_us = 0;
  int pre_idle_dir = 0;
  double pre_idle_unix_s = 0;
  std::int64_t preroll = 0;
  bool meter_watched = false;  // a WAN meter gave the line's counts at the time
  double path_rtt_ms = 0;      // the path's minimum RTT to its first hops (0: not measured)
  // TCP segments sent and resent over the capture (an upload's own, in its
  // segment size, where its connections said; -1: unknown).
  double sent_segments = -1;
  double resent_segments = -1;
};

// Path facts the start-up sequence hands to the main loop (fixed for one run).
struct MainLoopArgs {
  int ifindex = 0;
  std::string target;  // probe target of the path
  int dp_ttl = 0;
  double gate_idle_ms = 0;
  double gate_idle_mad_ms = 0;
  bool gate_ok = false;
  bool seat_floor_known = false;
  double seat_floor_ms = 0;
  double coalescing = -1;
  double hwm_fresh_s = 0;
  LineIdentity identity;
};

// One answered probe of the RTT sampler beside an upload burst.
struct RttSamplerPoint {
  double ms_since_first = 0;
  double rtt_ms = 0;
  double tx_octets_since_first = 0;
};

// How a burst was started: automatic bursts keep the active-duty spacing (measured
// from the later of the last active end and reference_s); a user's press does not.
struct BurstOptions {
  bool automatic = false;
  double reference_s = 0;  // steady s
  std::string by = "button";  // "button", "timer", "remeasure"
};

// The automatic-burst timers (steady s; estimator thread only). Index 0 rx, 1 tx.
struct AutoBurstTimers {
  double session_start = 0;  // the loop's first tick after the start or a start-up run again
  double last_busy = 0;
  double last_commit[2] = {0, 0};
  double commit_seen[2] = {0, 0};  // the line decisions' last measured commit stamps already taken
  double last_press[2] = {0, 0};
  double retry_after[2] = {0, 0};
  std::string wait_traced[2];
  AutoBurstNoValueBook no_value;   // automatic attempts in a row that ran and gave no value, by network
  unsigned values[2] = {0, 0};     // values the direction's bursts and measured commits gave
};

// What the evaluation of an rx ladder found: the fit, the outcome word of a
// refusal ("gateway", "no_samples", "no_tx", "no_output", "knee_peak", "ceiling")
// and the commit's verdict of a committed ballpark.
struct RxLadderReport {
  bool has_fit = false;
  FirstByteFit fit;
  std::string outcome;
  std::string commit_text;
  std::string commit_word;
  int tier = 0;  // the grade a candidate was committed at
};

// The epoch hub's and the pending slot's members (lineest/estimator/epoch_evaluation.h).
struct EpochEvaluationState;
struct EpochEvaluationStateDeleter {
  void operator()(EpochEvaluationState* state) const;
};
struct PendingEpoch;
// The raise gate's, Wi-Fi guards' and onset idle gate's members (lineest/decisions/guard_state.h).
struct DecisionGuardState;
struct DecisionGuardStateDeleter {
  void operator()(DecisionGuardState* state) const;
};
// The rx decision's and its steps' members (lineest/decisions/rx_members.h).
struct RxMembers;
struct RxMembersDeleter {
  void operator()(RxMembers* members) const;
};
struct EpochDecisionInput;
struct TxTopUpHooks;
struct CaptureLevelOps;
struct LoadedRttSample;
// The tx decision's and the tx queue slope's members (estimator_tx.cpp).
struct TxMembers;
struct TxMembersDeleter {
  void operator()(TxMembers* members) const;
};
struct TxLineHooks;
// The per-flow tick's members: capture, ledger, byte lane (lineest/estimator/flow_tick_members.h).
struct FlowTickMembers;
struct FlowTickMembersDeleter {
  void operator()(FlowTickMembers* members) const;
};
struct OnsetFunnel;
struct DpRttInflation;
struct ModerationRate;
struct RaiseVeto;
struct WanFloor;
struct LineSource;
struct GidAsyncChannel;

class RealEstimator final : public ILineEstimator {
 public:
  explicit RealEstimator(Config config, EstimatorDeps deps = {});
  ~RealEstimator() override;
  RealEstimator(const RealEstimator&) = delete;
  RealEstimator& operator=(const RealEstimator&) = delete;

  // ---- ILineEstimator, in its order (real_estimator.cpp) ----
  void start(EstimatorCallbacks callbacks) override;
  void stop() override;
  void pressRxBurst() override;
  void pressTxBurst() override;
  void requestDeepCal() override;
  void cancel() override;
  AdapterInfo adapterInfo() override;
  Setup setup() override;
  void setSetup(const Setup& setup) override;
  Caps caps() override;
  Caps refreshCaps(bool grant_declined) override;
  UsageRecorder* usageRecorder() override;
  void setUploadConsent(bool consent) override;
  std::vector<std::string> readTrace(std::size_t n) override;
  void clearAll() override;
  void clearTrace() override;
  std::string storeSaveFault() override;  // estimator_store.cpp
  std::string traceWriteFault() override { return trace_.write_fault(); }

  // ---- core: state access (real_estimator.cpp) ----
  bool is_running();
  bool metered_large_allowed();
  const Config& config() const { return config_; }
  // The clock every time reading and wait of the estimator goes through.
  Clock& clock() { return *clock_; }

  // ---- core: trace log (real_estimator.cpp, trace_log.*) ----
  void log(std::string_view text);
  void log_block(std::string_view header, std::string_view block);
  void log_day_header();
  void note(std::string_view text);
  void flush_note();
  TraceLog& trace() { return trace_; }

  // ---- core: publication and status (publication.cpp) ----
  void publish_sample(bool rx_burst, bool tx_burst);
  // The heartbeat thread: a sample every second with the rates of that second
  // while the estimator thread is held by a measurement (publication.cpp).
  void start_heartbeat();
  void stop_heartbeat();
  void heartbeat_body();
  // Every publication carries the mean live rates of the last second (live_rate.h).
  void refresh_live_rates();
  // The row's newest reading, through the reading gate.
  void publish_candidate(bool is_rx, double bytes_per_s);
  // A start-up ballpark as the row's newest reading: only where the line is
  // not measured (on a seat whose line came back measured it is no reading).
  void publish_ballpark(bool is_rx, double bytes_per_s);
  void publish_stored_line(const LineRecord& line);
  void publish_calibration_progress();
  void start_shaper();
  void pump_shaper_status();
  void watch_resources();

  // ---- core: main loop (main_loop.cpp) ----
  // The estimator thread's body: start-up, then the main loop, again after each
  // restart, until the loop reports the stop.
  void estimator_thread_body();
  bool main_loop(const MainLoopArgs& args);
  // The main loop's state across passes and within one pass.
  struct MainLoopState {
    double last_active = 0;       // end of the last active measurement (steady s)
    double seen_last_active = 0;  // last_active when the throughput windows were last cleared
    int backoff_level = 0;
    double backoff_until = 0;
    double last_pub = 0;
    double last_above_floor = 0;
    double last_busy = 0;
    double link_Bps = 0;
    bool wireless = false;
    CaptureTrigger trigger;           // as last refreshed
    double trigger_refresh_s = -1e9;  // steady s of that refresh
    std::optional<AttachmentWatch> attachment;  // the measured link, checked once a second
  };
  struct MainLoopPass {
    Setup setup;
    CaptureTrigger trigger;  // each direction's capture trigger
    double trigger_Bps = 0;  // the trigger of the step's direction (the rx one before the step)
    double floor_Bps = 0;
    bool hwm = false;
    bool backoff_in_force = false;
    double now = 0;  // steady s of the sampling step
    OrganicStep step;
  };
  enum class LoopEnd { go_on, stop, restart };
  // The main loop's steps, in the order each pass runs them.
  MainLoopState loop_begin(const MainLoopArgs& args);
  void loop_take_history_reset(MainLoopState& st);
  MainLoopPass loop_take_settings(const MainLoopArgs& args, MainLoopState& st);
  void loop_release_held_epoch(MainLoopState& st, const MainLoopPass& pass);
  bool loop_deep_calibration(const MainLoopArgs& args, MainLoopState& st);
  void loop_read_tcp_statistics();
  bool loop_sampling_step(const MainLoopArgs& args, const MainLoopState& st, MainLoopPass& pass);
  void loop_live_rates(MainLoopState& st, const MainLoopPass& pass);
  void publish_wan_byte_span();
  void feed_capture_bytes(const PacedPoll& poll, const IfCounters& base);
  void loop_ping_cadence(const MainLoopArgs& args, MainLoopState& st, const MainLoopPass& pass);
  void loop_relay_monitors();
  LoopEnd loop_once_a_second(const MainLoopArgs& args, MainLoopState& st, const MainLoopPass& pass,
                             const LineRecord& line);
  LoopEnd loop_restart_request();
  LoopEnd loop_burst_capture(const MainLoopArgs& args, MainLoopState& st, const MainLoopPass& pass);
  bool wait_for(double seconds);
  void reset_histories_if_requested();
  void reset_line_state();
  void reset_session_state(int ifindex);
  void set_measured_interface(int ifindex);
  void set_process_priority(bool raise);
  std::uint64_t loop_passes() const { return loop_passes_.load(); }
  void idle_ping(const MainLoopArgs& args, bool busy);
  // Counter read, probes and link facts through the injected seams or the real ones.
  IfCounters read_counters(int ifindex);
  std::optional<double> echo(const std::string& addr, int ttl, int timeout_ms, int payload_bytes);
  std::optional<double> echo_once(const std::string& addr, int ttl, int timeout_ms, int payload_bytes);
  std::optional<double> udp_probe(const std::string& addr, int ttl, int port, double timeout_s);
  double link_speed_Bps(int ifindex);
  bool is_wireless(int ifindex);

  // ---- core: organic burst capture (burst_capture.cpp) ----
  // hwm: the high-water mark in force for this pass (hwm_active). handed_over
  // (may be null): the capture ended because the other direction took over; it
  // skipped its cool-down, and the other direction's onset facts are set.
  bool capture_burst(const MainLoopArgs& args, bool tx, bool hwm, double* last_active, double backoff_max_secs,
                     int* backoff_level, double* backoff_until, bool* handed_over = nullptr);
  std::pair<bool, bool> poll_step(std::int64_t qpc_now, double* last_active);  // {outcome, released}
  void log_handover(const CaptureHandover& handover, bool captured_tx, bool in_capture);
  // An upload's resent share from what its own connections sent and resent
  // over the capture (SentTally), in place of the namespace's counters.
  void take_own_resent_share();
  // The cool-down after a capture of tx (or rx); it ends early when a transfer
  // in the other direction runs alone (BackoffWatch::other_direction_transfer),
  // or when handover (may be null; it goes on from base, the counters read at
  // base_t_s) sees the other direction take over.
  bool wait_polling(double seconds, bool captured_tx, double* last_active, double backoff_max_secs,
                    int* backoff_level, double* backoff_until, CaptureHandover* handover = nullptr,
                    const IfCounters& base = {}, double base_t_s = 0);
  // The RTT sampler beside an upload burst (holds the probe mutex): windows of
  // probes until one meets the uplink queue standing above idle_ms (out), then
  // on (later) until deadline_ms (the capture's end, on the monotonic clock)
  // leaves no room, or until the capture handed over (handed_over).
  void burst_rtt_sampler(const std::string& target, int ttl, int ifindex, double idle_ms, double dispersion_ms,
                         double deadline_ms, std::vector<RttSamplerPoint>* out,
                         std::vector<std::vector<BacklogSample>>* later,
                         const std::atomic<bool>* handed_over);
  // With --sat-gate: the TTL probe series beside a burst (holds the probe mutex).
  // It ends when capture_over turns true.
  void burst_ttl_series(const std::string& target, int ttl, int ifindex, std::vector<LoadedRttSample>* out,
                        const std::atomic<bool>* capture_over);

  // ---- line decisions: epoch hub and pending epochs (lineest/decisions/epoch_*.cpp) ----
  // Evaluates one closed epoch; true when a commit answered with more than "hold".
  bool evaluate_epoch(const CapturedEpoch& epoch, const MainLoopArgs& args, bool hwm, double* last_active,
                      EpochTiming& timing);
  // An epoch whose transfer was disturbed (timing.cut_by) gives no reading:
  // true after its one trace sentence "epoch discarded, no reading: <reason>";
  // false (nothing written) for a whole transfer.
  bool discard_disturbed_epoch(const EpochTiming& timing);
  void sample_medium_utilisation(int ifindex);
  void assess_counter_regime();
  // Start-up: a new measured interface empties the regime history; a re-run
  // resets it; either way the regime lines are traced afresh.
  void reset_counter_regime(int ifindex);
  void trace_line_speed();
  // Holds a closed epoch in the pending slot (a held one is decided first):
  // `hold` says what it waits for (the byte lane, its transfer's end).
  void stash_pending_epoch(CapturedEpoch epoch, const MainLoopArgs& args, bool hwm, const EpochTiming& timing,
                           double* last_active, double backoff_max_secs, int* backoff_level, double* backoff_until,
                           const EpochHold& hold = {});
  bool replay_pending_epoch(double* last_active);
  // The poll step's release: replays the held epoch when what it waits for
  // came: the byte lane (lane_us, 0 when unknown) caught up or that wait timed
  // out, and its transfer ended or the hold cap passed; empty when it keeps waiting.
  std::optional<bool> release_pending_epoch(std::int64_t lane_us, std::int64_t now_us, double* last_active);
  // A held epoch is decided now, with what is known ("superseded"): a new
  // capture needs the slot. passive_capture_backoff follows its outcome.
  void supersede_pending_epoch(double* last_active, double backoff_max_secs, int* backoff_level,
                               double* backoff_until);
  void drop_pending_epoch(std::string_view reason);
  bool pending_epoch_held() const;
  // The held epoch waits for the end of a transfer in this direction that
  // still runs, and the traffic now (rate_Bps; 0: unknown) is that transfer's
  // (not a faster one on top of it): it is not captured again.
  bool held_transfer_running(bool tx, double rate_Bps) const;
  EpochEvaluationState& epoch_state();
  // Puts a WAN meter in place of the one in use (a replayed record's reads) and
  // returns that one; the loop must not run meanwhile.
  std::unique_ptr<WanMeterView> exchange_wan_meter(std::unique_ptr<WanMeterView> meter);
  // Link rate of the measured interface: direction 1 tx, any other rx; 0 when unreadable.
  double link_rate(int direction);
  // The pass's capture triggers from the setting and what the line is known to
  // carry; traces a change.
  CaptureTrigger refresh_capture_trigger(double setting_Bps);
  // The trigger of one direction as last refreshed (the setting before the first refresh).
  double capture_trigger_for(bool tx);

  // ---- line decisions: the commit gate (lineest/decisions/estimator_commit.cpp) ----
  CommitVerdict commit_line(int direction, double value, double confidence, CommitSource source, double now,
                            double hwm_max_age, bool hwm_enabled, LineRecord& line, int tier, int corroborated,
                            bool clean, const std::string& tag, bool track_small_drop);
  // A lower bound (tier 2): what a transfer carried at least, replaced by the
  // next measured reading above or below it.
  CommitVerdict commit_lower_bound(int direction, double value, double now, double hwm_max_age, bool hwm_enabled,
                                   LineRecord& line);
  CommitVerdict commit_measured_tx(const std::string& tag, double value, double now, double hwm_max_age,
                                   bool hwm_enabled, LineRecord& line, double* combined_out = nullptr);
  std::string commit_verdict_text(int direction, CommitVerdict verdict);
  CommittedLine committed_line(int direction);
  bool check_low_cluster(int direction, double value, const std::string& detail,
                         const std::function<void(const std::string&)>& note);
  double mark_measured_commit(int direction);
  // Copies the committed line values and their ballpark flags into the live sample.
  void publish_line_values();
  LineCommitter& line_commit() { return commit_; }
  // The reading gate's scope over one direction's decision of one epoch: it
  // opens the transfer's evidence (whether it was whole, from the epoch's
  // timing), takes what the decision learns of it, and at its end closes it:
  // the transfer's latest goes out.
  class ReadingScope {
   public:
    ReadingScope(RealEstimator& estimator, int direction, const EpochDecisionInput& epoch);
    ~ReadingScope();
    ReadingScope(const ReadingScope&) = delete;
    ReadingScope& operator=(const ReadingScope&) = delete;
    // Others used the line beside the transfer; the router counted this crossing it (0: not judged).
    void shared(bool others, double counted_Bps);
    // An upload's sent caps what it shows and what the line carried of it (its
    // queue's drain) is certain; a download's sent is its mean while busy (it
    // caps bounds only) and its held second may hold a boost bucket's drain.
    void read(double sent_Bps, double carried_Bps, bool paced, bool upload);
    // A guard that would hold a measured value of this transfer (bucket: as
    // one no longer than a boost bucket).
    void guard(const std::string& why, bool bucket);

   private:
    RealEstimator& estimator_;
    int direction_;
  };
  const ThroughputWindows& throughput_windows() const { return throughput_windows_; }

  // ---- line decisions: raise gate and onset idle gate (lineest/decisions/estimator_raise_gate.cpp,
  // estimator_onset_gate.cpp) ----
  DecisionGuardState& guard_state();
  RaiseVeto raise_veto(int kind, int direction, double candidate, int lan_flows, bool lan_veto_on,
                       double span_start, double span_end, bool count);
  std::string raise_hold_reason(int kind, int direction, double candidate);
  std::string drain_guard_warmup(int kind, int direction, double candidate, bool have_incumbent, double incumbent);
  std::optional<std::string> occupancy_veto_reason(int kind, int direction, double candidate);
  LineSource passive_batch_period(bool is_tx);
  // Wi-Fi guards (lineest/decisions/estimator_wifi_guards.cpp): line_bps in bits/s (0: no line).
  void wifi_guards(const PollSeries& series, double line_bps, bool is_rx, double epoch_time_s,
                   const std::function<void(const std::string&)>& note);
  void reset_guard_state();
  // WAN floor hold (lineest/decisions/estimator_wan_floor.cpp): true when a commit changed a line.
  bool wan_floor_hold(double now, double hwm_max_age, bool hwm_enabled, LineRecord& line);
  WanFloor wan_floor(int direction);
  double onset_idle_gate_period(bool is_tx);

  // ---- line decisions: the rx decision and its steps (lineest/decisions/estimator_rx.cpp) ----
  RxMembers& rx_members();
  EpochLoopFacts loop_facts() const;
  void set_loop_facts(const EpochLoopFacts& facts);
  // The path's minimum RTT to its first hops: the recorded one in a replay.
  double path_rtt_ms() const;
  bool decide_rx(const EpochDecisionInput& in);
  void rx_historic_floor(const PollSeries& rx, LineRecord& line, double now, bool lan_veto_on);
  bool rx_self_heal(double value, double now, LineRecord& line, double trigger_Bps);
  bool rx_persistent_below(double now, double onset, double hwm_max_age, bool hwm_enabled, LineRecord& line,
                           const std::function<void(const std::string&)>& note);
  bool commit_fused_pick(int direction, double value, double weight, double now, double hwm_max_age,
                         bool hwm_enabled, LineRecord& line, const std::function<void(const std::string&)>& note,
                         bool verified, double weight_floor, double acked_rate, int lan_flows, bool lan_veto_on);
  void harvest_evidence(std::int64_t epoch_end_qpc, double epoch_time_s, bool discard, bool lan_veto_on);
  void measure_buffer_depth(const CapturedEpoch& epoch, double now);
  std::optional<ModerationRate> warm_flight(const CapturedEpoch& epoch, bool rx_side);
  void analyze_micro_macro(const PollSeries& rx, bool rx_dominant, const std::vector<std::uint8_t>& marks);
  void summarize_rx_bursts(const PollSeries& rx, bool rx_dominant, const std::vector<std::uint8_t>& marks);
  DpRttInflation rx_dprtt_certificate(const PollSeries& rx, bool is_download,
                                      const std::function<void(const std::string&)>& note);
  std::string rx_saturation_guard(int kind, double candidate);
  void log_saturation_guard(bool force);
  // The guard's counters as the deep-calibration report carries them ("wave_g").
  nlohmann::json saturation_guard_report();
  // Forgets the idle dp-RTT baseline and the certificate (with the other guards' state).
  void reset_saturation_baseline();
  // The link facts of the measured interface into the guards' state (per epoch).
  void refresh_link_facts();
  // The start-up's resets of these steps' per-run state.
  void reset_rx_run_state();

  // ---- line decisions: the tx decision, its floor and demotions, the tx queue slope (estimator_tx.cpp) ----
  TxMembers& tx_members();
  std::uint64_t tx_topups_suppressed();  // top-ups the per-flow tier made unnecessary
  bool decide_tx(const EpochDecisionInput& in);
  void tx_historic_floor(const PollSeries& tx, bool hwm_enabled, LineRecord& line, double now, bool lan_veto_on);
  // The idle context of an onset funnel (direction 0 rx, 1 tx) at the epoch's time.
  void fill_onset_context(OnsetFunnel& funnel, int direction, double now);
  // After an upload burst: the RTT sampler's points against the queue; a clean,
  // delivery-backed slope seeds the line's estimates and the tx_slope fields.
  // The verdict and its figures go to the epoch's timing record.
  // The queue slope's seed, once the upload's decision read its transfer.
  void seed_tx_queue_slope(double rate_Bps, LineRecord& line);
  void estimate_tx_queue_slope(const std::vector<RttSamplerPoint>& points,
                               const std::vector<std::vector<BacklogSample>>& later, bool probe_ran, bool is_tx,
                               const std::string& skip_reason, int lan_flows, bool lan_veto, EpochTiming& timing);

  // ---- the tx top-up's services (estimator_topup.cpp) ----
  // The engines (flood ramp towards the sink, band search), the duty gate, the
  // consent record and the active-measurement flag for one upload epoch.
  void bind_tx_topup(TxTopUpHooks& hooks, const MainLoopArgs& args, LineRecord& line);
  // The user accepted the terms (the consent record); no flood before that.
  bool terms_accepted();
  // 1 while the top-up's active measurement runs; the capture stamps it into its epochs.
  std::atomic<int> active_measurement_running_{0};
  std::atomic<bool> terms_refusal_traced_{false};

  // ---- passive measurement (subsystem 5; capture_backoff.cpp, estimator_seams.cpp) ----
  void passive_capture_backoff(bool committed, double cap_s, int* level, double* until);
  // Each direction pauses from its own fruitless captures: a burst the other
  // way is another transfer and is captured unless that direction's pause runs.
  [[nodiscard]] bool backoff_holds(bool tx_dir) const;
  void observe_organic(double rx_Bps, double tx_Bps, std::int64_t t_us);
  // A copy of the organic-traffic summary (the deep calibration's prior observation).
  OrganicObs organic_obs() const { return passive_.organic_obs; }
  void feed_counter_history(const IfCounters& sample, std::int64_t qpc_us);
  // Passive side of each epoch and the main loop (estimator_passive.cpp).
  LanPolicy lan_policy_snapshot(int ifindex);
  // LAN flows now on the measured adapter; -1 when the census could not read every table.
  int count_lan_flows(int ifindex);
  // The LAN flows as a capture begins (a transfer may end before the epoch's census).
  void note_capture_lan_flows(int ifindex);
  // The LAN census as a capture closes, for an epoch decided once its transfer ended.
  LanShareCensus capture_close_census();
  bool lan_veto_active();
  std::string lan_veto_text();
  void trace_lan_veto_change();
  void trace_lan_policy_change();
  bool check_foreign_traffic(int ifindex, std::string* reason = nullptr);
  // Other devices or LAN flows used the line during the epoch being decided.
  bool foreign_traffic_in_epoch(bool lan_veto_on);
  // A step-down makes the fused picks of the old line stale.
  void forget_fused_picks(int direction);
  // The follow-down demotion of a direction's committed line; true when it dropped.
  bool follow_line_down(int direction, double target, const LineFollowVerdict& f, double now, LineRecord& line);
  // Shows the measured line as a lower bound at a contesting filled reading (0 withdraws it).
  void contest_line(int direction, double reading);
  // A direction's line moved (a follow, a step-down, a measured raise): what was
  // read on the line before is dropped (tx ballpark history, fused picks, onset
  // clusters, the measured bursts' history).
  void line_moved(int direction, double from_Bps, double to_Bps, double now);
  // Other traffic beside ours over [start_ms, end_ms] (Unix ms): the gateway WAN
  // meter against our byte history, the epoch's LAN flows, the monitor's verdicts.
  LineShare epoch_line_share(std::int64_t start_ms, std::int64_t end_ms);
  // Whether a WAN meter gives the line's counts now (or did when a replayed epoch ran).
  bool meter_watching() const;
  // The gateway WAN meter's floor of a window our counters cannot read (LAN
  // bytes in them, others on the line), committed as a lower bound; true when
  // a line value changed.
  bool wan_meter_floor_hold(const LineShare& share, std::int64_t start_ms, std::int64_t end_ms, double now,
                            double hwm_max_age, bool hwm_enabled, LineRecord& line);
  // The epoch's while one is decided, else the monitor's standing verdicts.
  LineShare line_share_now();
  void refresh_line_busy_state(int ifindex, double now_s, bool below_trigger);
  void trace_lan_flows(bool veto_active);
  void trace_route_class();
  bool refresh_link_speeds();
  void update_lan_noise_floor(double seconds);
  bool span_lan_share_allows(int kind, int direction, double t0_s, double t1_s);
  // The epoch's LAN steps: policy line, census, noise floor, shares and their lines.
  // The epoch hub's and the raise gate's hooks into the passive side.
  void install_passive_hooks();
  void passive_epoch_lan_step(const CapturedEpoch& epoch, std::int64_t rx_bytes, std::int64_t tx_bytes);
  void calibrate_poll(const PacedPoll& poll, int direction, bool from_probe_read);
  void trace_poll_pace(const PacedPoll& poll);
  double stored_poll_rate();
  // Fast onset sampling (estimator_fine_onset.cpp): the counters polled into the
  // fine ring until the last 30 ms exceed the threshold or the time is up.
  struct FineBurst {
    bool burst = false;
    bool tx_dir = false;
    std::int64_t rx_bytes = 0;  // of the last 30 ms
    std::int64_t tx_bytes = 0;
  };
  FineBurst sample_burst_counters(int ifindex, double threshold_Bps, double duration_s, double poll_hz);
  double stored_law_rate();
  bool loop_fine_step(const MainLoopArgs& args, MainLoopPass& pass);
  // Puts the fine ring's pre-roll in front of a capture (when the pass sampled fine).
  void take_fine_preroll(PacedPoll& poll);
  void clear_fine_ring();
  void forget_fine_base();
  // Start-up: the cost of one counter read, kept as the smaller of stored and new.
  void measure_poll_cost(int ifindex);
  // Start-up: the NIC's offload settings into its record; "nic offload:" when its line changed.
  void persist_nic_offloads(const NicOffloads& fresh);
  // A fresh rx peak reading (method "onset" or "ladder") into record's recent
  // peaks; a moved peak refreshes the rx peak reference and saves.
  void update_rx_peak(double rate_Bps, const std::string& method, SeatFacts& record, double t);
  bool check_counter_basis(int direction, const PollSeries& series);
  void mark_post_merge_counter(int direction, double avg_bpp, double max_step_bpp, long long pkts, double ub);
  // The press gate's line-busy inputs as last refreshed: {line shared, LAN busy, TE path}.
  std::array<bool, 3> press_line_flags();
  int choose_interface();
  bool locate_target_hop(const std::string& target);
  // NIC counter law (estimator_nic_law.cpp): resolved once per start-up and
  // again after a deferral; the passive learner runs on every kept epoch.
  void resolve_nic_law(const std::string& target, LineRecord& line, NicRecord& nic, const std::string& gateway,
                       int ifindex);
  void set_onset_law(const NicFp& fp);
  // Whether a press may time the counter clock with echo bursts of its own:
  // no manual law, and the fingerprint probe (and probes) not turned off.
  bool press_law_probe_allowed() const;
  // A press's law bursts at the ISP hop (they crossed the line): their law
  // becomes the seat's when they gave one, their cold-burst rate the line's.
  // True when they gave a cold-burst rate.
  bool adopt_press_law(const NicFingerprint& fp, const std::string& hop, LineRecord& line);
  double link_speed_ceiling(int direction);
  void learn_passive_law(const std::function<void(const std::string&)>& sink);
  void reset_passive_law_state();
  // Main loop: re-runs a deferred law step once its retry time has come.
  // The onset path's marks of timer-aligned USB flushes (empty when disarmed).
  std::vector<std::uint8_t> usb_flush_marks(const PollSeries& series) const;
  const NicLawMembers& nic_law_state() const { return nic_law_; }
  // Start-up: the gateway's vendor line now, its name line from a detached worker
  // (estimator_gateway_id.cpp); the main loop relays that line once it is done.
  void start_gateway_identification(const LineIdentity& identity, int ifindex);
  void relay_gateway_id();

  // ---- line store (subsystem 2; estimator_seams.cpp, lineest/store/estimator_store.cpp) ----
  // The current attachment: NIC key (MAC), line key and gateway of the default route.
  LineIdentity identify_attachment(int ifindex);
  // Whether the interface carries traffic now, and its name (deps_.link_state).
  std::pair<bool, std::string> link_state(int ifindex);
  // Sets the sample's no_network flag from a fresh identity (no default route) and traces a change.
  void note_network_presence(const LineIdentity& id);
  // One look at the path for the PathWatch, without waiting: the measured
  // link's state, the default route and the neighbour table read as they are
  // (no ARP resolve), and, while a transfer ran within the watch's carry
  // memory, the TCP table with each socket's tcp_info (at most every
  // kSocketLookSpacing_us). Runs every kAttachmentCheck_us of a capture, at
  // its close, and at most every kPathLookSpacing_us of the main loop and its
  // cool-downs (the loop's own polls keep their pace).
  void watch_path();
  void watch_path_when_due();
  // Whether either direction was above its trigger within span_us before t_us.
  [[nodiscard]] bool transfer_ran_within(std::int64_t t_us, std::int64_t span_us) const;
  std::int64_t path_looked_us_ = -1;
  std::int64_t sockets_looked_us_ = -1;
  // The kernel's link and route announcements between the path's looks (null
  // when refused, or with a test's attachment reads).
  std::unique_ptr<os::RouteEvents> route_events_;
  bool route_events_opened_ = false;
  // The transfer's disturbance over [start_us, end_us] into the timing
  // record, unless it holds one already (a replayed record's).
  void settle_disturbance(EpochTiming& timing, std::int64_t start_us, std::int64_t end_us);
  // Where a capture's transfer began: its run's start when the run covers the
  // capture, else the capture's start.
  std::int64_t transfer_start_us(int dir, std::int64_t capture_start_us) const;
  // The persist point: tells the line-event listener (name, direction, value,
  // tier, tag; "persist:write", or "persist:drop-stale" after a clear) and saves
  // the store unless the learned data was cleared since the current start-up
  // sequence began. tag is the commit's CommitSource, or kLearnedStateTag from
  // the learned-state hooks.
  void persist(std::string_view name, int direction, double value, int tier, int tag);
  // The same save with no word to the listener (a commit's own bookkeeping save,
  // whose verdict the listener already heard).
  void persist_quietly();
  // The held rx ladder, when the ISP hop reflected it, kept with the line for
  // a known seat's next start.
  void keep_rx_ladder(const std::string& hop);
  // A known seat's stored ladder at the current echo hop, held again in place
  // of the main loop's sweep; true when it was.
  bool reuse_stored_rx_ladder();
  // Traces a failed save once per cause and keeps it for storeSaveFault().
  void note_store_save(StoreSaveResult result);
  // Start-up: the store from the file with the seat of the identity selected.
  void open_line_store(const LineIdentity& identity);
  // Brings back the seat's committed values (or reports them stale).
  void restore_remembered_line(LineRecord& line, double fresh_s);
  // Surveys the first hops, picks the probe direction and the echo hop, traces the path flags.
  std::string log_path_flags(const std::vector<int>& ttls, const LineIdentity& identity,
                             const std::string& gateway);
  void start_shared_line_monitor(const std::string& target, int dp_ttl);
  // The shared-line monitor the epochs inform (the started monitor, or a test's view).
  void set_shared_line_view(std::unique_ptr<SharedLineView> view) { shared_line_ = std::move(view); }
  // ---- router uplink FIFO (estimator_router_fifo.cpp, estimator_radio_knee.cpp) ----
  // Reuses, measures (burst tail on a wired seat, radio knee on a wireless one),
  // refuses or defers the reading of the router's uplink queue; false only when
  // the estimator stopped or the measurement window was discarded.
  bool acquire_router_fifo(const std::string& host, LineRecord& line, int ifindex);
  bool run_radio_knee(const std::string& host, LineRecord& line, int ifindex, const std::string& medium);
  // Re-converts the line's stored reading to a better drain rate (source
  // "measured" or "ballpark") and traces it; true when the reading changed.
  bool reconvert_router_fifo(LineRecord& line, double rate_Bps, const std::string& source);
  // The start-up tx ballpark landed: the radio knee's pace, then the stored
  // reading follows it.
  void land_startup_tx_ballpark(double rate_Bps, LineRecord& line);
  bool fifo_window_discarded(int ifindex, const RxWindowSnapshot& snapshot, const std::string& suffix);
  void defer_for_fifo(const std::string& reason);
  bool foreign_download_in_window(int ifindex, const RxWindowSnapshot& snapshot, double& rate);
  RxWindowSnapshot rx_window_snapshot(int ifindex);
  void record_knee_spent(LineRecord& line, double spent, double t);
  void clear_knee_spent(LineRecord& line);
  void defer_knee_15min(const std::string& reason);
  // A knee reading deferred for want of a pace runs once a pace exists; the
  // caller holds the main mutex.
  void wake_paced_knee_locked(const char* note);
  // Runs a deferred radio knee reading once the traffic is quiet; true when it
  // did something (deferred again or ran it).
  bool resume_startup_calibration(const std::string& host, LineRecord& line, int ifindex);
  // A new start-up pass: the refusal of the last one no longer blocks.
  void reset_router_fifo_pass() { fifo_.refused_this_pass = false; }
  // The router-FIFO state of this pass (estimator thread; tests set it up).
  RouterFifoMembers& router_fifo_state() { return fifo_; }
  // With --sat-gate: the start-up's TTL series (sets the gate's TTL and idle dp-RTT in args).
  void run_sat_gate_series(MainLoopArgs* args, const std::vector<int>& ttls);
  // Whether a flood may go to host (the sink's address and route are checked).
  bool flood_permitted(const std::string& host);
  LineStore& line_store() { return store_; }
  // Runs fn on the line store under the main mutex: how a thread other than the
  // estimator's reads the seat records the estimator thread changes.
  template <class Fn>
  void read_store_locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    fn(static_cast<const LineStore&>(store_));
  }
  PressLog& press_log() { return press_log_; }
  // The seat record of the store's current NIC and line, created when missing.
  static SeatRecord& current_seat_record(LineStore& store);

  // ---- measurement scheduling: the start-up pass (estimator_startup.cpp) ----
  // The estimator thread's body: the entry section, then start-up passes and the
  // main loop (or the counter-poll-only mode without probes) until the stop.
  void startup_probes();
  // Pieces of one pass, called by the pass's sequence (lineest/sched/startup_pass.h).
  void startup_counter_poll(int ifindex);
  void startup_adapter_names(int ifindex);
  // The per-flow tier: decides access, traces it, and starts the capture on the
  // measured interface when the tier is on (stops it otherwise).
  void startup_etw_capture(int ifindex);
  EtwAccess etw_access_state();
  void startup_begin_pass(MainLoopArgs* args);
  void startup_publish_progress(const StartupProgress& progress);
  std::string startup_path_flags(MainLoopArgs* args);
  void startup_saturation_gate(MainLoopArgs* args, const std::string& host);
  void startup_te_phase(MainLoopArgs* args, const std::string& host);
  void startup_start_monitor(MainLoopArgs* args, const std::string& host);
  void startup_stop_monitor();
  void startup_reset_for_rerun();
  void startup_nic_calibration(MainLoopArgs* args, const std::string& host);
  // The NIC law's call site in the pass; the law resolution answers here.
  void startup_resolve_nic_law(MainLoopArgs* args, const std::string& host);
  void startup_tx_sweep(const MainLoopArgs& args, const std::string& host);
  void startup_end_calibration();
  // Defers the start-up calibration (back-off); the reason is traced once per episode.
  void defer_startup_calibration(const std::string& reason);
  // The quiet check before the tx sweep; false when the line is busy (deferred).
  // The start-up's quiet check: defers the calibration on a busy line (false).
  bool startup_traffic_quiet(int ifindex);
  // The start-up pass's byte budget (estimator_startup.cpp): set up once the
  // store is open, charged with the out-octets of the steps that cross the line.
  void startup_budget_begin(int ifindex);
  // Bytes sent since the last charge, spent by `step`.
  void startup_budget_charge(int ifindex, const std::string& step = "other");
  void startup_budget_mark(int ifindex);
  // Charges what the pass sent since the last charge to `step` (while a budget runs).
  void startup_budget_step(const std::string& step);    // what was sent since then stayed on the LAN
  bool startup_budget_allows(double cost_bytes) const;
  // The main loop's retry of deferred start-up steps; true when one ran.
  bool retry_deferred_startup(const MainLoopArgs& args);
  const StartupDeferral& startup_deferral() const { return startup_deferral_; }
  // Connection cost: re-checked at most once a minute / asked once per line.
  bool large_blocked_by_cost(double now_s);
  NetworkCost network_cost_once();
  // The saturation gate and the Time-Exceeded set-up (estimator_uplink.cpp):
  // sets args->dp_ttl when the path answers; true when it does.
  bool startup_te_setup(MainLoopArgs* args);
  // The sweep of the start-up tx ballpark (estimator_uplink.cpp).
  struct StartupSweep {
    double value_Bps = 0;
    bool ok = false;
    bool slow = false;   // a k-train value (slow regime), else a band-search one
    std::string kind;    // why there is no value, e.g. "band_unreachable"
    std::string detail;  // the sweep's own trace text
  };
  // A tx press on an uplink below the band search's reach: TTL trains.
  struct TrainPress {
    double rate_Bps = 0;
    TxReadWhy why = TxReadWhy::none;  // why there is no rate
  };
  // Shows why the last tx burst gave no value on the button (an empty text: it gave one) and traces it.
  void note_tx_burst(TxReadWhy why, const char* what);
  double press_uplink_hint(LineRecord& line);  // the best rate known of the uplink (0: none)
  TrainPress run_train_press(const std::string& target, int ifindex, double hint_Bps);
  StartupSweep startup_tx_ballpark_probe(const MainLoopArgs& args);

  // ---- measurement scheduling (subsystem 10; estimator_seams.cpp) ----
  bool has_committed_line(int direction);
  // Runs a requested deep calibration; false when none ran.
  bool run_deep_calibration(const MainLoopArgs& args);
  // ---- deep calibration control and background calibration (estimator_deepcal.cpp) ----
  // One battery run; an empty stage is the user's request, else a background stage.
  void run_deep_calibration(const std::string& host, int gate_ttl, const std::string& stage);
  int deep_calibration_or_replay(const DeepCalOptions& options, const DeepCalCallbacks& callbacks,
                                 DeepCalOutcome* outcome);
  void deepcal_finished(int result, bool background, const std::string& report_path);
  bool router_fifo_prestep(const std::string& host);
  bool run_background_calibration(const std::string& host);
  std::vector<BackgroundStage> background_stage_list();
  void date_background_verdict(const std::string& stage, const std::string& status, double now);
  // One minimum-RTT run (estimator_min_rtt.cpp): ttl 0 takes the path's data-path
  // TTL; publish also makes the run's smallest RTT the newest ping.
  void measure_min_rtt(const std::string& target, int ttl, bool publish);
  void measure_min_rtt(const MainLoopArgs& args) { measure_min_rtt(args.target, args.dp_ttl, false); }
  // A smoothed-RTT report of the per-flow tier: a full-path minRTT candidate,
  // traced when it is the lowest yet; the first-hop floor is never touched.
  void note_etw_srtt(std::uint64_t report, int flows);
  // "byte-lane reset": the per-flow tier's windows and what they fed start afresh.
  void reset_byte_lanes();
  // Accepts the last run's data-path RTTs as the seat's idle baseline (or refuses them).
  void check_dp_rtt_baseline(bool run);
  // A burst press (0 rx, 1 tx): sets the direction's request when its button
  // is available, else traces and records the refusal.
  void press_burst(int direction);
  // Progress percentage and its reason for the calibration line; empty when unknown.
  std::optional<std::pair<int, std::string>> calibration_progress();

  // Test and driver seam: the live sample as the loop wrote it.
  Sample live_sample();

  // ---- active measurement, press verdicts and press records (estimator_press.cpp) ----
  // Takes the active measurement when none is held; false (and nothing changed) otherwise.
  bool begin_active_measurement(const std::string& name);
  // Gives the active measurement back; with stamp, its end becomes the last active end.
  void end_active_measurement(bool stamp);
  std::string active_measurement_name();
  double last_active_end();
  // Both press verdicts into the live sample; the caller holds the main mutex.
  void publish_press_blocks();
  // Takes (and clears) the direction's press request.
  bool take_press_request(int direction);
  void set_active_burst(bool rx, bool tx, bool stamp);
  PressRecord new_press_record(int direction, const std::string& by);
  void log_press(PressRecord& record, const std::string& outcome, const std::string& detail);

  // ---- active bursts and their dispatch (estimator_bursts.cpp) ----
  struct BandRun {
    bool ran = false;
    bool ok = false;
    double rate_Bps = 0;
    // The drains agreed (see correct_for_bucket): the rate is a measurement.
    bool trusted = false;
    TxReadWhy why = TxReadWhy::none;  // why there is no rate
  };
  struct DispatchResult {
    bool handled = false;
    bool tx_remeasure = false;
  };
  ActiveDutyVerdict burst_duty_gate(int direction, int ifindex, const BurstOptions& options, std::string* reason);
  // One band search under the probe mutex, its worst-case bytes traced first;
  // a FIFO edge it saw is merged into the line's router FIFO.
  // `hint_Bps`: the best rate known of the uplink (0: none), for the first burst's size.
  BandRun run_band_search(const std::string& target, int ifindex, LineRecord& line, const char* what,
                          double hint_Bps = 0);
  // True when the band search ran (whatever it found).
  bool run_tx_burst(const std::string& target, int ifindex, bool hwm, double age_limit_s, LineRecord& line,
                    const BurstOptions& options);
  DispatchResult run_pressed_bursts(const std::string& target, int ifindex, bool hwm, double age_limit_s,
                                    LineRecord& line, double& last_burst_s);
  void tx_remeasure(const std::string& target, int ifindex, bool hwm, double age_limit_s, LineRecord& line,
                    double& last_burst_s);
  // The main loop's steps: presses and re-measures between two passes; the
  // automatic-burst tick after the pass's sampling step.
  void loop_press_dispatch(const MainLoopArgs& args, const MainLoopPass& pass);
  void loop_auto_burst(const MainLoopArgs& args, const MainLoopPass& pass);

  // ---- the rx burst, its gate and the held ladder (estimator_rx_burst.cpp) ----
  RxBurstGateInputs rx_burst_gate_inputs();
  // The same with the committed tx and rx lines filled in.
  RxBurstGateInputs rx_burst_gate_inputs_on_lines();
  // The button's verdict (rx_burst_button_gate) on the committed lines into the
  // sample (rx token, rx_burst_max); traces changes.
  RxBurstGate update_rx_burst_button();
  // A fresh echo ladder at reflector; *ran false when no sweep could run. The caller holds the probe mutex.
  // scale shrinks the echoes for a slow line (rx_ladder_scale).
  // line_busy, when given, ends the sweep once the line stays in use for a
  // second before a burst, and tells so (a sweep beside the user's traffic
  // reads that traffic and holds the estimator up while it waits).
  std::vector<LadderSample> rx_ladder_sweep(int ifindex, const std::string& reflector, bool* ran, double scale = 1.0,
                                            std::atomic<bool>* line_busy = nullptr);
  // The same sweep preceded by law_bursts echoes of its top size that time the
  // adapter's counters (the probe's classification bursts); the whole probe's result.
  NicFingerprint rx_ladder_probe(int ifindex, const std::string& reflector, bool* ran, double scale, int law_bursts,
                                 std::atomic<bool>* line_busy = nullptr);
  // The echo scale for the committed download line (1 when none is committed),
  // with law_bursts counted in the sweep's share of the line.
  double committed_rx_ladder_scale(int law_bursts = 0);
  // tx_band: the uncertainty of tx_Bps (ladder_tx_band); zero ends for none.
  std::pair<double, bool> evaluate_rx_ladder(const std::vector<LadderSample>& ladder, double tx_Bps,
                                             const TxBand& tx_band, bool gateway, double largest_b,
                                             const std::string& source, bool hwm, double age_limit_s,
                                             LineRecord& line, RxLadderReport* report, bool fold_pass = true);
  // The band of a tx rate the ladder is read against: narrow when it is the
  // committed tx line at the measured grade, a ballpark's otherwise.
  TxBand rx_ladder_tx_band(double tx_Bps);
  // The start-up's rx ballpark from the held ladder against the tx value
  // (estimator_rx_ladder.cpp), and the main loop's sweep for a seat whose law
  // came from the store: true when it ran, deferred or ended the wish.
  void startup_rx_ballpark(double tx_Bps, double age_limit_s, LineRecord& line);
  bool startup_rx_ladder_sweep(const std::string& host, int ifindex);
  // The held ladder's reading of how the router passes a cold burst, for the
  // rx burst gate: recorded on the line, nothing committed. True when recorded.
  // fit, when given, receives the fit it was read from (untouched when no
  // ladder could be read).
  bool record_ladder_burst_pass(LineRecord& line, FirstByteFit* fit = nullptr);
  // True when a ladder sweep ran.
  bool run_rx_burst(const std::string& target, int ifindex, bool hwm, double age_limit_s, LineRecord& line,
                    const BurstOptions& options);

  // ---- automatic bursts (estimator_auto_burst.cpp) ----
  bool run_auto_burst(const std::string& target, int ifindex, bool hwm, double age_limit_s, LineRecord& line,
                      double rate, double previous_tick_s, double now_s, bool quiet, double last_fire_s);
  bool tick_auto_burst_timer(const std::string& target, int ifindex, bool hwm, double age_limit_s, LineRecord& line,
                             double rate, double previous_tick_s, double now_s, bool busy, double& last_fire_s);
  // The deadlines' reference times (a start-up run again, the history cleared):
  // the periods count from the loop's next tick; the no-value counts stay.
  void reset_auto_burst_timers();
  // The network (seat key) the start-up pass measures, once its stored line is
  // restored: its no-value counts apply, and the restored line counts as no value.
  void enter_auto_burst_network(const std::string& network);
  void note_measured_commit(int direction);
  void take_measured_commits();
  // A burst of the direction (pressed, automatic or a re-measure) or a measured
  // commit gave a value: the automatic bursts stop backing off.
  void note_burst_value(int direction);

 private:
  void stop_steps(bool may_throw);
  // The persist point's save: the store when fresh, else the stale-save line once.
  void save_store(bool fresh);

  // ---- core members (declared in build order where it matters: the clock before its readers) ----
  bool trace_lan_windows_ = false;
  int last_traced_window_ = 0;  // the closed byte windows at the last "lan window:" line
  Config config_;
  EstimatorDeps deps_;
  std::shared_ptr<Clock> clock_;  // before every member that reads time
  EstimatorCallbacks callbacks_;
  std::thread worker_;
  std::atomic<std::thread::id> worker_id_{};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::mutex probe_mutex_;
  bool running_ = false;
  PingLog ping_log_;
  LiveRates live_rates_;
  Setup setup_;
  std::vector<std::string> setup_notes_;  // refusals met while reading the settings, traced at start
  FloodTargetGuard flood_target_{[this](const std::string& line) { log(line); }};
  AdapterInfo adapter_info_;
  Sample sample_;
  std::int64_t start_ms_ = 0;
  bool no_timer_ = false;
  TraceLog trace_;
  std::atomic<std::uint64_t> clear_generation_{0};
  std::uint64_t startup_generation_ = 0;
  // This run's NIC offload query read a state for both UDP offloads (receive
  // and send): until then the flow accounting treats them as undetermined.
  bool udp_offload_known_ = false;

  // ---- line store (estimator thread, except the seat keys: main mutex) ----
  LineStore store_;
  PressLog press_log_;
  std::string seat_nic_key_;
  std::string seat_line_key_;
  int last_clear_scope_ = 0;
  bool stale_save_logged_ = false;
  bool newer_store_logged_ = false;
  std::string store_save_fault_;  // the last failed save's trace sentence; empty after a save landed (mutex_)
  // The last "path flags" line: cgn, vpn_shim, and whether one was written.
  bool path_flags_cgn_ = false;
  bool path_flags_vpn_ = false;
  bool path_flags_logged_ = false;
  PathFact path_key_;  // its route members: the path key of the path facts

  // ---- capability cache (passive measurement; read by caps()) ----
  std::string etw_tier_ = "off";
  std::string etw_reason_ = "not_probed";
  std::string flow_source_ = "counters";
  bool grant_declined_ = false;
  bool capture_grant_possible_ = true;  // helper installed and its group present (as decided last)

  // ---- the per-flow capture (one for the estimator's life) ----
  EtwFlowCapturePtr etw_capture_;
  std::string etw_capture_if_;  // the interface it runs on, empty when stopped

  // ---- services of subsystems outside core ----
  std::unique_ptr<VeltracPoller> shaper_;
  std::unique_ptr<SharedLineView> shared_line_;
  std::unique_ptr<WanMeterView> wan_meter_;
  // The gateway WAN meter follows the upnp setting and the attachment
  // (lineest/estimator/estimator_wan_meter.cpp); called at the top of every pass.
  void start_wan_meter();
  void stop_wan_meter();
  std::string wan_meter_gateway_;
  int wan_meter_ifindex_ = 0;

  // ---- request flags (main mutex) ----
  bool setup_changed_ = false;
  // Whether the last start of the shared-line monitor found share_idle_secs
  // above 0 (it started or reported that no path exists): a later settings
  // change starts it again only once the value went to 0 and back up.
  bool share_monitor_on_ = false;
  bool deep_cal_requested_ = false;
  bool restart_requested_ = false;
  std::string restart_reason_;
  std::atomic<bool> reset_histories_{false};
  bool rx_active_burst_ = false;
  bool tx_active_burst_ = false;
  // The active measurement and the presses (estimator_press.cpp).
  std::string active_measurement_name_locked() const;
  std::string active_name_;
  double last_active_end_ = 0;  // steady s
  bool press_request_[2] = {false, false};
  std::optional<std::string> rx_gate_token_;  // absent until the rx gate first ran
  AutoBurstTimers auto_timers_;
  double last_burst_s_ = 0;        // steady s of the last press, re-measure or automatic burst
  double auto_tick_prev_s_ = -1;   // the previous automatic-burst tick (steady s)
  std::optional<std::string> rx_button_logged_;  // none: the next state is traced
  std::string rx_gate_sentence_;                 // why the rx gate is closed, as last evaluated
  std::pair<int, int> sweep_late_echoes_{0, 0};  // the last ladder sweep: echoes not kept for a late poll, answered
  std::string late_echo_note() const;            // "; timing untrusted: ..." when the last sweep dropped any

  // ---- publication status ----
  int calib_pct_logged_ = -1;
  double resources_next_check_ = 0;
  ResourceSample resources_baseline_;
  double resources_baseline_t_ = 0;
  ResourceGrowthLatch resources_level_;

  // ---- main loop state (estimator thread) ----
  int ifindex_ = 0;
  WifiMonitor wifi_monitor_;  // scan and connection moments of the measured interface
  OrganicSampler sampler_;
  BackoffWatch backoff_watch_;  // a new transfer ends the capture back-off early
  // Whether transfers cross a whole path (cuts, TCP time-outs), and when each
  // direction's transfer began and ended: an epoch is decided once its
  // transfer ended, on what the watch saw over it.
  PathWatch path_watch_;
  // What the transfer's own connections sent and resent while a capture ran.
  SentTally sent_tally_;
  TransferRuns transfer_runs_;
  LineIdentity watched_identity_;  // the attachment the path watch compares with
  HeldRateWatch held_rate_;     // the rates transfers held: the trigger of a line nothing else sizes
  bool above_trigger_ = false;
  // The capture trigger of each direction and the start-up ballparks it may
  // follow (main mutex).
  CaptureTrigger capture_trigger_;
  std::array<double, 2> startup_ballpark_Bps_{0, 0};
  bool fine_armed_ = false;
  bool priority_raised_ = false;
  bool capture_tx_dir_ = false;                 // direction of the last captured burst
  // The epoch being evaluated was handed over: a transfer the other way is
  // running and is captured next, so the evaluation reads no more counters
  // (its start would pass meanwhile). Estimator thread only.
  bool handover_waiting_ = false;
  // While a held transfer's epoch is decided: whether its transfer still ran
  // (the hold's cap passed) or ended.
  struct HeldEvaluation {
    bool transfer = false;
    bool still_running = false;
  } held_evaluation_;
  std::array<double, 2> backoff_until_dir_{0, 0};  // steady s each direction's pause ends (rx, tx)
  double onset_gap_us_ = 0;
  bool replayed_meter_watched_ = false;
  double replayed_path_rtt_ms_ = 0;
  int onset_dir_ = 0;  // 1 rx, 2 tx
  double onset_unix_s_ = 0;
  std::atomic<std::uint64_t> loop_passes_{0};
  std::uint64_t tx_remeasure_deferred_ = 0;
  bool tcp_stats_ok_ = false;
  std::uint32_t tcp_out_segs_v4_ = 0;
  std::uint32_t tcp_out_segs_v6_ = 0;
  std::uint32_t tcp_retrans_v4_ = 0;
  std::uint32_t tcp_retrans_v6_ = 0;
  std::uint64_t tcp_retrans_total_ = 0;
  std::int64_t tx_remeasures_ = 0;  // tx re-measures the main loop ran (the flow line's txremeas)
  double min_ping_ms_ = 0;
  std::string shared_status_last_;
  double rate_check_t_ = 0;
  std::uint64_t rate_check_rx_total_ = 0;
  std::uint64_t rate_check_tx_total_ = 0;
  std::uint64_t rx_octets_total_ = 0;
  std::uint64_t tx_octets_total_ = 0;
  int passive_dp_ttl_ = 0;  // the path's data-path TTL, for the press gate's TE flag
  int probe_sequence_ = 0;
  // The frames of this program's own probes (UDP TTL probes and echoes, and
  // their answers) as they reach the interface counters: a line whose counters
  // move by no more than these is idle. Any thread.
  std::atomic<std::uint64_t> own_probe_rx_octets_{0};
  std::atomic<std::uint64_t> own_probe_tx_octets_{0};
  // The first hop that answers echoes, for the idle ping.
  bool echo_hop_known_ = false;
  bool echo_hop_usable_ = false;
  int echo_hop_ttl_ = 0;
  std::string echo_hop_addr_;
  std::uint32_t echo_hop_ip_ = 0;
  // The gateway-identification worker's channel and whether its line was taken.
  std::shared_ptr<GidAsyncChannel> gid_channel_;
  bool gid_logged_ = false;

  // ---- router uplink FIFO and radio knee (estimator thread; see router_fifo_members.h) ----
  RouterFifoMembers fifo_;
  DeepCalMembers deepcal_;  // deep calibration control and background calibration (estimator thread)

  // ---- passive measurement (estimator thread; the press flags under the main mutex) ----
  PassiveMembers passive_;
  NicLawMembers nic_law_;

  // ---- organic capture state (estimator thread) ----
  std::int64_t capture_start_ms_ = 0;
  std::int64_t capture_start_qpc_ = 0;
  std::int64_t capture_end_qpc_ = 0;
  double burst_tcp_out_segs_ = -1.0;
  double burst_tcp_resent_segs_ = -1.0;  // TCP segments resent during the capture; -1 unknown
  std::int64_t fine_preroll_n_ = 0;
  std::int64_t lane_stamp_seen_ = 0;
  std::uint64_t captures_ = 0;
  double last_min_rtt_s_ = 0;

  // ---- start-up pass (estimator thread) ----
  StartupDeferral startup_deferral_;
  StartupBudget startup_budget_;           // estimator thread
  bool startup_budget_on_ = false;         // a start-up pass (or its retry) is spending it
  StartupBudget::Spent startup_quiet_spent_;  // spent when the line was last seen quiet
  std::uint32_t startup_out_mark_ = 0;     // out-octets at the last charge
  bool startup_out_mark_ok_ = false;
  MainLoopArgs startup_args_;  // the pass's path facts, handed to the main loop
  int startup_gate_ttl_ = 0;   // the optional gate's TTL; 0 when it did not run or found none
  bool te_ok_ = false;
  int te_ttl_ = 0;  // the Time-Exceeded set-up's dp TTL and coalescing tau
  bool te_has_tau_ = false;
  double te_tau_us_ = 0;
  CostCheck cost_check_;
  std::optional<NetworkCost> cost_once_;

  // ---- line decisions (after mutex_: the commit gate locks it) ----
  LineCommitter::Services commit_services();
  LineCommitter commit_{mutex_, commit_services()};
  ThroughputWindows throughput_windows_;   // estimator thread
  LiveRateWindow live_rate_window_;        // estimator thread: the published live rates
  // Publication from two threads: publish_mutex_ orders the samples (taken
  // before mutex_ and heartbeat_mutex_, never after them).
  std::mutex publish_mutex_;
  std::mutex heartbeat_mutex_;
  SampleHeartbeat heartbeat_;                // heartbeat_mutex_
  std::thread heartbeat_thread_;
  std::atomic<int> heartbeat_ifindex_{0};
  bool published_shared_ = false;            // mutex_: the shared-line flags of the last
  bool published_lan_shared_ = false;        // estimator-thread publication, for the
  bool published_housemate_shared_ = false;  // heartbeat's samples
  std::int64_t evidence_ref_used_us_ = 0;  // the capture start last handed to the windows

  // ---- line decisions (estimator thread) ----
  std::unique_ptr<EpochEvaluationState, EpochEvaluationStateDeleter> epoch_state_;
  std::unique_ptr<DecisionGuardState, DecisionGuardStateDeleter> guard_state_;
  std::unique_ptr<RxMembers, RxMembersDeleter> rx_members_;
  std::unique_ptr<TxMembers, TxMembersDeleter> tx_members_;
  TxLineHooks tx_line_hooks(LineRecord& line, bool lan_veto_on);

  // ---- passive: the per-flow tick (estimator_flow_tick.cpp; estimator thread) ----
  FlowTickMembers& flow_tick();
  // Whether the per-flow tier's capture is seeded (its epochs wait for the byte
  // lane, whichever source the last lane step named).
  bool flow_tier_seeded() const;
  // Once per evaluated epoch; epoch_end_us on the monotonic clock (0 or less: now).
  void run_etw_flow_tick(std::int64_t epoch_end_us);
  void etw_flow_tick(std::int64_t epoch_end_us);
  // Flow events and UDP samples into the ledger (the flow tick, and the main loop once a second).
  void drain_etw_events();
  void lane_step(std::int64_t t);
  void degrade_to_counters();
  // On the per-flow tier: the ledger's census and the LAN bytes it cannot explain into the epoch's shares.
  void publish_capture_snapshot(const LanPolicy& policy, std::int64_t rx_bytes, std::int64_t tx_bytes);
  // Tells the host that the capabilities (the flow source) changed.
  void notify_caps_changed();
  // One sample per closed byte window on the per-flow tier: its bounds and the epoch's LAN bytes.
  void push_capture_history(double time_s);
  // The link's offload state from its feature bits and change notifications, stored with the NIC.
  void refresh_offload_state();
  void persist_etw_offload_state(const OffloadState& fresh);
  // ---- passive: capture level and offload evidence (estimator_capture_level.cpp) ----
  void manage_capture_level(double now_s);
  void close_offload_window();
  bool read_evidence_counters(std::uint64_t& packets, std::uint64_t& octets);
  void persist_rsc_basis(const RscBasis& fresh);
  void persist_rsc_nbl(const RscNbl& fresh);
  void persist_udp_offload(const UdpOffload& fresh);
  void refresh_udp_offload();
  CaptureLevelOps capture_level_ops();
  // The byte lane's newest event time in monotonic microseconds; 0 without a running capture.
  std::int64_t lane_time_us();
  std::unique_ptr<FlowTickMembers, FlowTickMembersDeleter> flow_tick_;

  // ---- usage dumps (estimator_usage.cpp) ----
 public:
  nlohmann::json environment_json(const UsageRecorder::AddressMapper& mapper);
  nlohmann::json store_json();
  // The uploader's HTTP options before its cancel flag (timeouts, caps, the
  // test seams of the deps).
  HttpRequestOptions usage_http_options() const;
  nlohmann::json offloads_json();  // estimator thread (owns the store)
  void link_props_json();          // estimator thread, once a second
  // The per-flow tier's drain into the recorder's flow lane (estimator thread; ledger may be null).
  void record_flow_event(const EtwFlowEvent& event, const ConnectionLedger* ledger);
  void record_udp_sample(const EtwUdpSample& sample, const ConnectionLedger* ledger);

 private:
  void install_usage_recorder();
  void start_usage_dumps();
  void stop_usage_dumps();
  UsageDumpServiceOptions usage_dump_options();
  // The history's mended totals after a poll (nullptr: the read failed); a
  // counter that went backwards adds nothing, so it never reads as traffic.
  void feed_usage_counters(const CounterTotals* totals, std::int64_t now_us);  // estimator thread
  void feed_usage_activity(double rx_Bps, double tx_Bps, std::int64_t now_us);
  void feed_usage_rtt(std::int64_t ping_unix_ms, double rtt_ms, bool busy);
  void feed_usage_capture_span(std::int64_t start_us, std::int64_t end_us);
  void feed_usage_seat_change();
  void feed_usage_counter_reset(std::int64_t now_us);
  std::int64_t usage_last_ping_ms_ = 0;  // estimator thread: the newest ping already fed
  std::unique_ptr<UsageRecorder> recorder_;
  std::unique_ptr<UsageDumpService> dump_service_;  // polls the policy, arms the recorder, uploads
  CounterTotals usage_prev_;  // estimator thread: the counter feed's previous totals
  bool usage_prev_ok_ = false;
  std::uint64_t usage_rx_total_ = 0, usage_tx_total_ = 0;
  std::unique_ptr<EtwUsageSink> usage_sink_;  // the capture thread's TCP/UDP feeds
  std::mutex upnp_mutex_;
  nlohmann::json upnp_snapshot_;                   // the router's link properties (upnp_mutex_)
  std::set<std::uint64_t> reported_udp_flows_;     // estimator thread: UDP flows handed over while armed
};

}  // namespace lineest
