// The rx burst gate: whether an echo-ladder burst can say anything about the
// current download line, from facts learned earlier (a committed tx line, an
// echo reflector, how the router passes cold bursts, and whether the held
// ladder resolves a rate as high as the line). Pure; rates in bytes/s.
#pragma once

#include <string>

namespace lineest {

enum class RxBurstBlock : int { open = 0, no_tx = 1, calibration = 2, bucket = 3, too_fast = 4, no_reflector = 5 };

struct RxBurstGate {
  bool available = false;
  RxBurstBlock block = RxBurstBlock::calibration;
  double ladder_ceiling_Bps = 0;  // 0 when not computed
  // Open only for a press that sweeps its own ladder first: the gate itself is
  // closed for want of what that sweep reads (how the router passes a cold
  // burst, a ladder that resolves the line); the press judges its fresh ladder
  // by the gate itself before it reads the line.
  bool sweep_first = false;
  // With sweep_first: the adapter's counter clock is not known from echoes
  // yet (none timed, or a law learned only passively), so the press's sweep
  // times its own echo bursts at the ISP hop first to learn it.
  bool law_first = false;
};

struct RxBurstGateInputs {
  double tx_line_Bps = 0;
  double rx_line_Bps = 0;
  double burst_pass_Bps = 0;   // rate at which the router passed a cold burst
  double burst_knee_b = 0;     // bytes
  bool rx_peak_knee = false;   // the line holds a knee interval of its rx peak
  double rung_span_b = 0;      // largest minus smallest rung size of the held ladder
  double onset_res_us = 0;     // the NIC fingerprint's onset resolution
  bool passive_law = false;    // the NIC law was learned passively
  bool gateway_ladder = false; // the held ladder was reflected by the gateway
  // A press may time the counter clock with echo bursts of its own (no manual
  // law, the fingerprint probe not turned off).
  bool law_probe_allowed = false;
};

RxBurstGate rx_burst_gate(const RxBurstGateInputs& in);
// The same verdict for a seat without a ladder yet: whether a sweep could open
// the gate (a missing cold-burst reading does not block: the sweep reads it).
RxBurstGate rx_burst_gate_without_ladder(const RxBurstGateInputs& in);
// The rx burst button: the gate, or open with sweep_first when the gate is
// closed ("calibration") only for what a press's own sweep reads, the download
// line is measured (the cold burst is judged against it, never against a
// ballpark that a ladder gave) and a sweep could open the gate. The counter
// clock is one of those when law_probe_allowed (law_first): unknown, or from a
// passively learned law, which alone closes the gate as "no_reflector".
RxBurstGate rx_burst_button_gate(const RxBurstGateInputs& in, bool rx_line_measured);
// "" for open; "no_tx", "calibration", "bucket", "too_fast", "no_reflector"; "calibration" for any other code.
std::string rx_burst_block_name(RxBurstBlock block);
// Why a closed gate is closed, in one sentence for the trace ("" when open).
std::string rx_burst_block_sentence(const RxBurstGateInputs& in, const RxBurstGate& gate);

// Wire bytes of one UDP payload: headers plus 34 bytes per 1480-byte IP fragment.
long long udp_wire_bytes(long long payload);

// The most one echo-ladder sweep may send, in wire bytes: eight passes over the
// echo payload sizes and six over the fixed sizes 64000, 48000, 40000, 32000, 24000.
double ladder_sweep_worst_case_bytes();

}  // namespace lineest
