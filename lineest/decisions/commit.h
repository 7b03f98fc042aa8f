// The commit gate's pure parts and the policy functions the line decisions share.
//
// A committed line value per direction moves only by these rules:
//   up       reading > V; more than 1.15 V only when corroborated (or a clean
//            reading against a ballpark line)
//   refresh  reading == V, or 0.85 V <= reading < V (the value stays unless the
//            caller tracks small drops)
//   down     reading < 0.85 V and: a clean reading against a ballpark line, or a
//            measured (1) / saturated (2) reading of confidence >= 0.8 with that
//            many agreeing readings within 1800 s (+1 while the fresh high-water
//            mark is more than 15 % above the reading)
//   hold     anything else; a reading <= 0 or of confidence < 0.4 always holds
// It does not decide which reading to offer: the epoch decisions do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lineest {

// The saturation guard's built-in enforcement default ("--rx-sat-guard-enforce" overrides it per run).
constexpr bool kRxSatGuardEnforce = false;

enum class CommitSource : int { passive = 0, measured = 1, saturated = 2 };
const char* to_string(CommitSource source);

enum class CommitVerdict { up, down, refresh, hold };
const char* to_string(CommitVerdict verdict);  // "up", "down", "refresh", "hold"
std::optional<CommitVerdict> commit_verdict_from_string(const std::string& text);

struct CommittedLine {
  bool set = false;
  double value = 0;       // bytes/s
  double t = 0;           // Unix seconds of the reading that last changed or re-confirmed it
  double confidence = 0;  // 0..1
  std::string stamp;      // local "%Y-%m-%d %H:%M:%S" of the last change
};

// (time in Unix seconds, value in bytes/s) readings.
using CandidateHistory = std::vector<std::pair<double, double>>;

// The local time of a Unix instant (ms) as "%Y-%m-%d %H:%M:%S".
std::string local_stamp(std::int64_t unix_ms);

// The state change of one committed line and its step-down history. hwm is the
// fresh high-water mark or 0; an empty stamp means the local time of now (Unix s).
CommitVerdict apply_line_commit(CommittedLine& record, CandidateHistory& history, double value, double confidence,
                                CommitSource source, double now, double hwm, bool corroborated, bool supersede_weak,
                                bool track_small_drop, const std::string& stamp = {});

// "committed", "STEP-DOWN (line dropped)", "re-confirmed (<value>)", "held (<value> stands)", "no commit".
std::string commit_verdict_name(CommitVerdict verdict, const std::array<CommittedLine, 2>& records, int direction);

// The bracketed verdict text; for "up" and "down" names an agreeing held raise
// ("; supersedes HELD <value>") and clears held_candidate (for those two always).
std::string commit_verdict_text(CommitVerdict verdict, const std::array<CommittedLine, 2>& records, int direction,
                                double& held_candidate);

// ---- policy functions ----

struct TopCluster {
  double value = 0;
  bool enough = false;
  bool valid = false;
};

struct LineSource {
  double value = 0;
  int source = 0;  // 0 none, 1..4
};

struct BppCheck {
  bool exceeds = false;
  double average = 0;
  double largest = 0;
  std::int64_t packets = 0;
  std::int64_t octets = 0;
};

// a >= b x c with b > 0 and a >= 0; false otherwise.
bool ratio_at_least(double a, double b, double c);
bool claim_is_delivery_backed(double claim_Bps, double segments, double frame_bytes, std::int64_t window_us);
BppCheck bytes_per_packet_check(const std::vector<std::int64_t>& octets, const std::vector<std::int64_t>& packets,
                                double frame_bytes);
LineSource best_line_source(double first, double second, double third, double fourth);
TopCluster recent_top_cluster_median(const CandidateHistory& history, double now, double tol, int n);
bool self_heal_cluster(CommittedLine& record, CandidateHistory& history, double value, double now, int min_count,
                       double drop_fraction, double tol, double floor);
// The rate a transfer held over windows of window_us whose parts each carry at
// least share / parts of the window (and share x floor_Bps over the part): the
// 90th percentile of those windows, each read over the longest span its bytes
// can have taken (from the poll before the previous entry), so it reads at or
// just below the held rate, never above it; 0 when no window qualifies.
double sustained_share_rate(const std::vector<std::int64_t>& times_us, const std::vector<std::int64_t>& bytes,
                            std::int64_t window_us, int parts, double share, double floor_Bps);
double peak_window_rate(const std::vector<std::int64_t>& times_us, const std::vector<std::int64_t>& bytes,
                        std::int64_t window_us);

struct ReconcileRxInput {
  double candidate = 0;            // C
  double anchor = 0;               // A, 0 when none
  bool anchor_corroborated = false;
  double sustained = 0;            // S, the sustained-1s rate
  double wan_cap = 0;
  double link = 0;                 // PHY rate, 0 when unknown
  bool committed = false;          // an rx line is committed
  double fresh_ceiling = 0;        // H
  bool fresh_ceiling_valid = false;
  double tol = 0.15;
  double weak_band = 2.27;
  double committed_value = 0;      // G
  bool committed_measured = false; // the committed rx tier is 3 or more
  // Nothing showed the line held the transfer (its downlink queue was judged
  // and never stood, the RTT did not rise): its held second is its senders'
  // pace (pages fetching a few objects at a time), no reading of the line.
  bool line_unheld = false;
};
// The rx value to commit (0 = hold), with its note and anchored flag.
double reconcile_rx(const ReconcileRxInput& in, std::string& note, bool& anchored);
std::string raise_bounded_note(double candidate, double bound, double ceiling);

// ---- guard verdicts, fused-pick tests and readiness ----

struct FusedPick {
  double t = 0;       // Unix seconds
  double rate = 0;    // bytes/s
  double weight = 0;  // the ranker's probability
  bool verified = false;
  double acked_rate = 0;
};

struct FusedCluster {
  bool found = false;
  double value = 0;
  int members = 0;
  double max_weight = 0;
};

struct ReproCheck {
  bool ok = false;
  int members = 0;
  double spread = 0;
  double median_acked = 0;
};

struct FusedRaiseCheck {
  bool allowed = false;
  bool matched = false;
};

struct CalibrationReadiness {
  int percent = 0;
  int kind = 0;  // 0..6
  int n = 0;
};

struct GuardInput {
  bool enabled = false;
  bool enforce = false;
  bool in_scope = false;
  int dprtt = 0;
  int micro = 0;
  int limit = 0;
  int size_class = 0;  // 1 above the bucket, 2 below, other unknown
  int queue = 0;       // 1: the RTT sampler saw the line's downlink queue stand through the download
};

struct GuardVerdict {
  bool allow = true;
  bool would_hold = false;
  std::string reason;
  std::string message;
};

struct GuardCounters {
  std::int64_t evals = 0, certified = 0, held_no_fingerprint = 0, held_sub_bucket = 0, off = 0, not_a_raise = 0,
               dprtt = 0, micro = 0, both = 0, limit = 0, g2_super = 0, g2_unknown = 0, g2_sub = 0;
  double max_held = 0, max_certified = 0;
  std::int64_t epochs = 0, line_shaped = 0, case4 = 0, never_queued = 0, unresolved = 0, macro_only = 0,
               bursts_sub = 0, bursts_super = 0, bursts_in_bracket = 0, bursts_unknown = 0;
};

FusedCluster find_fused_cluster(const std::vector<FusedPick>& picks, double now, double window, int max_picks,
                                double tol, int min_members, double min_weight);
FusedRaiseCheck fused_raise_allowed(const std::vector<FusedPick>& picks, double value, bool line_set,
                                    double committed_value, bool enough, bool weak_line, double tol);
ReproCheck reproducible_cluster(const std::vector<FusedPick>& picks, double value, double now, double min_weight,
                                int min_members, double min_spread, double tol, double band, double window);
GuardVerdict saturation_guard_verdict(const GuardInput& in);
void count_guard_verdict(GuardCounters& counters, const GuardInput& in, const GuardVerdict& verdict, double value);
void count_epoch_shape(GuardCounters& counters, int shape, int burst, bool micro_present);
std::vector<std::string> saturation_guard_lines(const GuardCounters& counters, bool enforcing);
CalibrationReadiness calibration_confidence(int source, int onsets, bool measured_rx, bool trusted_ladder);
std::string infrastructure_readiness_text(const CalibrationReadiness& readiness);

}  // namespace lineest
