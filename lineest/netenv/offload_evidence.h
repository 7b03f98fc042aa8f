// Offload evidence: what the network card's coalescing and segmentation really
// did during one short window, judged against the interface's counters.
//
// The packet capture sees the units the stack handles. A received TCP frame
// longer than the MTU is a coalesced one (GRO, LRO, hardware GRO); a sent UDP
// frame longer than the MTU is a segmentation offload (USO/GSO) the device
// splits after the capture point. One captured unit stands for
//   segments = ceil(payload / (MTU - its IP and transport headers))
// wire segments (at least 1), an estimate that assumes full-sized segments; a
// path MSS below the MTU's makes it count a coalesced unit a segment short.
// Over a window the sums give, with the interface's received packets dpkts:
//   m = segments / units   (coalescing seen when m >= 2)
//   the counter counts wire segments when dpkts is near the segments, merged
//   units when it is near the units (each within a factor of 2).
// Nothing here measures a rate; it names how the counters count.
//
// The record names are those of the trace events whose meaning the capture
// gives on Linux: 1602 one received TCP unit (its segments, its payload bytes),
// 1601 one coalesced received TCP unit, 1227 one received TCP unit as the stack
// indicated it, 1515 one coalesced received UDP unit, 1482 one segmented UDP
// send. Outside the evidence window nothing is counted.
#pragma once

#include <cstdint>
#include <string>

#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr std::uint16_t kEventRscCoalesced = 1601;
inline constexpr std::uint16_t kEventRscSegments = 1602;
inline constexpr std::uint16_t kEventRscNbl = 1227;
inline constexpr std::uint16_t kEventUro = 1515;
inline constexpr std::uint16_t kEventUso = 1482;
inline constexpr std::uint16_t kEventLimiterReasons = 1626;
inline constexpr std::uint16_t kEventUdpDatagramSend = 1169;
inline constexpr std::uint16_t kEventUdpDatagramReceive = 1170;
// The capture decodes every UDP frame into a datagram record at its normal level.
inline constexpr int kCaptureNormalLevel = 4;
// The capture reports offload units only while the evidence window is open.
inline constexpr int kEvidenceLevel = 5;

// Whether the capture can report a set of events, and from which level on.
enum class ManifestCapability : std::int32_t { unknown = 0, cannot = 1, level = 2, available = 3 };
[[nodiscard]] const char* manifest_capability_name(ManifestCapability capability);
[[nodiscard]] ManifestCapability manifest_capability(int found, int level, int enabled_level);

// 1 every id can be reported, 0 at least one cannot, -1 cannot tell.
// level_out (may be null) receives the highest minimum level of the ids, or 0
// when one is unknown or more than 8 ids were asked.
int probe_tcpip_manifest(const std::uint16_t* ids, int count, int* level_out);
int probe_event_1626();
int probe_rsc_basis_events();
int probe_rsc_nbl_event(int* level_out);
int probe_uro_event(int* level_out);
int probe_uso_event(int* level_out);
// Both UDP datagram events (send and receive), with their level.
int probe_udp_datagram_events(int* level_out);

struct RscSegmentRecord {
  std::uint16_t event_id = 0;
  bool valid = false;
  std::uint32_t count = 0;  // coalesced or wire segments of the unit
  std::uint64_t bytes = 0;  // payload bytes (1602), else 0
};

struct UdpOffloadRecord {
  std::uint16_t event_id = 0;
  bool valid = false;
  std::uint32_t SegCount = 0;
  std::uint32_t SegSize = 0;
  std::uint32_t DataLength = 0;
  std::uint32_t SegmentSize = 0;
  std::uint64_t MessageLength = 0;
  std::uint32_t HwDatagrams = 0;
  std::uint32_t HwSegments = 0;
  std::uint32_t SwSegments = 0;
};

struct OffloadEvidenceSums {
  std::uint64_t n1601 = 0;
  std::uint64_t seg1601 = 0;
  std::uint64_t n1602 = 0;
  std::uint64_t seg1602 = 0;
  std::uint64_t bytes1602 = 0;
  std::uint64_t n1227 = 0;
  std::uint64_t seg1227 = 0;
  std::uint64_t exc1227 = 0;
  std::uint64_t ge2_1227 = 0;
  std::uint64_t n1515 = 0;
  std::uint64_t seg1515 = 0;
  std::uint64_t exc1515 = 0;
  std::uint64_t ge2_1515 = 0;
  std::uint64_t bytes1515 = 0;
  std::uint64_t n1482 = 0;
  std::uint64_t msg1482 = 0;
  std::uint64_t hw1482 = 0;
  std::uint64_t sw1482 = 0;
  std::uint64_t dg1482 = 0;
  std::uint64_t split1482 = 0;
  std::uint64_t parse_failures = 0;
};

// Adds one decoded record (an invalid one or another id counts a parse failure).
void add_offload_record(OffloadEvidenceSums& sums, const RscSegmentRecord& record);
void add_offload_record(OffloadEvidenceSums& sums, const UdpOffloadRecord& record);

// One IP packet as the capture saw it (lengths from its IP header).
struct CapturedUnit {
  bool inbound = false;
  std::uint8_t protocol = 0;       // 6 TCP, 17 UDP
  std::uint32_t ip_bytes = 0;      // the IP packet's length
  std::uint32_t payload_bytes = 0; // its TCP or UDP payload
};

// Wire segments the unit stands for; 0 when the MTU leaves no room for its headers.
[[nodiscard]] std::uint32_t wire_segments(const CapturedUnit& unit, std::uint32_t mtu);
// The records one captured unit gives, added to the sums (other units add nothing).
void add_offload_evidence(OffloadEvidenceSums& sums, const CapturedUnit& unit, std::uint32_t mtu);

using RscBasisEvidence = RscBasis;
using RscNblEvidence = RscNbl;
using UdpOffloadEvidence = UdpOffload;

[[nodiscard]] RscBasisEvidence rsc_basis_verdict(const OffloadEvidenceSums& sums, double dpkts, double doct,
                                                 std::uint32_t lost, double span_s, double t);
[[nodiscard]] RscNblEvidence rsc_nbl_verdict(const OffloadEvidenceSums& sums, double dpkts, double doct,
                                             std::uint32_t lost, double span_s, double t);
[[nodiscard]] UdpOffloadEvidence udp_offload_evidence(ManifestCapability rx_cap, int rx_lvl, ManifestCapability tx_cap,
                                                      int tx_lvl, bool ran, const OffloadEvidenceSums& sums,
                                                      double dpkts, double doct, std::uint32_t lost, double span_s,
                                                      double t);

[[nodiscard]] std::string rsc_basis_line(const RscBasisEvidence& record);
[[nodiscard]] std::string rsc_nbl_line(const RscNblEvidence& record);
[[nodiscard]] std::string udp_offload_line(const UdpOffloadEvidence& record);

// 0 wait, 1 record "cannot", 2 run a window, 3 settled.
[[nodiscard]] int rsc_evidence_plan(int basis, int nbl, const RscBasis& stored_basis, const RscNbl& stored_nbl,
                                    bool possible, bool done);
// state 1 (open): 1 once 20 s passed since the start; state 2 (draining): 2 once
// 4 s passed since the end; else 0.
[[nodiscard]] int evidence_window_due(int state, double start_s, double end_s, double now_s);

}  // namespace lineest
