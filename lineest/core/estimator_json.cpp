// JSON message forms of the published records, exactly as the page reads them.
#include "lineest/core/estimator.h"

namespace lineest {

// Keys are written out by hand, so a field added to Sample reaches the page only once it has a
// line here too. The order of the assignments does not matter, since nlohmann::json keeps object
// keys sorted. A rate that is not finite is still stored as a number here and turns into null only
// when the message is serialised.
nlohmann::json telemetry_json(const Sample& s) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "telemetry";
  j["timestamp"] = s.timestamp;
  j["last_rx"] = s.last_rx;
  j["last_tx"] = s.last_tx;
  j["last_ping"] = s.last_ping;
  j["last_ping_ts"] = s.last_ping_ts;
  j["min_rtt"] = s.min_rtt;
  j["min_rtt_ts"] = s.min_rtt_ts;
  j["max_rx"] = s.max_rx;
  j["max_rx_ts"] = s.max_rx_ts;
  j["rx_cand"] = s.rx_cand;
  j["rx_cand_ts"] = s.rx_cand_ts;
  j["rx_cand_bound"] = s.rx_cand_bound;
  j["max_tx"] = s.max_tx;
  j["max_tx_ts"] = s.max_tx_ts;
  j["tx_cand"] = s.tx_cand;
  j["tx_cand_ts"] = s.tx_cand_ts;
  j["tx_cand_bound"] = s.tx_cand_bound;
  j["tx_slope"] = s.tx_slope;
  j["tx_slope_ts"] = s.tx_slope_ts;
  j["tx_slope_lo"] = s.tx_slope_lo;
  j["tx_slope_n"] = s.tx_slope_n;
  j["max_rx_ballpark"] = s.max_rx_ballpark;
  j["max_tx_ballpark"] = s.max_tx_ballpark;
  j["calib_rx_pct"] = s.calib_rx_pct;
  j["calib_rx_reason"] = s.calib_rx_reason;
  j["shared"] = s.shared;
  j["lan_shared"] = s.lan_shared;
  j["housemate_shared"] = s.housemate_shared;
  j["rx_burst"] = s.rx_burst;
  j["tx_burst"] = s.tx_burst;
  j["rx_active_burst"] = s.rx_active_burst;
  j["tx_active_burst"] = s.tx_active_burst;
  j["rx_burst_avail"] = s.rx_burst_avail;
  j["rx_burst_block"] = s.rx_burst_block;
  j["rx_burst_max"] = s.rx_burst_max;
  j["tx_burst_avail"] = s.tx_burst_avail;
  j["tx_burst_block"] = s.tx_burst_block;
  j["tx_burst_note"] = s.tx_burst_note;
  j["active_meas"] = s.active_meas;
  j["line_cal_running"] = s.line_cal_running;
  j["line_cal_step"] = s.line_cal_step;
  j["line_cal_steps"] = s.line_cal_steps;
  j["log_tail"] = s.log_tail;
  // Either condition is enough: a report path with stages at 0 still gives an object. With
  // neither, running and label are dropped and the key holds null, so the key is present in both
  // cases.
  if (s.deepcal.stages > 0 || !s.deepcal.report.empty()) {
    nlohmann::json d = nlohmann::json::object();
    d["running"] = s.deepcal.running;
    d["stage"] = s.deepcal.stage;
    d["stages"] = s.deepcal.stages;
    d["label"] = s.deepcal.label;
    // Both arms are wrapped as json so that the conditional has one type and an empty path becomes
    // a JSON null instead of a string.
    d["report"] = s.deepcal.report.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.deepcal.report);
    j["deepcal"] = std::move(d);
  } else {
    j["deepcal"] = nullptr;
  }
  j["no_network"] = s.no_network;
  // An empty dir alone marks that there was no press; the other press fields are not looked at
  // then. Inside the object, why and act stay empty strings when unset, unlike the deepcal report,
  // which turns into null.
  if (!s.press.dir.empty()) {
    nlohmann::json p = nlohmann::json::object();
    p["dir"] = s.press.dir;
    p["out"] = s.press.out;
    p["why"] = s.press.why;
    p["act"] = s.press.act;
    p["kbit"] = s.press.kbit;
    p["line_kbit"] = s.press.line_kbit;
    p["line_ballpark"] = s.press.line_ballpark;
    p["t_ms"] = s.press.t_ms;
    j["press"] = std::move(p);
  } else {
    j["press"] = nullptr;
  }
  return j;
}

// A flat copy with no conditions: each key is present even when nothing was measured, so unset
// numbers go out with their defaults.
nlohmann::json adapter_info_json(const AdapterInfo& a) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "adapter-info";
  j["name"] = a.name;
  j["interface"] = a.interface;
  j["gateway"] = a.gateway;
  j["gateway_mac"] = a.gateway_mac;
  j["te_ttl"] = a.te_ttl;
  j["rate_bucket"] = a.rate_bucket;
  j["tau_us"] = a.tau_us;
  j["pkt_counters"] = a.pkt_counters;
  j["regime_rx"] = a.regime_rx;
  j["regime_rx_reason"] = a.regime_rx_reason;
  j["regime_tx"] = a.regime_tx;
  j["regime_tx_reason"] = a.regime_tx_reason;
  j["icmp_hop"] = a.icmp_hop;
  j["icmp_ip"] = a.icmp_ip;
  j["icmp_idle_ms"] = a.icmp_idle_ms;
  j["teqo_present"] = a.teqo_present;
  j["teqo_service"] = a.teqo_service;
  j["teqo_version"] = a.teqo_version;
  j["teqo_build"] = a.teqo_build;
  // Sent as the raw number, so the reader must tell -1 (no readable state) from 0 (off).
  j["teqo_shape"] = a.teqo_shape;
  j["teqo_detail"] = a.teqo_detail;
  j["rx_hwm"] = a.rx_hwm;
  j["rx_hwm_ts"] = a.rx_hwm_ts;
  j["tx_hwm"] = a.tx_hwm;
  j["tx_hwm_ts"] = a.tx_hwm_ts;
  j["rx_peak"] = a.rx_peak;
  j["rx_peak_method"] = a.rx_peak_method;
  j["rx_knee_lo_b"] = a.rx_knee_lo_b;
  j["rx_knee_hi_b"] = a.rx_knee_hi_b;
  j["tx_peak"] = a.tx_peak;
  j["tx_peak_method"] = a.tx_peak_method;
  j["tx_knee_b"] = a.tx_knee_b;
  return j;
}

// Carries no "type" key, which lets the same object be nested inside other messages;
// caps_message_json adds the envelope.
nlohmann::json caps_json(const Caps& c) {
  nlohmann::json j = nlohmann::json::object();
  j["etw_tier"] = c.etw_tier;
  j["etw_reason"] = c.etw_reason;
  j["flow_source"] = c.flow_source;
  j["can_grant"] = c.can_grant;
  return j;
}

nlohmann::json caps_message_json(const Caps& c) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "caps";
  j["caps"] = caps_json(c);
  return j;
}

std::string dump_message(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lineest
