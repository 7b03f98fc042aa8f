// The host's only view of the line estimator: the ILineEstimator interface, the
// callbacks the host hands to start, and the three records it publishes
// (Sample, AdapterInfo, Caps) with their JSON message forms.
//
// Threads: every operation is called on the host's GUI thread. on_sample
// arrives on the estimator thread or on its heartbeat thread (one at a time, in
// order; a sample every second while the estimator thread is held by a
// measurement), on_caps_changed on the estimator thread, on_usage_labels_prompt on the
// usage-dump uploader's worker, on_log on whichever thread wrote the trace line
// (also the GUI thread inside setSetup, refreshCaps, clearAll and a refused
// burst press). Callbacks run with no estimator lock held, must return at once,
// and must neither call stop nor delete the estimator. An empty one is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/base/cancel.h"  // cancel_requested, set_cancel_requested
#include "lineest/core/config.h"
#include "lineest/core/setup.h"

namespace lineest {

class UsageRecorder;  // the usage-dump recorder (usage/)

// Progress and report of the deep calibration inside a Sample.
struct DeepCalStatus {
  bool running = false;
  int stage = 0;
  int stages = 0;
  std::string label;
  std::string report;  // path of the report file; empty until one exists

  bool operator==(const DeepCalStatus&) const = default;
};

// The result of the newest press of a burst button (automatic bursts leave it
// alone); the page says it in one sentence. "press" in the "telemetry" message,
// null until the first press of this run.
struct PressResult {
  std::string dir;   // "rx", "tx"; empty: no press yet
  std::string out;   // the press log's outcome: "committed", "refused", "no_reading", "over_ceiling",
                     // "gate_fail", "abstain", "sweep_empty"
  std::string why;   // its reason code, may be empty
  std::string act;   // for "committed": the line's verdict "up", "down", "refresh" or "hold"
  double kbit = 0;   // the burst's reading; 0 = none
  double line_kbit = 0;        // the line after the press; 0 = none
  bool line_ballpark = false;  // that line is a ballpark or lower bound, not a measurement
  std::int64_t t_ms = 0;       // when the press ended (Unix ms)

  bool operator==(const PressResult&) const = default;
};

// One telemetry snapshot; each field name is its key in the "telemetry" message.
// Rates kbit/s, RTTs ms, time stamps Unix ms; 0 = not measured yet / never.
struct Sample {
  std::int64_t timestamp = 0;
  double last_rx = 0;
  double last_tx = 0;
  double last_ping = 0;
  std::int64_t last_ping_ts = 0;
  double min_rtt = 0;
  std::int64_t min_rtt_ts = 0;
  double max_rx = 0;
  std::int64_t max_rx_ts = 0;
  double rx_cand = 0;
  std::int64_t rx_cand_ts = 0;
  bool rx_cand_bound = false;  // the newest reading is a lower bound ("latest (>= ...)")
  double max_tx = 0;
  std::int64_t max_tx_ts = 0;
  double tx_cand = 0;
  std::int64_t tx_cand_ts = 0;
  bool tx_cand_bound = false;
  double tx_slope = 0;
  std::int64_t tx_slope_ts = 0;
  double tx_slope_lo = 0;
  int tx_slope_n = 0;
  bool max_rx_ballpark = false;
  bool max_tx_ballpark = false;
  int calib_rx_pct = 0;
  std::string calib_rx_reason;
  bool shared = false;
  bool lan_shared = false;
  bool housemate_shared = false;
  bool rx_burst = false;
  bool tx_burst = false;
  bool rx_active_burst = false;
  bool tx_active_burst = false;
  bool rx_burst_avail = false;
  std::string rx_burst_block;
  double rx_burst_max = 0;
  bool tx_burst_avail = false;
  std::string tx_burst_block;
  // Why the last upload burst gave no value, one sentence (empty after one that gave a value).
  std::string tx_burst_note;
  std::string active_meas;
  bool line_cal_running = false;
  int line_cal_step = 0;
  int line_cal_steps = 0;
  std::vector<std::string> log_tail;
  DeepCalStatus deepcal;
  // No default route (no network to measure): the rates read 0 for that reason.
  bool no_network = false;
  PressResult press;

  bool operator==(const Sample&) const = default;
};

// The measured attachment; each field name is its key in the "adapter-info" message.
struct AdapterInfo {
  std::string name;
  std::string interface;
  std::string gateway;
  std::string gateway_mac;
  int te_ttl = 0;
  std::string rate_bucket;
  double tau_us = 0;
  std::string pkt_counters;
  std::string regime_rx;
  std::string regime_rx_reason;
  std::string regime_tx;
  std::string regime_tx_reason;
  int icmp_hop = 0;
  std::string icmp_ip;
  double icmp_idle_ms = 0;
  bool teqo_present = false;
  bool teqo_service = false;
  std::string teqo_version;
  std::string teqo_build;
  int teqo_shape = -1;  // 1 on, 0 off, -1 no readable state (never shown as off)
  std::string teqo_detail;
  double rx_hwm = 0;
  std::int64_t rx_hwm_ts = 0;
  double tx_hwm = 0;
  std::int64_t tx_hwm_ts = 0;
  double rx_peak = 0;
  std::string rx_peak_method;
  double rx_knee_lo_b = 0;
  double rx_knee_hi_b = 0;
  double tx_peak = 0;
  std::string tx_peak_method;
  double tx_knee_b = 0;

  bool operator==(const AdapterInfo&) const = default;
};

// The elevated (per-flow) measurement tier as the "caps" message carries it.
struct Caps {
  std::string etw_tier = "off";         // "off", "pending", "on"
  std::string etw_reason = "not_probed";  // "not_consented", "not_in_group", "needs_sign_in",
                                        // "grant_declined", "probe_failed", "not_probed", "active"
  std::string flow_source = "counters";  // "counters", "etw_per_flow"
  bool can_grant = false;

  bool operator==(const Caps&) const = default;
};

struct EstimatorCallbacks {
  std::function<void(const Sample&)> on_sample;
  std::function<void(const std::string&)> on_log;
  std::function<void()> on_caps_changed;
  std::function<void()> on_usage_labels_prompt;
};

// The order of the virtual operations is part of the interface.
class ILineEstimator {
 public:
  virtual ~ILineEstimator() = default;
  virtual void start(EstimatorCallbacks callbacks) = 0;
  virtual void stop() = 0;
  virtual void pressRxBurst() = 0;
  virtual void pressTxBurst() = 0;
  virtual void requestDeepCal() = 0;
  virtual void cancel() = 0;
  virtual AdapterInfo adapterInfo() = 0;
  virtual Setup setup() = 0;
  virtual void setSetup(const Setup& setup) = 0;
  virtual Caps caps() = 0;
  virtual Caps refreshCaps(bool grant_declined) = 0;
  virtual UsageRecorder* usageRecorder() = 0;
  virtual void setUploadConsent(bool consent) = 0;
  virtual std::vector<std::string> readTrace(std::size_t n) = 0;
  virtual void clearAll() = 0;
  virtual void clearTrace() = 0;
  // The last failed save of the line store as one sentence; empty while saves land.
  virtual std::string storeSaveFault() { return {}; }
  // Why trace lines are not reaching trace.txt, as one sentence; empty while they do.
  virtual std::string traceWriteFault() { return {}; }
};

// Builds the estimator from a copy of config: reads settings.json and the
// environment, creates its members; starts no thread.
std::unique_ptr<ILineEstimator> make_estimator(const Config& config);

// Message forms as the host sends them to the page (keys = field names; a
// number that is not finite becomes null).
// {"type":"telemetry", ...Sample...}; "deepcal" is null unless stages > 0 or a
// report exists; its "report" is null while empty.
nlohmann::json telemetry_json(const Sample& sample);
// {"type":"adapter-info", ...AdapterInfo...}
nlohmann::json adapter_info_json(const AdapterInfo& info);
// The four Caps fields as an object (also nested in the "setup" message).
nlohmann::json caps_json(const Caps& caps);
// {"type":"caps","caps":{...}}
nlohmann::json caps_message_json(const Caps& caps);
// Compact serialisation of a message (invalid UTF-8 replaced, never throws).
std::string dump_message(const nlohmann::json& message);

}  // namespace lineest
