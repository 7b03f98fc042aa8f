#include "lineest/passive/counter_basis.h"

#include <algorithm>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kDefaultMtu = 1500;
constexpr double kFrameOverhead = 22;  // Ethernet header, VLAN tag and frame check
constexpr double kMinWireBound = 1522;
constexpr double kDefaultGsoMax = 65536;  // the kernel's GSO maximum unless the link sets its own

}  // namespace

double counter_wire_bound(double mtu) {
  const double m = mtu > 0 ? mtu : kDefaultMtu;
  return std::max(m + kFrameOverhead, kMinWireBound);
}

double send_counter_unit_bound(double wire_bound, const NicOffloads& offloads, double gso_max_bytes) {
  const bool tso_active = offloads.lso.op4 == 1 || offloads.lso.op6 == 1;
  if (!tso_active) return wire_bound;
  const double gso = gso_max_bytes > 0 ? gso_max_bytes : kDefaultGsoMax;
  return std::max(wire_bound, gso + kFrameOverhead);
}

bool record_post_merge(BasisCert& cert, int direction, double avg_bpp, double ub, double now) {
  bool& flag = direction == 1 ? cert.tx : cert.rx;
  if (flag) return false;
  flag = true;
  (direction == 1 ? cert.bpp_tx : cert.bpp_rx) = avg_bpp;
  cert.ub = ub;
  cert.t = now;
  return true;
}

std::string post_merge_line(int direction, double avg_bpp, double ub, double max_step_bpp, long long pkts) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "counter basis: %s counter is POST-MERGE (avgpkt %.1f > wire ub %.1f, max/step %.1f, pkts %lld) - ml "
                "selector abstains",
                direction == 1 ? "tx" : "rx", avg_bpp, ub, max_step_bpp, pkts);
  return buf;
}

}  // namespace lineest
