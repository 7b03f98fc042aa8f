// The measured NIC's offload settings and their "nic offload:" trace line.
//
// Once per start-up the NIC's offloads are read from ethtool's feature bits and
// mapped onto the stored offload record (the line store's NicOffloads):
//   rsc  (receive coalescing)  <- rx-gro or rx-lro (both IP versions)
//   lso  (large send)          <- tx-tcp-segmentation (v4), tx-tcp6-segmentation (v6)
//   uso  (UDP segmentation)    <- tx-udp-segmentation (both IP versions)
//   uro  (UDP receive, single) <- rx-udp-gro-forwarding
//   glob (generic switches)    <- rsc: rx-gro, task: tx-generic-segmentation; no pcf (-1)
//   udp_cap                    <- uro_sup: rx-udp-gro-forwarding can be set; USO maxima:
//                                 the link's GSO maximum when tx-udp-segmentation can be set
// "enabled" is the requested bit, "operational" the active bit; Linux gives no
// failure reason (-1). Whether the per-flow capture reports UDP datagrams comes
// from the capture's event probe (probe_udp_datagram_events); without a probe
// the answer is "unknown". A link that cannot be read gives "unavail" rows.
#pragma once

#include <functional>
#include <string>

#include "lineest/os/nic_features.h"
#include "lineest/store/store_records.h"

namespace lineest {

using NicOffloadRow = OffloadFeature;

// Answers 1 (declared, *level set), 0 (not declared) or anything else (unknown).
using UdpEventProbe = std::function<int(int* level)>;

// The record of a read (features empty = the read failed).
[[nodiscard]] NicOffloads nic_offloads_from_features(const std::optional<os::NicFeatureMap>& features,
                                                     std::optional<std::uint32_t> gso_max_bytes, int udp_evt_answer,
                                                     int udp_evt_level, double now_s);
// Reads the link's offloads. probe empty = the capture's own probe is not available ("unknown").
[[nodiscard]] NicOffloads query_nic_offload_wmi(int ifindex, double now_s, const UdpEventProbe& probe = {});

[[nodiscard]] std::string nic_offload_line(const NicOffloads& offloads);
[[nodiscard]] std::string offload_enable_word(int enabled, int operational, int failure_reason);
[[nodiscard]] std::string offload_row_word(const NicOffloadRow& row);
[[nodiscard]] std::string udp_evt_word(const UdpEvt& evt);
[[nodiscard]] std::string udp_cap_word(const UdpCap& cap);
[[nodiscard]] std::string offload_global_word(const GlobOffload& glob);

}  // namespace lineest
