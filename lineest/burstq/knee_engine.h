// The radio knee run: the depth of the router's uplink queue seen through a
// radio link. An idle control pass times the hop's idle answer delay; a probe
// pass counts how many of 1024 closely spaced markers the hop answers (b_hop),
// and no pass may then plan more than b_hop / 4 markers in any second. Each
// scheduled pass waits for a quiet line, times five base markers, runs a
// pre-roll until the send completions keep a steady cadence (the radio is
// awake and granted), then sends a body at 3 x C with markers; the last answer
// trails the body by the queue it left: Q = C x D_tail (knee_verdict.h).
//
// The engine speaks only to a BqkNet, so tests drive it with a scripted network.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lineest/burstq/bq_net.h"
#include "lineest/burstq/knee_verdict.h"

namespace lineest {

struct BqkRequest {
  std::string host;
  std::int32_t hop_ttl = 0;
  std::int32_t if_index = 0;
  std::string flood_bind;
  std::string flood_host;
  std::int32_t marker_port = 33434;
  std::int32_t flood_port = 40000;
  double c_use = 0;  // bytes/s
  std::string c_use_src;
  double rx_tau_ms = 0;
  double q_prior_b = 0;
  double cap_b = 0;
};

struct BqkConfig {
  double c_use = 0;
  std::string c_use_src;
  double rx_tau_ms = 0;
  double q_prior_b = 0;
  double cap_b = 0;
};
[[nodiscard]] BqkConfig bqk_config(const BqkRequest& request);

struct BqkPlan {
  std::int32_t pkts = 0;
  double pace_mbit = 0;
  double tau_ms = 0;
  double g_hold_ms = 0;
  double pre_mbit = 0;
  std::int32_t pre_cap = 0;
  std::int32_t base_n = 5;
  double base_spacing_ms = 0;
  double gap_ms = 0;
  double busy_mbit = 0;
  std::int32_t plan_m = 0;
  std::int32_t b_hop = 0;
  bool pre = false;
  double body_ms = 0;
  double idle_ms = 0;
};

struct BqkPacket {
  std::int64_t seq = 0;
  std::int32_t kind = 0;
  double t_send = 0;
  double t_done = -1;
  std::int32_t failed = 0;
  std::int32_t pending_before = 0;
};

struct BqkMark {
  std::string name;
  double t = 0;
};

struct BqkPassRecord {
  std::int32_t round = 0;
  std::string kind;
  std::string body;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<BqkMark> marks;
  std::vector<BqkPacket> packets;
  std::vector<double> te_times;
  std::string status;
  std::int32_t pkts = 0;
  double pace_mbit = 0;
  double bytes = 0;
  std::vector<double> idle_samples;
  std::int32_t pre_sent = 0;
  bool pre_cadence = false;
  std::int32_t pre_index = -1;
  double g_need = -1;
  // The series log: one comma-separated line per step of the pass ("ctl,...",
  // "probe,...", "sched,...", "gap,...", "basec,...", "fidle,...", "pre,...",
  // "status,...", "end,..."); times in ms on the run's clock, 4 decimals.
  std::vector<std::string> lines;
};

// What a caller that wants the run's diagnostics hands in: the run's parameters
// and results as text pairs, its clock anchors and every pass record with its
// series log. The estimator's radio knee step hands in none.
struct BqkTraceAnchor {
  double mono_ms = 0;
  double wall_ms = 0;
};
struct BqkTrace {
  std::vector<std::pair<std::string, std::string>> results;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<BqkTraceAnchor> anchors;
  std::vector<BqkPassRecord> passes;
};

struct BqkResult : BurstKneeVerdict {
  KneeInput input;
  std::vector<BqkPassSummary> passes;
  std::vector<std::int32_t> pkts;
  std::vector<double> g_hold_ms;
  std::vector<double> g_need_ms;
  std::vector<bool> held;
  std::string refusal;
  std::string stop;
  std::int32_t b_hop = 0;
  double bytes_spent = 0;
  double tx_octets = 0;
  double elapsed_s = 0;
  std::int32_t skipped = 0;
  double final_gap_s = 0;
  bool realtime_priority = false;  // the run's thread ran under SCHED_FIFO
};

// Sizing and adaptation rules of the run.
[[nodiscard]] int knee_pkts_for_prior(double q_bytes);
[[nodiscard]] double knee_body_ms(int pkts, double G_Bps);
[[nodiscard]] double knee_marker_tau(double body_ms, int b_hop);
[[nodiscard]] int knee_plan_markers(double body_ms, double tau_ms);
[[nodiscard]] double knee_g_hold_ms(int pkts, double G_Bps);
[[nodiscard]] int knee_pre_cap(int pkts);
[[nodiscard]] double knee_pass_bytes(int pkts, int plan_m);
[[nodiscard]] double next_gap_s(double gap_s);
[[nodiscard]] double window_carry_ms(int pkts, double G_Bps);
[[nodiscard]] bool gneed_fits(int pkts, double g_need_ms, double G_Bps);
[[nodiscard]] int grow_pkts_for_gneed(int pkts, double g_need_ms, double G_Bps, bool frozen);
[[nodiscard]] int adjust_pkts_by_code(int pkts, int code, int replies, int markers, bool& frozen);
[[nodiscard]] int update_not_ready(int count, int klass, int pkts, double g_need_ms, double G_Bps, bool ok3, bool frozen);
[[nodiscard]] double marker_window_wait(std::vector<double> times, double x, int plan_m, int b_hop);
[[nodiscard]] double min_window_max_gap(std::vector<double> sorted_times);

class BqkEngine {
 public:
  explicit BqkEngine(BqkNet& net);
  BqkPassRecord idle_control_pass(int round, int markers);
  BqkPassRecord probe_pass(int round, int markers, double spacing_ms, double gap_ms, int* answers);
  BqkPassRecord schedule_pass(int round, const BqkPlan& plan);
  BqkPassSummary analyze_pass(const BqkPassRecord& record) const;
  double total_bytes() const { return total_bytes_; }

 private:
  void begin_pass(int round, const char* kind, const char* body);
  void mark(const char* name);
  // The pass's plan as key/value pairs, before its first step.
  void plan_pairs(const char* body, const BqkPlan& plan);
  // Appends one pair whose value is printf-formatted (at most 511 characters).
  void pair(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int send_packet(std::int32_t kind);
  void handle(const BqkCompletion& c);
  void reap(std::uint32_t timeout_ms);
  void reap_until(double t);
  void drain_pending();
  void settle(std::uint64_t te_base, int expected, double not_before);
  void note_flood_completion(double t);
  bool pre_roll(const BqkPlan& plan);
  std::string run_body(const BqkPlan& plan);
  BqkPassRecord close_pass();
  double latest_send() const;
  // Appends one printf-formatted line (at most 511 characters) to the pass's series log.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));

  BqkNet& net_;
  BqkPassRecord pass_;
  std::vector<BqkPacket> log_;
  std::int64_t seq_count_ = 0;
  std::int64_t log_base_ = 0;
  int pending_ = 0;
  int send_errors_ = 0;
  int foreign_ = 0;
  std::vector<double> marker_times_;
  double last_flood_done_ = -1;
  double total_bytes_ = 0;
  double pass_start_bytes_ = 0;
  bool fidle_written_ = false;
  std::uint64_t te_seen_ = 0;
  double ref_time_ = 0;
  std::uint64_t ref_out_ = 0, ref_in_ = 0;
  std::vector<double> idle_samples_;
  // The pre-roll's cadence certificate.
  int run_ = 0, best_run_ = 0, completions_ = 0;
  double last_completion_ = -1;
  bool reached_ = false;
  double reached_time_ = -1;
  int reached_index_ = -1;
  double limit_ = 0;
  std::vector<double> completion_times_;
  std::vector<BqkCompletion> scratch_;
};

// The run over any BqkNet: idle pass, probe pass, scheduled passes, verdict.
// trace (may be null) receives the pass records and the run's numbers.
[[nodiscard]] BqkResult bqk_run(BqkNet& net, const BqkConfig& config, BqkTrace* trace = nullptr);
// "calls N: ...; F 96x2>192 ..."; empty without passes.
[[nodiscard]] std::string bqk_summary_text(const BqkResult& result);

}  // namespace lineest
