// Stage arming: no traffic. Gathers what the run measured (fingerprint, burst
// pass, TTL, references, stored buckets, setup switches) into ArmingInputs and
// writes the mechanism arming report and the matrix cell into the report.
#include <string>

#include "lineest/decisions/shaping_verdict.h"
#include "lineest/deepcal/arming_report.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"

namespace lineest {
namespace {

// The two factors leave a gap between them. With a 100 Mbit/s reference, a burst rate of 150 or
// more is tolerant and 120 or less is shaped, while 135 falls between and gets no class.
constexpr double kTolerantFactor = 1.5;  // burst pass >= 1.5 x line: bursts pass the port
constexpr double kShapedFactor = 1.2;    // burst pass <= 1.2 x line: bursts held to the line

// An empty string stands for a law whose class name is not recognised. collect_arming_inputs
// relies on that: emptiness decides fingerprint_confident and whether the byte quantum is passed
// on or set to 0.
std::string known_law(const NicLaw& law) { return is_known_law_name(law.klass) ? law.klass : std::string(); }

// The result has mixed types: true, the string "degraded", or false for every other verdict value.
// A reader of would_arm must accept both a boolean and a string.
nlohmann::json verdict_json(std::int32_t verdict) {
  if (verdict == static_cast<std::int32_t>(ArmingVerdict::would_arm)) return true;
  if (verdict == static_cast<std::int32_t>(ArmingVerdict::degraded)) return "degraded";
  return false;
}

}  // namespace

// Returns the speed of the first adapter flagged as default route. 0 means unknown: no adapter
// list, no flagged adapter, or a flagged one without link_mbit.
int default_route_link_mbit(const nlohmann::json& facts) {
  if (!facts.is_object() || !facts.contains("adapters") || !facts["adapters"].is_array()) return 0;
  for (const nlohmann::json& a : facts["adapters"]) {
    const bool def = a.contains("default_route") ? a["default_route"].get<bool>() : false;
    if (def) return a.contains("link_mbit") ? a["link_mbit"].get<int>() : 0;
  }
  return 0;
}

// Compares the low edge of the burst-pass band with the first positive reference, tried in this
// order: the run's own tx reference, the recent stored estimate, the committed rx rate.
std::string burst_pass_class(DeepCalContext& ctx, double now_s) {
  const double bp = ctx.burst_pass.lo_bps > 0 ? ctx.burst_pass.lo_bps : 0.0;
  double ref = ctx.tx_ref_bps;
  if (!(ref > 0)) ref = recent_line_estimate(ctx.line_record(), now_s);
  if (!(ref > 0)) ref = ctx.line_record().rx_committed.bps;
  if (bp > 0 && ref > 0) {
    if (bp >= kTolerantFactor * ref) return "tolerant";
    if (bp <= kShapedFactor * ref) return "shaped";
    // With both rates at hand the answer is final, so a value in the gap stays unknown and the
    // burstpass result below is not consulted.
    return "unknown";
  }
  // Reached only when the burst rate or every reference is missing; the class that the burstpass
  // stage reported then stands in.
  if (const StageResult* r = ctx.result_of("burstpass")) {
    if (r->data.is_object() && r->data.contains("class") && r->data["class"].is_string()) {
      const std::string klass = r->data["class"].get<std::string>();
      if (!klass.empty()) return klass;
    }
  }
  return "unknown";
}

ArmingInputs collect_arming_inputs(DeepCalContext& ctx) {
  const double now = ctx.wall_seconds();
  LineRecord& rec = ctx.line_record();
  ArmingInputs in;
  in.pkt_law = known_law(ctx.nic_fp.pkt_law);
  in.byte_law = known_law(ctx.nic_fp.byte_law);
  // Confidence needs a version 2 fingerprint and at least one recognised law; either the packet or
  // the byte law is enough.
  in.fingerprint_confident = ctx.nic_fp.version >= 2 && (!in.pkt_law.empty() || !in.byte_law.empty());
  in.finest_counter = ctx.nic_fp.finest_counter;
  in.burst_pass_class = burst_pass_class(ctx, now);
  in.burst_pass_present = ctx.burst_pass.lo_bps > 0 && ctx.burst_pass.verdict != "indeterminate";
  in.span_verdict = ctx.burst_pass.verdict;
  in.wifi = ctx.wifi;
  in.cgn = ctx.cgn;
  in.vpn = ctx.vpn;
  in.link_mbit = default_route_link_mbit(ctx.report);
  in.te_ttl = ctx.dp_ttl;
  in.tau_present = ctx.tau_known;
  in.reference_present = recent_line_estimate(rec, now) > 0 || ctx.tx_ref_bps > 0 || rec.rx_committed.bps > 0 ||
                         rec.tx_committed.bps > 0;
  in.rx_hwm_present = rec.rx_hwm.bps > 0;
  in.router_fifo_present = rec.router_fifo.q_bytes > 0 && !rec.router_fifo.method.empty();
  in.tx_cbs_method = rec.tx_cbs.method;
  in.regime_for = ctx.regime_for;
  in.sat_guard = ctx.options.rx_sat_guard;
  in.sat_guard_enforce = ctx.options.rx_sat_guard_enforce;
  in.byte_quantum_b = in.byte_law.empty() ? 0.0 : ctx.nic_fp.byte_law.quantum_b;
  // A knee band counts only when its low edge is positive and not above its high edge. Otherwise
  // the burst pass may supply a single value as both edges, but the status never becomes "ok" on
  // that path, so consumers can tell the two apart.
  const Band& kb = rec.rx_peak.knee_b;
  if (kb.lo > 0 && !(kb.lo > kb.hi)) {
    in.knee_lo_b = kb.lo;
    in.knee_hi_b = kb.hi;
    in.knee_status = "ok";
  } else {
    if (rec.burst_pass.knee_b > 0) {
      in.knee_lo_b = rec.burst_pass.knee_b;
      in.knee_hi_b = rec.burst_pass.knee_b;
    }
    in.knee_status = rec.rx_peak.fit_pairs > 0 ? "unimodal" : "no-pairs";
  }
  return in;
}

StageResult stage_arming(DeepCalContext& ctx) {
  const ArmingInputs in = collect_arming_inputs(ctx);
  nlohmann::json arming = nlohmann::json::array();
  for (const MechanismVerdict& row : arming_mechanism_report(in)) {
    ctx.emit(row.name + ": " + to_string(static_cast<ArmingVerdict>(row.verdict)) + " \u2014 " + row.text);
    arming.push_back({{"path", row.name}, {"would_arm", verdict_json(row.verdict)}, {"reason", row.text}});
  }
  const MatrixCell cell = nic_line_matrix_cell(in);
  ctx.emit("matrix cell: NIC=" + cell.nic + " x line=" + cell.line + " match=" + cell.match);
  const nlohmann::json cell_json = {{"nic", cell.nic}, {"line", cell.line}, {"campaign_match", cell.match}};
  // The same JSON goes into the report and into the stage result, so the two views agree.
  ctx.report["arming"] = arming;
  ctx.report["matrix_cell"] = cell_json;
  return stage_ok({{"arming", arming}, {"matrix_cell", cell_json}});
}

}  // namespace lineest
