#include "lineest/sched/rx_burst_gate.h"

#include <cmath>

#include "lineest/probes/nic_fingerprint_probe.h"

namespace lineest {
namespace {

constexpr double kTolerantShare = 1.5;  // a cold burst passed this far above the line: a bucket
constexpr double kShapedShare = 1.2;    // at most this far above: the router shapes
constexpr double kBitsPerByte = 0.125;  // a rung span in bytes over the onset resolution, as bits/s x 1/8

enum class RouterKind { tolerant, shaped, unknown };

// Steps shared by both verdicts; true when they decided.
bool common_blocks(const RxBurstGateInputs& in, RxBurstGate& g, RouterKind& kind) {
  g = {};
  if (!(in.tx_line_Bps > 0)) {
    g.block = RxBurstBlock::no_tx;
    return true;
  }
  if (in.passive_law || in.gateway_ladder) {
    g.block = RxBurstBlock::no_reflector;
    return true;
  }
  if (in.burst_knee_b > 0 || in.rx_peak_knee) {
    g.block = RxBurstBlock::bucket;
    return true;
  }
  if (!(in.rx_line_Bps > 0) || !(in.burst_pass_Bps > 0)) {
    g.block = RxBurstBlock::calibration;
    return true;
  }
  if (in.burst_pass_Bps >= kTolerantShare * in.rx_line_Bps) {
    kind = RouterKind::tolerant;
  } else if (in.burst_pass_Bps <= kShapedShare * in.rx_line_Bps) {
    kind = RouterKind::shaped;
  } else {
    kind = RouterKind::unknown;
  }
  if (kind == RouterKind::tolerant) {
    g.block = RxBurstBlock::bucket;
    return true;
  }
  if (kind == RouterKind::unknown) {
    g.block = RxBurstBlock::calibration;
    return true;
  }
  return false;
}

}  // namespace

RxBurstGate rx_burst_gate(const RxBurstGateInputs& in) {
  RxBurstGate g;
  RouterKind kind = RouterKind::unknown;
  if (common_blocks(in, g, kind)) return g;
  g.ladder_ceiling_Bps =
      in.rung_span_b > 0 && in.onset_res_us > 0 ? in.rung_span_b * kBitsPerByte / in.onset_res_us * 1e6 : 0.0;
  if (!(g.ladder_ceiling_Bps > 0)) {
    g.block = RxBurstBlock::calibration;
  } else if (in.rx_line_Bps > g.ladder_ceiling_Bps) {
    g.block = RxBurstBlock::too_fast;
  } else {
    g.available = true;
    g.block = RxBurstBlock::open;
  }
  return g;
}

RxBurstGate rx_burst_gate_without_ladder(const RxBurstGateInputs& in) {
  RxBurstGate g;
  RouterKind kind = RouterKind::unknown;
  if (common_blocks(in, g, kind)) return g;
  if (in.onset_res_us > 0) {
    g.available = true;
    g.block = RxBurstBlock::open;
  } else {
    g.block = RxBurstBlock::calibration;
  }
  return g;
}

std::string rx_burst_block_name(RxBurstBlock block) {
  switch (block) {
    case RxBurstBlock::open: return "";
    case RxBurstBlock::no_tx: return "no_tx";
    case RxBurstBlock::bucket: return "bucket";
    case RxBurstBlock::too_fast: return "too_fast";
    case RxBurstBlock::no_reflector: return "no_reflector";
    case RxBurstBlock::calibration: break;
  }
  return "calibration";
}

long long udp_wire_bytes(long long payload) {
  constexpr long long kUdpHeader = 8;
  constexpr long long kFragmentPayload = 1480;
  constexpr long long kPerFragment = 34;  // IP and Ethernet headers
  const long long datagram = payload + kUdpHeader;
  return datagram + kPerFragment * ((datagram + kFragmentPayload - 1) / kFragmentPayload);
}

double ladder_sweep_worst_case_bytes() {
  constexpr int kSweepPasses = 8;
  constexpr int kFixedPasses = 6;
  constexpr long long kFixedSizes[] = {64000, 48000, 40000, 32000, 24000};
  double echo = 0, fixed = 0;
  for (const std::int32_t s : echo_payload_sizes(0)) echo += static_cast<double>(udp_wire_bytes(s));
  for (const long long s : kFixedSizes) fixed += static_cast<double>(udp_wire_bytes(s));
  return kSweepPasses * echo + kFixedPasses * fixed;
}

}  // namespace lineest
