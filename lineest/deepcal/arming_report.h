// Which of the estimator's measurement and decision paths can work on this seat,
// read from what one calibration run measured: fifteen mechanisms, each WOULD-ARM,
// DEGRADED or WOULD-NOT-ARM with the deciding condition and what the path does;
// and the seat's cell in the NIC counter law x line class matrix. The report
// decides nothing in the estimator; a missing input selects the not-armed case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lineest {

struct ArmingInputs {
  std::string pkt_law;          // a known law name or empty
  std::string byte_law;
  bool fingerprint_confident = false;
  std::string finest_counter;
  std::string burst_pass_class;
  bool burst_pass_present = false;
  std::string span_verdict;
  bool wifi = false;
  bool cgn = false;
  bool vpn = false;
  std::int32_t link_mbit = 0;
  std::int32_t te_ttl = 0;
  bool tau_present = false;
  bool reference_present = false;
  bool rx_hwm_present = false;
  bool router_fifo_present = false;
  std::string tx_cbs_method;
  std::string regime_for;
  bool sat_guard = false;
  bool sat_guard_enforce = false;
  double byte_quantum_b = 0;
  double knee_lo_b = 0;
  double knee_hi_b = 0;
  std::string knee_status;  // "ok", "unimodal", "no-pairs"
};

enum class ArmingVerdict : std::int32_t { would_not_arm = 0, would_arm = 1, degraded = 2 };
[[nodiscard]] const char* to_string(ArmingVerdict verdict);  // "WOULD-NOT-ARM", "WOULD-ARM", "DEGRADED"

struct MechanismVerdict {
  std::string name;
  std::int32_t verdict = 0;  // an ArmingVerdict value
  std::string text;          // condition + " — " + explanation
};

struct MatrixCell {
  std::string nic;
  std::string line;
  std::string match;
};

// The field, or the fallback word when it is empty.
[[nodiscard]] std::string string_or(const std::string& value, const char* fallback);

// Always fifteen rows, in a fixed order.
[[nodiscard]] std::vector<MechanismVerdict> arming_mechanism_report(const ArmingInputs& in);
[[nodiscard]] MatrixCell nic_line_matrix_cell(const ArmingInputs& in);

}  // namespace lineest

namespace lineest {
struct DeepCalContext;
// The "link_mbit" of the first default-route entry of the report's "adapters"; 0 without one.
[[nodiscard]] int default_route_link_mbit(const nlohmann::json& facts);
// The run's inputs of the report, read once from the context (see stage_arming).
[[nodiscard]] ArmingInputs collect_arming_inputs(DeepCalContext& context);
// "tolerant", "shaped", "unknown" or the burstpass stage's class word.
[[nodiscard]] std::string burst_pass_class(DeepCalContext& context, double now_s);
}  // namespace lineest
