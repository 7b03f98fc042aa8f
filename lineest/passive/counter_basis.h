// Counter basis: a NIC that merges segments before counting them (receive
// coalescing, segmentation offload) reports fewer, larger "packets"; an epoch
// whose average bytes per packet exceeds what one wire frame can carry shows a
// POST-MERGE counter, whose per-packet features are meaningless.
//   wire bound = max(MTU + 22, 1522) bytes (MTU 1500 when unknown)
#pragma once

#include <string>

#include "lineest/store/store_records.h"

namespace lineest {

[[nodiscard]] double counter_wire_bound(double mtu);

// Records a POST-MERGE finding for a direction (0 rx, 1 tx) in the certificate;
// false when that direction was already recorded (nothing changes then).
bool record_post_merge(BasisCert& cert, int direction, double avg_bpp, double ub, double now_unix_s);
[[nodiscard]] std::string post_merge_line(int direction, double avg_bpp, double ub, double max_step_bpp,
                                          long long pkts);

}  // namespace lineest
