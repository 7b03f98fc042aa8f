/*
 * Turns a throughput window into an evidence certificate or refuses it. The two refusals, raise
 * veto and WAN share, come first; after them the context and probes only fill fields and can no
 * longer reject the window. A service left empty skips its step, so its fields keep their
 * defaults.
 */
#include "lineest/decisions/evidence_gate.h"

#include "lineest/base/units.h"

namespace lineest {
namespace {
constexpr double kLanLocalShare = 0.25;
}  // namespace

std::optional<EvidenceCert> certify_evidence(const EvidenceCandidate& c, const EvidenceContext& ctx,
                                             const EvidenceServices& svc) {
  if (svc.veto && !svc.veto(c.dir, c.rate).clear) return std::nullopt;
  EvidenceCert cert;
  const std::int64_t start_ms = static_cast<std::int64_t>(c.t0_s * kMsPerS);
  const std::int64_t end_ms = static_cast<std::int64_t>(c.t1_s * kMsPerS);
  if (svc.wan_window) {
    // WAN bytes may be counted up to one poll late. Widening both ends can only add WAN bytes, so
    // the share test errs towards accepting.
    const std::int64_t margin = static_cast<std::int64_t>(svc.wan_poll_interval_s * kMsPerS);
    if (const auto delta = svc.wan_window(start_ms - margin, end_ms + margin)) {
      const double nic = static_cast<double>(c.bytes + c.other);
      const double wan = static_cast<double>(delta->first + delta->second);
      // With 100 MB on the NIC, 24 MB of WAN refuses and 25 MB passes; a window without bytes is
      // not refused here.
      if (nic > 0 && wan < kLanLocalShare * nic) return std::nullopt;
      cert.wan = true;
      cert.wan_rx = delta->first;
      cert.wan_tx = delta->second;
    }
  }
  cert.lan_veto = ctx.lan_veto_on;
  cert.n_lan = ctx.lan_flows;
  cert.src = ctx.per_flow ? "etw" : "counters";
  const int d = c.dir == 0 ? 0 : 1;
  if (ctx.per_flow && ctx.ledger && ctx.byte_lane_verdict[d] >= 0) {
    switch (ctx.byte_lane_verdict[d]) {
      case 0: cert.bl = "clean"; break;
      case 1: cert.bl = "contam"; break;
      case 2: cert.bl = "unk"; break;
      default: cert.bl = "-"; break;
    }
    cert.bl_arm = ctx.byte_lane_arm[d];
  }
  if (svc.probes) {
    for (const EvidenceProbe& s : svc.probes(start_ms)) {
      // Stopping here relies on the probes coming oldest first; one stamped exactly end_ms still
      // counts.
      if (s.unix_ms > end_ms) break;
      ++cert.rtt_n;
      if (s.busy) ++cert.busy;
      if (s.rtt_ms > cert.max_ms) cert.max_ms = s.rtt_ms;
    }
  }
  cert.base_ms = ctx.dp_base_min;
  cert.wifi = ctx.wifi;
  cert.lag_s = ctx.epoch_time_s - c.t1_s;
  return cert;
}

}  // namespace lineest
