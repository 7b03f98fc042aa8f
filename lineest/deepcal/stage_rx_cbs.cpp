// rx_cbs: a lower bound for the download-side bucket depth. Without a sender on
// the far side the deepest download burst this host can cause is the reply to
// its largest echo the reflector still answered (the fingerprint's probe
// payload); its on-wire size at an MTU of 1500 is the bound. Sends nothing.
#include "lineest/deepcal/stage_parts.h"
#include "lineest/deepcal/stages.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {
constexpr int kMtuBytes = 1500;
}  // namespace

StageResult stage_rx_cbs(DeepCalContext& ctx) {
  const double payload = ctx.nic_fp.probe_payload;
  if (!(payload > 0)) return stage_skipped("no reflectable echo ceiling (nic_fp did not run)");
  const int whole = static_cast<int>(payload);
  const int wire = fragmented_udp_ip_bytes(whole, kMtuBytes);
  ctx.emit(rx_cbs_bound_line(payload, wire));
  return stage_ok({{"bound_payload_b", whole}, {"bound_wire_b", wire}, {"kind", "bound"}});
}

}  // namespace lineest
