// The deep calibration driver: one run of the fifteen-stage battery that a user
// asks for once per line (and that background calibration repeats in part).
//
// Model: each stage of the table (stage_table.h) runs in table order; an active
// stage is planned against the run's byte budget first, gets a wall-clock
// deadline and is charged with the interface octets that crossed while it ran
//   spent = sum over active stages of (out-octet delta + in-octet delta) mod 2^32
// A passive stage only gathers facts or analyses earlier results and is never
// charged. Every stage leaves one record in the JSON report (deepcal_report.h);
// the run ends early on cancel or on a stage whose data says "fatal".
//
// It does not decide anything about the line itself: stages store what they
// learn in the run's own LineStore, and the caller reloads that store.
//
// How a stage plugs in: a function StageResult f(DeepCalContext&) declared in
// stages.h and named in the stage table's dispatch (stage_table.cpp). It reads
// its inputs from the context (options, slots left by earlier stages,
// line_record(), grant, deadline), sends every trace line through emit(),
// writes report sections into report, and returns stage_ok / stage_skipped /
// stage_failed with its data object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/nic_law.h"
#include "lineest/base/clock.h"
#include "lineest/passive/organic_obs.h"
#include "lineest/probes/nic_fingerprint.h"
#include "lineest/store/line_identity.h"
#include "lineest/store/line_store.h"

namespace lineest {

inline constexpr int kDeepCalVersion = 1;
inline constexpr const char* kDeepCalReportName = "deepcal_report.json";
inline constexpr const char* kDeepCalBackgroundReportName = "deepcal_background.json";

struct DeepCalOptions {
  std::string flood_host = "192.0.2.1";  // sink of the flooding stages
  std::string probe_host;                // target of TTL-limited probes, trains and echoes
  int max_ttl = 5;                       // highest TTL of the data-path TTL search
  double budget_mb = 300.0;              // MiB
  double organic_window_s = 90.0;
  std::string report_path;               // empty: deepcal_report.json beside the store
  bool persist = true;                   // stages save the run's store after storing
  int known_ttl = 0;                     // data-path TTL resolved earlier, 0 = none
  double known_ttl_t = 0;                // Unix s of known_ttl
  std::vector<std::string> stage_ids;    // not empty: only preflight and these run
  std::string reason;                    // shown in the start line
  bool rx_sat_guard = false;
  bool rx_sat_guard_enforce = false;
  nlohmann::json extra = nlohmann::json::object();  // merged into a completed report
};

struct DeepCalCallbacks {
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&, const std::string&)> log_block;
  std::function<void(int, const std::string&)> progress;
  std::function<bool()> cancelled;
  std::function<OrganicObs()> organic_obs;
};

enum class StageStatus : int { ok = 0, skipped = 1, failed = 2 };
const char* to_string(StageStatus status);

struct StageResult {
  std::string id;
  StageStatus status = StageStatus::ok;
  std::string reason;
  double cost_tx_b = 0;
  double cost_rx_b = 0;
  double elapsed_s = 0;
  nlohmann::json data = nlohmann::json::object();
};

[[nodiscard]] StageResult stage_ok(nlohmann::json data = nlohmann::json::object());
[[nodiscard]] StageResult stage_skipped(std::string reason, nlohmann::json data = nlohmann::json::object());
[[nodiscard]] StageResult stage_failed(std::string reason, nlohmann::json data = nlohmann::json::object());

struct DeepCalOutcome {
  double overflow_bps = 0;
  double ktrain_bps = 0;
  std::string regime_for;
  double t = 0;
  double ktrain_t = 0;
  std::vector<std::pair<std::string, std::string>> stage_statuses;
};

struct DeepCalContext;

// What the run takes from the machine. The real one reads the kernel; tests
// replace members. An empty member falls back to the real behaviour.
struct DeepCalSystem {
  std::shared_ptr<Clock> clock;                      // wall time and sleeps
  std::function<IfCounters(int ifindex)> read_counters;
  std::function<LineStore()> open_store;             // the run's own store
  std::function<LineIdentity()> identify;            // the attachment of the default route
  // Runs one stage by id; empty = the stage table's dispatch.
  std::function<StageResult(const std::string& id, DeepCalContext&)> run_stage;
  // Asked before every flood towards a host; empty refuses every flood.
  std::function<bool(const std::string& host)> flood_permit;
};

// The real system: real clock, kernel counters, the store file, the default route.
DeepCalSystem real_deepcal_system();

struct DeepCalContext {
  const DeepCalOptions& options;
  const DeepCalCallbacks& callbacks;
  DeepCalSystem system;

  LineIdentity identity;
  LineStore store;
  int ifindex = 0;

  double cap_b = 0;
  double spent_tx_b = 0;
  double spent_rx_b = 0;
  int echo_count = 0;

  nlohmann::json report = nlohmann::json::object();

  // ---- stage slots: what a stage leaves for later stages and the driver ----
  // preflight
  bool busy_at_start = false;
  bool cgn = false;
  bool vpn = false;
  bool ipv6_dslite_hint = false;
  bool wifi = false;
  double link_mbit = 0;
  // tau
  bool tau_known = false;
  double tau_us = 0;
  // data-path TTL (reuse_ttl) and dprtt
  int dp_ttl = 0;
  bool dp_ttl_known = false;  // a TTL search already ran in this run
  double dp_med_ms = 0;
  double dp_mad_ms = 0;
  // nicfp
  NicFp nic_fp;
  BurstPass fp_burst_pass;
  std::vector<LadderSample> ladder_points;  // one echo-ladder point per rung
  // burstpass / echoslope
  BurstPass burst_pass;
  // tx_ball
  double tx_ref_bps = 0;
  std::string regime_for;
  double overflow_bps = 0;
  double ktrain_bps = 0;
  double tx_ball_t = 0;
  double ktrain_t = 0;
  // (slots of later stages go here)

  // ---- the running stage ----
  std::string stage_id;
  bool queue_stage = false;
  std::vector<StageResult> results;
  double grant = 0;     // bytes granted to the running stage, 0 = none
  double deadline = 0;  // Unix s, 0 = none
  IfCounters stage_counters;

  DeepCalContext(const DeepCalOptions& o, const DeepCalCallbacks& c, DeepCalSystem s);

  // "[deepcal] <stage>: text" to the log, with the CGN/VPN note on queue stages.
  void emit(const std::string& text) const;
  void log_block(const std::string& header, const std::string& block) const;
  [[nodiscard]] bool deadline_passed();
  [[nodiscard]] bool cancelled() const;
  // The line's record, its committed rates and dp base refreshed from the seat.
  LineRecord& line_record();
  [[nodiscard]] const StageResult* result_of(const std::string& id) const;
  // The run's data-path TTL (0 when none answered); searches at most once per run.
  int reuse_ttl();
  // Writes the report with "aborted" and traces the abort.
  void abort(const std::string& reason);

  // The run's clocks.
  [[nodiscard]] double wall_seconds() const;
  void sleep_s(double seconds) const;
  [[nodiscard]] IfCounters read_counters() const;
};

// 0: every row handled; 1: aborted (cancel or a fatal stage).
int run_deepcal(const DeepCalOptions& options, const DeepCalCallbacks& callbacks, DeepCalOutcome* outcome);
int run_deepcal(const DeepCalOptions& options, const DeepCalCallbacks& callbacks, DeepCalOutcome* outcome,
                DeepCalSystem system);

// In + out octets per second over window_s (deltas mod 2^32); -1 when a read
// fails or window_s is not above 0.
double ambient_rate(const DeepCalSystem& system, int ifindex, double window_s);
double ambient_rate(int ifindex, double window_s);

// The median (mean of the middle two for an even count); 0 for an empty list.
double sample_median(std::vector<double> values);

}  // namespace lineest
