// The evidence commit gate's certifier: whether one throughput window may
// become evidence of the seat, and what the estimator knew about it.
//   refused when the raise veto (kind 1) would hold a raise of its rate, or
//   the gateway's WAN counters over the window (widened by one poll interval)
//   saw less than 25 % of the NIC's bytes (LAN-local traffic)
//   certificate: LAN flows and veto, capture source and byte-lane verdict,
//   dp-RTT probes inside the window, the seat's dp-RTT floor, WAN bytes, Wi-Fi,
//   and how late it was certified
// Pure: the veto, the meter and the probes are handed in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "lineest/analysis/throughput_evidence.h"
#include "lineest/decisions/raise_gate.h"

namespace lineest {

// One dp-RTT probe sample: Unix ms, RTT ms, taken while the line was busy.
struct EvidenceProbe {
  std::int64_t unix_ms = 0;
  double rtt_ms = 0;
  bool busy = false;
};

struct EvidenceContext {
  int lan_flows = 0;
  bool lan_veto_on = false;
  bool per_flow = false;
  double dp_base_min = 0;
  double epoch_time_s = 0;
  bool wifi = false;
  // Per direction (rx, tx): the byte lane's verdict of its latest window
  // (-1 none, 0 clean, 1 contaminated, 2 undecided) and the arm that gave it.
  std::array<int, 2> byte_lane_verdict{-1, -1};
  std::array<int, 2> byte_lane_arm{0, 0};
  bool ledger = false;
};

struct EvidenceServices {
  std::function<RaiseVeto(int dir, double rate)> veto;  // kind 1, not counted
  // The gateway WAN meter's (rx, tx) bytes over [t0_ms, t1_ms] and its poll
  // interval in seconds. Empty, or nullopt: no usable meter.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(std::int64_t t0_ms, std::int64_t t1_ms)>
      wan_window;
  double wan_poll_interval_s = 0;
  std::function<std::vector<EvidenceProbe>(std::int64_t since_ms)> probes;  // oldest first
};

std::optional<EvidenceCert> certify_evidence(const EvidenceCandidate& c, const EvidenceContext& ctx,
                                             const EvidenceServices& svc);

}  // namespace lineest
